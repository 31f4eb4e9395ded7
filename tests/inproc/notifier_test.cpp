// The status callbacks over loopback: a receiver that checks every signature with its own HMAC
// and records what came in which order, answering as each test scripts.
#include "notify/notifier.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "common/metrics.hpp"
#include "sim/http_test_server.hpp"
#include "support/io_runner.hpp"
#include "support/metrics_samples.hpp"
#include "support/test_env.hpp"
#include "support/test_proxy.hpp"
#include "support/test_tls.hpp"

namespace {

using namespace std::chrono_literals;
using notify::Notifier;

const std::string kKey = "0123456789abcdefghijklmnopqrstuv";  // 32 bytes

// What the receiver's own check makes of a signature: HMAC-SHA256 over id.timestamp.body.
std::string expectedSignature(const std::string& id, const std::string& timestamp,
                              const std::string& body) {
  const std::string content = id + "." + timestamp + "." + body;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
       reinterpret_cast<const unsigned char*>(content.data()), content.size(), mac, &n);
  std::string b64(4 * ((n + 2) / 3), '\0');
  b64.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), mac, static_cast<int>(n))));
  return "v1," + b64;
}

// An answer with this status and, when given, a delay or a Retry-After header.
sim::ServerReply answer(unsigned status, std::chrono::milliseconds delay = {},
                        std::string retryAfter = {}) {
  sim::ServerReply r;
  r.status = status;
  r.delay = delay;
  if (!retryAfter.empty()) r.headers.emplace_back("Retry-After", std::move(retryAfter));
  return r;
}

// An answer held back until the test releases it: ready goes to hold.
sim::ServerReply heldAnswer(std::function<void(std::function<void()> ready)> hold) {
  sim::ServerReply r;
  r.beforeReply = std::move(hold);
  return r;
}

// The text of a string member of the compact JSON body (its first occurrence), or empty. Not
// testenv::jsonMember: its std::regex is not safe to build on the server's threads at once.
std::string member(const std::string& body, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const auto start = body.find(key);
  if (start == std::string::npos) return {};
  const auto from = start + key.size();
  return body.substr(from, body.find('"', from) - from);
}

// One request as the receiver saw it.
struct Received {
  std::string id, type, callID, body, userAgent, contentType;
  bool signatureOK = false;
  long long timestamp = 0;
  std::chrono::steady_clock::time_point at;
};

// A receiver on loopback. reply decides each answer from the request and how many requests
// with that message id came before it; by default 204 after 2 ms.
class Receiver {
 public:
  using Reply = std::function<sim::ServerReply(const Received&, int earlier)>;

  // tls: serve https with this context.
  explicit Receiver(Reply reply = {}, std::shared_ptr<boost::asio::ssl::context> tls = {})
      : reply_(std::move(reply)),
        server_([this](const sim::ServerRequest& r) { return handle(r); }, options(tls)) {}

