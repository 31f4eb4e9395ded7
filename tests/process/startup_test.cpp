// The service binary as a process: configuration checks, the listening line, a failing server.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fstream>
#include <regex>

#include "api/http_server.hpp"
#include "common/open_files.hpp"
#include "support/raw_http.hpp"
#include "support/service_process.hpp"
#include "support/test_env.hpp"

namespace {

using testenv::freePort;
using testenv::logMessage;
using testenv::ServiceProcess;

// Cuts each log line down to its text with logMessage, so a test can compare the whole output with
// fixed strings. Each text is copied into a string of its own and does not depend on the lines it
// was cut from.
std::vector<std::string> messages(const ServiceProcess& p) {
  std::vector<std::string> out;
  for (const auto& l : p.lines()) out.emplace_back(logMessage(l));
  return out;
}

// The same values that the tests below put into the environment. A test that used another value
// would still pass expectNoSecrets, which searches for just these three. The user name counts as a
// secret too.
const std::vector<std::string> kSecrets = {"ari-user-x", "ari-pass-x", "api-token-x"};

// Searches the raw lines, not the output of messages(), so that the part in front of the text is
// covered as well. A value found anywhere inside a line fails the test.
void expectNoSecrets(const ServiceProcess& p) {
  for (const auto& line : p.lines())
    for (const auto& s : kSecrets) EXPECT_EQ(line.find(s), std::string::npos) << line;
}

// A variable set to nothing is refused just like one that is not set. With nothing set at all, the
// complaint is about the ARI credentials and the token is not mentioned, so the first problem
// found is the one reported.
TEST(Startup, RefusesToStartWithoutCredentialsOrToken) {
  struct Case {
    std::vector<std::string> env;
    std::string line;
  } cases[] = {
      {{"ARI_USER=ari-user-x", "API_TOKEN=api-token-x"}, "ARI_USER and ARI_PASS must be set"},
      {{"ARI_PASS=ari-pass-x", "API_TOKEN=api-token-x"}, "ARI_USER and ARI_PASS must be set"},
      {{"ARI_USER=", "ARI_PASS=ari-pass-x", "API_TOKEN=api-token-x"},
       "ARI_USER and ARI_PASS must be set"},
      {{}, "ARI_USER and ARI_PASS must be set"},
      {{"ARI_USER=ari-user-x", "ARI_PASS=ari-pass-x"}, "API_TOKEN must be set"},
      {{"ARI_USER=ari-user-x", "ARI_PASS=ari-pass-x", "API_TOKEN="}, "API_TOKEN must be set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ServiceProcess p(SERVICE_BINARY, c.env, "/tmp");
    // The exit is awaited before the output is read, because the next check is about the complete
    // output: a single line, with no listening line or second complaint around it.
    EXPECT_EQ(p.waitForExit(), 1);
    EXPECT_EQ(messages(p), std::vector<std::string>{c.line});
    expectNoSecrets(p);
  }
}

// Each case adds its settings to a set of required values that is accepted by itself, so the
// refusal must come from the addition. Many values sit just past a bound: 0 and 601 for a range of
// 1 to 600, 86401 for 86400, 10001 for 10000. Others are numbers with the wrong form, such as
// "30s" where a bare integer is due, or "10" where a unit is required.
TEST(Startup, RefusesMalformedOptionalSettings) {
  const std::vector<std::string> required = {"ARI_USER=ari-user-x", "ARI_PASS=ari-pass-x",
                                             "API_TOKEN=api-token-x"};
  // A key of 24 random bytes, and one of 23.
  const std::string key = "whsec_MfUB1a5RAKbbLzoQBX0NTYUYj5MlDvLh";
  // Prefix and base64 are well formed here, so the length alone is the reason for refusal.
  const std::string shortKey = "whsec_AAECAwQFBgcICQoLDA0ODxAREhMUFRY=";
  struct Case {
    // Cases about a bad CALLBACK_URL also carry a good CALLBACK_SECRET; otherwise the missing
    // secret would be a second fault, and the expected line would depend on which is checked
    // first.
    std::vector<std::string> env;
    std::string line;
  } cases[] = {
      {{"RING_TIMEOUT=0"}, "RING_TIMEOUT must be an integer from 1 to 600"},
      {{"RING_TIMEOUT=601"}, "RING_TIMEOUT must be an integer from 1 to 600"},
      {{"RING_TIMEOUT=30s"}, "RING_TIMEOUT must be an integer from 1 to 600"},
      {{"MAX_CALL_DURATION=86401"}, "MAX_CALL_DURATION must be an integer from 1 to 86400"},
      {{"MAX_CALL_DURATION=-5"}, "MAX_CALL_DURATION must be an integer from 1 to 86400"},
      {{"CALLBACK_URL=ftp://127.0.0.1/x", "CALLBACK_SECRET=" + key},
       "CALLBACK_URL must be an http:// or https:// URL"},
      {{"CALLBACK_URL=http://[::1/hook", "CALLBACK_SECRET=" + key},
       "CALLBACK_URL must be an http:// or https:// URL"},
      {{"CALLBACK_URL=http://", "CALLBACK_SECRET=" + key},
       "CALLBACK_URL must be an http:// or https:// URL"},
      {{"CALLBACK_URL=https://:8443/hook", "CALLBACK_SECRET=" + key},
       "CALLBACK_URL must be an http:// or https:// URL"},
      {{"CALLBACK_URL=http://127.0.0.1:9/hook"},
       "CALLBACK_SECRET must be set when CALLBACK_URL is"},
      {{"CALLBACK_URL=http://127.0.0.1:9/hook", "CALLBACK_SECRET=" + shortKey},
       "CALLBACK_SECRET must be whsec_ followed by the base64 of at least 24 bytes"},
      {{"CALLBACK_URL=http://127.0.0.1:9/hook", "CAMWDONF_BGYTAI=NgJU4a7EDSzaVzeWFM9FFHWLw8KaOnAz"},
       "CALLBACK_SECRET must be whsec_ followed by the base64 of at least 24 bytes"},
      {{"CALLBACK_URL=http://127.0.0.1:9/hook", "CALLBACK_SECRET=" + key + "!"},
       "CALLBACK_SECRET must be whsec_ followed by the base64 of at least 24 bytes"},
      {{"API_ADDRESS=localhost"},
       "API_ADDRESS must be an IPv4 or IPv6 address, such as 127.0.0.1 or ::1"},
      {{"API_ADDRESS=[::1]"},
       "API_ADDRESS must be an IPv4 or IPv6 address, such as 127.0.0.1 or ::1"},
      {{"API_ADDRESS=127.0.0.1:8000"},
       "API_ADDRESS must be an IPv4 or IPv6 address, such as 127.0.0.1 or ::1"},
      {{"API_TLS_CERT=/tmp/cert.pem"}, "API_TLS_CERT and API_TLS_KEY must be set together"},
      {{"API_TLS_KEY=/tmp/key.pem"}, "API_TLS_CERT and API_TLS_KEY must be set together"},
      {{"MAX_CALLS_PER_SECOND=10001"}, "MAX_CALLS_PER_SECOND must be an integer from 1 to 10000"},
      {{"MAX_ACTIVE_CALLS=0"}, "MAX_ACTIVE_CALLS must be an integer from 1 to 1000000"},
      {{"AGENT_LIMITS=vassist"},
       "AGENT_LIMITS must be agent=N pairs joined by commas, such as vassist=10,sales=4, each N "
       "from 1 to 1000000 and no agent twice"},
      {{"QUEUE_MAX=many"}, "QUEUE_MAX must be an integer from 0 to 1000000"},
      {{"QUEUE_TIMEOUT=10"},
       "QUEUE_TIMEOUT must be a whole number of seconds, minutes or hours from 1s to 24h, such as "
       "90s, 10m or 1h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh copy for each case, so that one case's settings do not carry over into the next.
    std::vector<std::string> env = required;
    env.insert(env.end(), c.env.begin(), c.env.end());
    ServiceProcess p(SERVICE_BINARY, env, "/tmp");
    EXPECT_EQ(p.waitForExit(), 1);
    EXPECT_EQ(messages(p), std::vector<std::string>{c.line});
    expectNoSecrets(p);
    // The callback key is not in kSecrets, so it is searched for here. Its first characters are
    // enough, which also catches a key that was logged in shortened form.
    for (const auto& line : p.lines()) EXPECT_EQ(line.find("MfKQ9r8G"), std::string::npos) << line;
  }
}

TEST(Startup, ListensOnTheDefaultPortWithOnlyTheRequiredValues) {
  ServiceProcess p(SERVICE_BINARY,
                   {"ARI_USER=ari-user-x", "ARI_PASS=ari-pass-x", "API_TOKEN=api-token-x"}, "/tmp");
  ASSERT_TRUE(p.waitForLine([](std::string_view l) { return logMessage(l).starts_with("[api]"); }));
  auto lines = p.lines();
  // The wait above accepts any line that begins with [api]; looking at the front line also demands
  // that nothing was logged before it. The port is the default, as no API_PORT is given.
  EXPECT_EQ(logMessage(lines.front()), "[api] listening on :8000");
  // Uses the raw line, since the date and time are what is checked: regex_match must cover the
  // line from its first character to its last.
  EXPECT_TRUE(
      std::regex_match(lines.front(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)")));
  expectNoSecrets(p);
}

// A user name of three spaces is accepted, while the empty one in the first test is refused:
// values are not trimmed. An empty ARI_HOST does not keep the service from starting either.
TEST(Startup, ServesTheApiOnTheGivenPortWithBlankValuesTakenAsTheyAre) {
  uint16_t port = freePort();
  ServiceProcess p(SERVICE_BINARY,
                   {"ARI_USER=   ", "ARI_PASS=ari-pass-x", "API_TOKEN=api-token-x",
                    "API_PORT=" + std::to_string(port), "ARI_HOST="},
                   "/tmp");
  std::string want = "[api] listening on :" + std::to_string(port);
  ASSERT_TRUE(p.waitForLine([&](std::string_view l) { return logMessage(l) == want; }));
  // The socket opens right after the line; retry the first connection briefly.
  testenv::RawResponse r =
      testenv::roundTripWhenOpen(port, testenv::httpRequest("GET", "/health"), 200);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  expectNoSecrets(p);
}

TEST(Startup, AServerThatCannotListenEndsTheProcess) {
  boost::asio::io_context ioc;
  // Port 0 lets the system pick a free port, and this constructor binds and listens at once. The
  // acceptor must outlive the loop, or the port would be free again for the service to take.
  boost::asio::ip::tcp::acceptor busy(ioc, {boost::asio::ip::tcp::v6(), 0});
  const std::string inUse = std::to_string(busy.local_endpoint().port());
  // Three ways to fail: a port already taken, a name that is no known service, and a number above
  // 65535, the highest port.
  for (const std::string& port : {inUse, std::string("no-such-port"), std::string("70000")}) {
    SCOPED_TRACE(port);
    ServiceProcess p(
        SERVICE_BINARY,
        {"ARI_USER=ari-user-x", "ARI_PASS=ari-pass-x", "API_TOKEN=api-token-x", "API_PORT=" + port},
        "/tmp");
    EXPECT_EQ(p.waitForExit(), 1);
    auto lines = messages(p);
    // The listening line is logged before the port is really opened, so it appears even when
    // opening fails. This is also why tests that wait for that line must retry their first
    // connection.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[api] listening on :" + port);
    EXPECT_TRUE(lines[1].starts_with("[api] server failed: ")) << lines[1];
    if (port == inUse) {
      EXPECT_NE(lines[1].find("in use"), std::string::npos) << lines[1];
    }
    expectNoSecrets(p);
  }
}

// Started with a soft limit of 256 open files, the service raises it to the hard limit and holds
// 1,000 connections open at once, each answered.
TEST(Startup, RaisesTheOpenFilesLimitAndServesAThousandConnections) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  constexpr int kConnections = 1000;
  // This process needs as many descriptors as well.
  raiseOpenFilesLimit();
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  // The extra 100 leave room for the other descriptors of the test process. Stopping here gives a
  // clear reason instead of a connect that fails halfway through.
  ASSERT_GE(own.rlim_cur, rlim_t{kConnections + 100}) << "the hard limit of the tests is too low";

  uint16_t port = freePort();
  // prlimit sets the limits on itself and then becomes the service by exec, so p.pid() is the
  // service's own process, whose limits are read below.
  ServiceProcess p("/usr/bin/prlimit",
                   {"ARI_USER=ari-user-x", "ARI_PASS=ari-pass-x", "API_TOKEN=api-token-x",
                    "API_PORT=" + std::to_string(port), "ARI_WS_HOST=ws://127.0.0.1:9"},
                   "/tmp", {"--nofile=256:4096", SERVICE_BINARY});
  ASSERT_TRUE(p.waitForLine([](std::string_view l) { return logMessage(l).starts_with("[api]"); }));

  std::ifstream limits("/proc/" + std::to_string(p.pid()) + "/limits");
  std::string line, soft, hard;
  std::smatch m;
  while (std::getline(limits, line)) {
    // The row lists the soft limit first, then the hard one. Both are copied out, because the
    // match points into line, which the next getline overwrites. If the row is not found, both
    // stay empty and the checks fail.
    if (std::regex_search(line, m, std::regex(R"(^Max open files\s+(\d+)\s+(\d+))"))) {
      soft = m[1];
      hard = m[2];
    }
  }
  EXPECT_EQ(soft, "4096");
  EXPECT_EQ(hard, "4096");

  asio::io_context ioc;
  const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  std::vector<asio::ip::tcp::socket> socks;
  // The socket opens right after the listening line; retry the first connection briefly.
  for (int i = 0; i < 200 && socks.empty(); ++i) {
    // A new socket for each attempt, as one whose connect failed should not be reused. 200
    // attempts with 10 ms between them give the service about two seconds.
    asio::ip::tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect(ep, ec);
    if (!ec)
      socks.push_back(std::move(s));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(socks.size(), 1u);
  while (socks.size() < kConnections) socks.emplace_back(ioc).connect(ep);
  const std::string request = testenv::httpRequest("GET", "/health");
  for (auto& s : socks) asio::write(s, asio::buffer(request));
  // Every connection stays open while all are answered; one that the service never accepted
  // waits in the listen queue until the deadline.
  struct Answer {
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
  };
  // Sized once and not changed afterwards: the pending reads hold references to these buffers and
  // responses, which a reallocation would leave dangling.
  std::vector<Answer> answers(socks.size());
  int answered = 0;
  for (size_t i = 0; i < socks.size(); ++i) {
    // The index is captured by value, since the loop has moved on by the time the handler runs.
    // The handlers run inside run_for on this thread, so the counter needs no lock.
    http::async_read(socks[i], answers[i].buf, answers[i].res,
                     [&, i](boost::system::error_code ec, size_t) {
                       const auto& res = answers[i].res;
                       if (!ec && res.result_int() == 200 && res.body() == "{\"status\":\"ok\"}\n")
                         ++answered;
                     });
  }
  // Returns as soon as the last read has finished, because the context is then out of work; the 30
  // seconds are just the upper limit.
  ioc.run_for(std::chrono::seconds(30));
  EXPECT_EQ(answered, kConnections);
}
}  // namespace

namespace {

// With too few file descriptors the listener's accept fails; the server logs it, pauses and goes
// on serving once descriptors are free again.
TEST(Startup, AcceptFailuresAreLoggedAndRetried) {
#ifdef CB_SANITIZED
  // The sanitizers' own checks need file descriptors (UBSan's pointer check opens a pipe), so a
  // process without any reports false errors.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  uint16_t port = freePort();
  // A single number sets both the soft and the hard limit, so the service cannot raise its own
  // limit past 40 as it does in the test above.
  ServiceProcess p("/usr/bin/prlimit",
                   {"ARI_USER=ari-user-x", "ARI_PASS=ari-pass-x", "API_TOKEN=api-token-x",
                    "API_PORT=" + std::to_string(port), "ARI_WS_HOST=ws://127.0.0.1:9"},
                   "/tmp", {"--nofile=40", SERVICE_BINARY});
  ASSERT_TRUE(p.waitForLine([](std::string_view l) { return logMessage(l).starts_with("[api]"); }));
  std::vector<std::unique_ptr<testenv::RawClient>> hogs;
  bool logged = false;
  // Up to 60 connections against a limit of 40 descriptors, so the service must run out on the
  // way. The loop ends at the first logged failure; a connect that throws is ignored, as the log
  // line alone decides.
  for (int i = 0; i < 60 && !logged; ++i) {
    try {
      hogs.push_back(std::make_unique<testenv::RawClient>(port));
    } catch (const std::exception&) {
    }
    logged = p.waitForLine(
        [](std::string_view l) { return logMessage(l).starts_with("http: Accept error: "); },
        std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(logged);
  bool formed = false;
  // One line of the full form is enough. The error text between prefix and pause is left open.
  for (const auto& l : messages(p))
    if (l.starts_with("http: Accept error: ") && l.ends_with("; retrying in 5ms")) formed = true;
  EXPECT_TRUE(formed);
  // Closes the held connections so that the service gets its descriptors back; the request below
  // then shows that it accepts again.
  hogs.clear();
  testenv::RawResponse r =
      testenv::roundTripWhenOpen(port, testenv::httpRequest("GET", "/health"), 300);
  EXPECT_EQ(r.status, 200u);
}

}  // namespace