  std::string url(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(server_.port()) + "/hook";
  }
  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return received_.size();
  }
  sim::HTTPTestServer& server() { return server_; }
  // How often a call's message came while its previous one was unanswered.
  std::size_t overlaps() const {
    std::lock_guard lock(mu_);
    return overlaps_;
  }

 private:
  static sim::HTTPTestServer::Options options(std::shared_ptr<boost::asio::ssl::context> tls) {
    sim::HTTPTestServer::Options o;
    o.threads = 2;
    o.tls = std::move(tls);
    return o;
  }

  sim::ServerReply handle(const sim::ServerRequest& r) {
    Received got;
    got.id = r.header("webhook-id").value_or("");
    const std::string timestamp = r.header("webhook-timestamp").value_or("");
    got.timestamp = timestamp.empty() ? 0 : std::stoll(timestamp);
    got.signatureOK =
        r.header("webhook-signature") == expectedSignature(got.id, timestamp, r.body) &&
        r.method == "POST" && r.path() == "/hook";
    got.type = member(r.body, "type");
    got.callID = member(r.body, "call_id");
    got.body = r.body;
    got.userAgent = r.header("user-agent").value_or("");
    got.contentType = r.header("content-type").value_or("");
    got.at = r.received;
    int earlier = 0;
    {
      std::lock_guard lock(mu_);
      for (const auto& seen : received_) earlier += seen.id == got.id;
      received_.push_back(got);
      // A call's message while its previous one is still unanswered.
      if (!unanswered_.insert(got.callID).second) ++overlaps_;
    }
    sim::ServerReply reply = reply_ ? reply_(got, earlier) : answer(204, 2ms);
    // The call counts as answered just before the answer is written, so that its next message
    // can never come earlier.
    auto answered = [this, call = got.callID] {
      std::lock_guard lock(mu_);
      unanswered_.erase(call);
    };
    if (reply.beforeReply)
      reply.beforeReply = [answered,
                           hold = std::move(reply.beforeReply)](std::function<void()> ready) {
        hold([answered, ready = std::move(ready)] {
          answered();
          ready();
        });
      };
    else
      reply.beforeReply = [answered](std::function<void()> ready) {
        answered();
        ready();
      };
    return reply;
  }

  Reply reply_;
  mutable std::mutex mu_;
  std::vector<Received> received_;
  std::set<std::string> unanswered_;
  std::size_t overlaps_ = 0;
  sim::HTTPTestServer server_;
};

CallChange change(const std::string& id, CallStatus status) {
  CallChange c;
  c.record.ID = StoredText(id);
  c.record.Extension = StoredText("1001");
  c.record.Agent = StoredText("sales");
  c.record.Status = status;
  c.record.CreatedAt = std::chrono::system_clock::now();
  c.statusChanged = true;
  c.at = std::chrono::system_clock::now();
  return c;
}

testenv::Samples scrape() {
  metrics::Exposition out;
  metrics::writeAll(out, {});
  return testenv::parseSamples(out.take());
}

double outcome(const testenv::Samples& before, const testenv::Samples& after,
               const std::string& which) {
  return testenv::delta(before, after, "callbridge_callbacks_total{outcome=\"" + which + "\"}");
}

// Direct connections, quick retries, and a short time-out unless a test says otherwise.
Notifier::Options quick() {
  Notifier::Options o;
  o.retry.baseDelay = 20ms;
  o.retry.maxDelay = 100ms;
  o.http.proxies = net::ProxyConfig();
  o.timeout = 2s;
  return o;
}

std::size_t countLines(const testenv::LogCapture& log, std::string_view start) {
  std::size_t n = 0;
  for (const auto& line : log.lines()) n += line.starts_with(start);
  return n;
}

class NotifierTest : public ::testing::Test {
 protected:
  void start(const std::string& url, Notifier::Options options = quick()) {
    notifier =
        std::make_unique<Notifier>(io.executor(), boost::urls::url(url), kKey, std::move(options));
  }

  testenv::LogCapture log;
  testenv::IoRunner io{2};
  // Gone before the io threads stop: its deliveries under way then end on their own.
  std::unique_ptr<Notifier> notifier;
};

// 1,000 calls with four changes each, given in turns so that every call has a message waiting
// while others are out: each message arrives once, signed, and each call's in order.
TEST_F(NotifierTest, ManyCallsEachMessageOnceAndInOrderPerCall) {
  Receiver receiver;
  start(receiver.url());
  const auto before = scrape();
  const std::vector<std::vector<CallStatus>> paths = {
      {CallStatus::Initiating, CallStatus::Ringing, CallStatus::Bridged, CallStatus::Ended},
      {CallStatus::Initiating, CallStatus::Ringing, CallStatus::Failed, CallStatus::Ended}};
  constexpr int kCalls = 1000;
  for (std::size_t step = 0; step < 4; ++step)
    for (int i = 0; i < kCalls; ++i)
      notifier->callChanged(change("call-" + std::to_string(i), paths[i % 2][step]));
  ASSERT_TRUE(testenv::waitFor([&] { return receiver.count() >= 4 * kCalls; }, 60s))
      << receiver.count();
  ASSERT_TRUE(testenv::waitFor([&] { return notifier->queued() == 0; }));

  const auto got = receiver.received();
  EXPECT_EQ(got.size(), 4u * kCalls);
  std::set<std::string> ids;
  std::map<std::string, std::vector<std::string>> perCall;
  for (const auto& r : got) {
    EXPECT_TRUE(r.signatureOK) << r.id << " " << r.body;
    ids.insert(r.id);
    perCall[r.callID].push_back(r.type);
  }
  EXPECT_EQ(ids.size(), got.size()) << "a message arrived twice";
  EXPECT_EQ(receiver.overlaps(), 0u) << "a call's message went out before its previous one ended";
  ASSERT_EQ(perCall.size(), std::size_t{kCalls});
  for (int i = 0; i < kCalls; ++i) {
    std::vector<std::string> want;
    for (CallStatus s : paths[i % 2]) want.push_back("call." + std::string(statusText(s)));
    EXPECT_EQ(perCall["call-" + std::to_string(i)], want) << i;
  }
  EXPECT_EQ(got[0].contentType, "application/json");
  EXPECT_EQ(got[0].userAgent, "callbridge/" CB_PROJECT_VERSION);
  // Side by side over kept-alive connections, never more than 64 of them.
  EXPECT_GT(receiver.server().connectionsAccepted(), 1u);
  EXPECT_LE(receiver.server().connectionsAccepted(), 64u);

  const auto after = scrape();
  EXPECT_EQ(outcome(before, after, "delivered"), 4 * kCalls);
  EXPECT_EQ(outcome(before, after, "retried"), 0);
  EXPECT_EQ(testenv::delta(before, after, "callbridge_callback_delivery_seconds_count"),
            4 * kCalls);
  EXPECT_EQ(testenv::delta(before, after, "callbridge_callback_queue"), 0);
}

// 500 twice, then 200: the same message three times, each signed anew, after the back-off; the
// endpoint's failing and its return are logged once each.
TEST_F(NotifierTest, RetriesAfterFailuresWithTheSameID) {
  Receiver receiver([](const Received&, int earlier) { return answer(earlier < 2 ? 500 : 200); });
  start(receiver.url());
  const auto before = scrape();
  notifier->callChanged(change("c-1", CallStatus::Initiating));
  notifier->callChanged(change("c-1", CallStatus::Ringing));
  ASSERT_TRUE(testenv::waitFor([&] { return receiver.count() >= 6; }));
  ASSERT_TRUE(testenv::waitFor([&] { return notifier->queued() == 0; }));
  const auto got = receiver.received();
  ASSERT_EQ(got.size(), 6u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].signatureOK) << i;
    EXPECT_EQ(got[i].id, got[i / 3 * 3].id) << i;
    EXPECT_EQ(got[i].type, i < 3 ? "call.initiating" : "call.ringing") << i;
  }
  EXPECT_NE(got[0].id, got[3].id);
  EXPECT_GE(got[1].at - got[0].at, 20ms);
  EXPECT_GE(got[2].at - got[1].at, 20ms);

  const auto after = scrape();
  EXPECT_EQ(outcome(before, after, "retried"), 4);
  EXPECT_EQ(outcome(before, after, "delivered"), 2);
  EXPECT_EQ(outcome(before, after, "given_up"), 0);
  EXPECT_EQ(countLines(log, "[callback] the endpoint fails: answered 500; retrying with back-off"),
            2u);
  EXPECT_EQ(countLines(log, "[callback] the endpoint answers again"), 2u);
  EXPECT_EQ(countLines(log, "[callback]"), 4u);
}

// What the store keeps: every message queued, with its identifier, and every one finished.
struct Keeper : notify::MessageKeeper {
  void messageQueued(const notify::Message& m) override {
    std::lock_guard lock(mu);
    queued.push_back(m.id);
  }
  void messageFinished(const std::string& id) override {
    std::lock_guard lock(mu);
    finished.push_back(id);
  }
  std::vector<std::string> finishedNow() {
    std::lock_guard lock(mu);
    return finished;
  }
  std::mutex mu;
  std::vector<std::string> queued, finished;
};

// Messages read back after a restart go out first, with their identifiers and bodies as they
// were; the keeper hears of the new message once and of every message finished, the one given
// up included.
TEST_F(NotifierTest, MessagesReadBackGoOutFirstAsTheyWereAndTheKeeperHearsOfEach) {
  Receiver receiver([](const Received& r, int) { return answer(r.id == "msg_old2" ? 410 : 204); });
  start(receiver.url());
  Keeper keeper;
  notifier->keepIn(&keeper);
  auto stored = [](std::string id, std::string body) {
    notify::Message m{std::move(id), {}, std::move(body)};
    m.change.record.ID = StoredText("c-1");
    m.change.statusChanged = true;
    m.change.at = std::chrono::system_clock::now();
    return m;
  };
  notifier->resume({stored("msg_old1", R"({"type":"call.initiating","data":{"call_id":"c-1"}})"),
                    stored("msg_old2", R"({"type":"call.ringing","data":{"call_id":"c-1"}})")});
  notifier->callChanged(change("c-1", CallStatus::Ended));
  ASSERT_TRUE(testenv::waitFor([&] { return keeper.finishedNow().size() == 3; }));
  const auto got = receiver.received();
  ASSERT_EQ(got.size(), 3u);
  ASSERT_EQ(keeper.queued.size(), 1u) << "the messages read back were kept twice";
  EXPECT_EQ(got[0].id, "msg_old1");
  EXPECT_EQ(got[0].body, R"({"type":"call.initiating","data":{"call_id":"c-1"}})");
  EXPECT_EQ(got[1].id, "msg_old2");
  EXPECT_EQ(got[2].id, keeper.queued[0]);
  EXPECT_EQ(got[2].type, "call.ended");
  for (const auto& r : got) EXPECT_TRUE(r.signatureOK) << r.id;
  EXPECT_EQ(keeper.finishedNow(),
            (std::vector<std::string>{"msg_old1", "msg_old2", keeper.queued[0]}));
}

// Many messages failing at once make one line, not one per attempt.
TEST_F(NotifierTest, AnEndpointGoingBadAndComingBackIsLoggedOnceEachWay) {
  std::atomic<bool> healthy{false};
  Receiver receiver([&](const Received&, int) { return answer(healthy ? 200 : 503); });
  start(receiver.url());
  for (int i = 0; i < 20; ++i)
    notifier->callChanged(change(std::to_string(i), CallStatus::Ringing));
  ASSERT_TRUE(testenv::waitFor([&] { return receiver.count() >= 60; }));
  healthy = true;
  ASSERT_TRUE(testenv::waitFor([&] { return notifier->queued() == 0; }));
  EXPECT_EQ(countLines(log, "[callback] the endpoint fails: answered 503"), 1u);
  EXPECT_EQ(countLines(log, "[callback] the endpoint answers again"), 1u);
  EXPECT_EQ(countLines(log, "[callback]"), 2u);
}

TEST_F(NotifierTest, RetryAfterIsHonoured) {
  Receiver receiver([](const Received&, int earlier) {
    if (earlier == 0) return answer(429, 0ms, "1");
    return answer(200);
  });
  auto options = quick();
  options.retry.maxDelay = 5s;
  start(receiver.url(), options);
  notifier->callChanged(change("c-1", CallStatus::Initiating));
  ASSERT_TRUE(testenv::waitFor([&] { return receiver.count() >= 2; }));
  const auto got = receiver.received();
  EXPECT_GE(got[1].at - got[0].at, 1s);
  EXPECT_EQ(got[1].id, got[0].id);
}

// An answer later than the time-out is a failed attempt; the next one delivers.
TEST_F(NotifierTest, AnAnswerPastTheTimeOutIsRetried) {
  Receiver receiver(
      [](const Received&, int earlier) { return answer(200, earlier == 0 ? 2000ms : 0ms); });
  auto options = quick();
  options.timeout = 150ms;
  start(receiver.url(), options);
  notifier->callChanged(change("c-1", CallStatus::Initiating));
  ASSERT_TRUE(testenv::waitFor([&] { return receiver.count() >= 2 && notifier->queued() == 0; }));
  const auto got = receiver.received();
  EXPECT_EQ(got[1].id, got[0].id);
  EXPECT_TRUE(log.contains("[callback] the endpoint fails: POST " + receiver.url() +
                           ": timed out after 150ms; retrying with back-off"))
      << testing::PrintToString(log.lines());
}

// Nobody listening, past the retry window: each message is given up with one line, and the
// call's next message is tried after its previous one was given up.
TEST_F(NotifierTest, GivesUpAfterTheWindowWithOneLinePerMessage) {
  const std::string port = std::to_string(testenv::freePort());
  const std::string url = "http://127.0.0.1:" + port + "/hook";
  auto options = quick();
  // Room for several attempts of 20 ms to 100 ms apart even when a busy machine delays the
  // timers, so that the retries counted below do not depend on its load.
  options.retry.window = 400ms;
  start(url, options);
  const auto before = scrape();
  notifier->callChanged(change("c-1", CallStatus::Initiating));
  notifier->callChanged(change("c-1", CallStatus::Failed));
  ASSERT_TRUE(testenv::waitFor([&] { return notifier->queued() == 0; }));
  const auto after = scrape();
  EXPECT_EQ(outcome(before, after, "given_up"), 2);
  EXPECT_EQ(outcome(before, after, "delivered"), 0);
  EXPECT_GE(outcome(before, after, "retried"), 2);
  std::vector<std::string> givenUp;
  for (const auto& line : log.lines())
    if (line.find("given up") != std::string::npos) givenUp.push_back(line);
  ASSERT_EQ(givenUp.size(), 2u) << testing::PrintToString(log.lines());
  for (const auto& line : givenUp) {
    EXPECT_TRUE(line.starts_with("[callback] message msg_")) << line;
    EXPECT_NE(line.find(" of call c-1 given up after "), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" attempts: POST " + url + ": connect to 127.0.0.1:" + port +
                               ": Connection refused"))
        << line;
  }
  EXPECT_EQ(countLines(log, "[callback] the endpoint fails"), 1u);
}

// 410 drops the message at once; the call's next message goes on.
TEST_F(NotifierTest, GoneDropsTheMessageAtOnce) {
  Receiver receiver(
      [](const Received& r, int) { return answer(r.type == "call.initiating" ? 410 : 200); });
  start(receiver.url());
  const auto before = scrape();
  notifier->callChanged(change("c-1", CallStatus::Initiating));
  notifier->callChanged(change("c-1", CallStatus::Ringing));
  ASSERT_TRUE(testenv::waitFor([&] { return notifier->queued() == 0; }));
  const auto got = receiver.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, "call.initiating");
  EXPECT_EQ(got[1].type, "call.ringing");
  const auto after = scrape();
  EXPECT_EQ(outcome(before, after, "given_up"), 1);
  EXPECT_EQ(outcome(before, after, "retried"), 0);
  EXPECT_TRUE(log.contains("[callback] message " + got[0].id +
                           " of call c-1 given up after 1 attempt: answered 410"))
      << testing::PrintToString(log.lines());
  EXPECT_EQ(countLines(log, "[callback] the endpoint fails"), 0u);
}

TEST_F(NotifierTest, ThroughTheProxyOfTheEnvironmentsKind) {
  Receiver receiver;
  testenv::TestProxy proxy({{"hooks.test:8080", receiver.server().port()}});
  auto options = quick();
  options.http.proxies =
      net::ProxyConfig("http://127.0.0.1:" + std::to_string(proxy.port()), "", "");
  start("http://hooks.test:8080/hook?tenant=7", options);
  notifier->callChanged(change("c-1", CallStatus::Initiating));
  ASSERT_TRUE(testenv::waitFor([&] { return notifier->queued() == 0; }));
  const auto got = receiver.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].signatureOK);
  const auto seen = proxy.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "http://hooks.test:8080/hook?tenant=7");
}

// Over TLS: a certificate from a trusted authority for the name delivers; an untrusted one is a
// failed attempt, retried.
TEST_F(NotifierTest, OverTLSWithVerification) {
  const auto cert = testenv::makeSelfSignedCertificate("IP:127.0.0.1");
  Receiver receiver({}, testenv::serverTLSContext(cert));
  auto options = quick();
  options.http.extraCaPem = cert.certPem;
  start(receiver.url("https"), options);
  notifier->callChanged(change("c-1", CallStatus::Initiating));
  ASSERT_TRUE(testenv::waitFor([&] { return notifier->queued() == 0; }));
  ASSERT_EQ(receiver.count(), 1u);
  EXPECT_TRUE(receiver.received()[0].signatureOK);

  start(receiver.url("https"));
  notifier->callChanged(change("c-2", CallStatus::Initiating));
  ASSERT_TRUE(testenv::waitFor([&] {
    return countLines(log, "[callback] the endpoint fails: POST https://") == 1;
  })) << testing::PrintToString(log.lines());
  EXPECT_TRUE(log.contains("[callback] the endpoint fails: POST " + receiver.url("https") +
                           ": TLS handshake: certificate verify failed (SSL routines); retrying "
                           "with back-off"));
  EXPECT_EQ(receiver.count(), 1u);
}

// A full queue drops new messages, counts them and says so once; the caller never waits.
TEST_F(NotifierTest, AFullQueueDropsCountsAndLogsOnce) {
  std::mutex mu;
  std::vector<std::function<void()>> held;
  Receiver receiver([&](const Received&, int) {
    return heldAnswer([&](std::function<void()> ready) {
      std::lock_guard lock(mu);
      held.push_back(std::move(ready));
    });
  });
  auto options = quick();
  options.maxQueued = 3;
  options.maxSending = 1;
  start(receiver.url(), options);
  const auto before = scrape();
  for (int i = 0; i < 6; ++i) notifier->callChanged(change(std::to_string(i), CallStatus::Ringing));
  EXPECT_EQ(notifier->queued(), 3u);
  ASSERT_TRUE(testenv::waitFor([&] {
    return log.contains(
        "[callback] the queue is full (3 messages): new messages are dropped until it has room");
  }));
  EXPECT_EQ(countLines(log, "[callback] the queue is full"), 1u);
  EXPECT_EQ(outcome(before, scrape(), "dropped"), 3);
  // The replies come; the three queued are delivered, one at a time.
  for (int delivered = 0; delivered < 3; ++delivered) {
    ASSERT_TRUE(testenv::waitFor([&] {
      std::lock_guard lock(mu);
      return !held.empty();
    }));
    std::lock_guard lock(mu);
    held.back()();
    held.clear();
  }
  ASSERT_TRUE(testenv::waitFor([&] { return notifier->queued() == 0; }));
  EXPECT_EQ(receiver.count(), 3u);
  EXPECT_EQ(outcome(before, scrape(), "delivered"), 3);
}

// Once stopped, the attempt under way ends on its own, and nothing further starts.
TEST_F(NotifierTest, StopLetsTheAttemptUnderWayFinishAndStartsNoOther) {
  std::function<void()> release;
  std::mutex mu;
  Receiver receiver([&](const Received&, int) {
    return heldAnswer([&](std::function<void()> ready) {
      std::lock_guard lock(mu);
      release = std::move(ready);
    });
  });
  auto options = quick();
  options.maxSending = 1;
  start(receiver.url(), options);
  notifier->callChanged(change("a", CallStatus::Initiating));
  notifier->callChanged(change("b", CallStatus::Initiating));
  ASSERT_TRUE(testenv::waitFor([&] {
    std::lock_guard lock(mu);
    return release != nullptr;
  }));
  EXPECT_EQ(notifier->sending(), 1u);
  notifier->stop();
  {
    std::lock_guard lock(mu);
    release();
  }
  ASSERT_TRUE(testenv::waitFor([&] { return notifier->sending() == 0; }));
  ASSERT_TRUE(testenv::waitFor([&] { return notifier->queued() == 1; }));
  EXPECT_EQ(receiver.count(), 1u);
}

}  // namespace
