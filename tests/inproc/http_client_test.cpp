#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/url.hpp>
#include <map>
#include <set>

#include "net/basic_auth.hpp"
#include "sim/fake_pbx.hpp"
#include "support/io_runner.hpp"
#include "support/test_env.hpp"
#include "support/test_proxy.hpp"
#include "support/test_tls.hpp"

namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::HTTPClient;
using net::HTTPResponse;

const std::string kBasicAuth = net::basicAuthorization("asterisk", "asterisk");

HTTPClient::Options direct(std::size_t maxConns = 32) {
  HTTPClient::Options o;
  o.maxConnsPerOrigin = maxConns;
  o.proxies = net::ProxyConfig();
  return o;
}

// A client and a fake PBX, and a way to send one request and wait for its outcome.
class HttpClientTest : public ::testing::Test {
 protected:
  void makeClient(std::chrono::milliseconds timeout, HTTPClient::Options options = direct()) {
    client = std::make_unique<HTTPClient>(io.executor(), timeout, std::move(options));
  }

  Result<HTTPResponse> send(std::string_view method, const std::string& url,
                            std::string body = {}) {
    boost::urls::url u(url);
    net::HTTPHeaders headers{{"Authorization", kBasicAuth}};
    auto r = io.run(client->send(method, u, headers, std::move(body)));
    if (!r) return Result<HTTPResponse>::fail("did not finish");
    return std::move(*r);
  }

  std::string ari(std::string_view path) { return pbx.url() + "/ari" + std::string(path); }

  std::set<std::uint64_t> connectionIds() {
    std::set<std::uint64_t> ids;
    for (const auto& r : pbx.requests()) ids.insert(r.connection);
    return ids;
  }

  sim::FakePbx pbx;
  testenv::IoRunner io;
  std::unique_ptr<HTTPClient> client;
};

TEST(HttpClientDefaults, TimeoutIsTenSeconds) {
  testenv::IoRunner io(1);
  HTTPClient client(io.executor());
  EXPECT_EQ(client.timeout(), std::chrono::seconds(10));
}

TEST_F(HttpClientTest, SequentialRequestsShareOneConnection) {
  makeClient(5s);
  for (int i = 0; i < 5; ++i) {
    auto r = send("POST", ari("/bridges?type=mixing"));
    ASSERT_FALSE(r.err) << *r.err;
    EXPECT_EQ(r.value.status, 200u);
  }
  EXPECT_EQ(pbx.connectionsAccepted(), 1u);
  EXPECT_EQ(connectionIds().size(), 1u);
  // A POST tells its empty body's length.
  EXPECT_EQ(pbx.requests().at(0).header("Content-Length"), "0");
}

TEST_F(HttpClientTest, ReplyWithBodyAndHeadersArrivesWhole) {
  makeClient(5s);
  auto r = send("DELETE", ari("/channels/nope"));
  ASSERT_FALSE(r.err) << *r.err;
  EXPECT_EQ(r.value.status, 404u);
  EXPECT_EQ(r.value.body, R"({"message":"Channel not found"})");
  auto req = pbx.requests().at(0);
  EXPECT_EQ(req.header("Host"), "127.0.0.1:" + std::to_string(pbx.port()));
  EXPECT_EQ(req.header("Authorization"), kBasicAuth);
  EXPECT_FALSE(req.header("Content-Length"));
}

TEST_F(HttpClientTest, RecoversWhenThePbxClosedAnIdleConnection) {
  sim::FakePbx quick({.idleTimeout = 100ms});
  makeClient(5s);
  auto url = quick.url() + "/ari/bridges";
  ASSERT_FALSE(send("POST", url).err);
  ASSERT_TRUE(testenv::waitFor([&] { return quick.openConnections() == 0; }));
  auto r = send("POST", url);
  ASSERT_FALSE(r.err) << *r.err;
  EXPECT_EQ(r.value.status, 200u);
  auto reqs = quick.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].connection, reqs[1].connection);
}

TEST_F(HttpClientTest, SendsOnceMoreWhenAReusedConnectionClosesBeforeReplying) {
  makeClient(5s);
  ASSERT_FALSE(send("POST", ari("/bridges")).err);
  pbx.scriptNext({.closeWithoutReply = true});
  auto r = send("POST", ari("/bridges?type=mixing"), "{}");
  ASSERT_FALSE(r.err) << *r.err;
  EXPECT_EQ(r.value.status, 200u);
  auto reqs = pbx.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].connection, reqs[0].connection);
  EXPECT_NE(reqs[2].connection, reqs[1].connection);
  EXPECT_EQ(reqs[2].target, reqs[1].target);
  EXPECT_EQ(reqs[2].body, "{}");
}

TEST_F(HttpClientTest, SendsOnceMoreOnlyOnceAndNeverOnANewConnection) {
  makeClient(5s);
  pbx.scriptNext({.closeWithoutReply = true});
  auto fresh = send("POST", ari("/bridges"));
  ASSERT_TRUE(fresh.err);
  EXPECT_EQ(*fresh.err, "POST " + ari("/bridges") + ": read: end of stream");
  EXPECT_EQ(pbx.requestCount(), 1u);

  ASSERT_FALSE(send("POST", ari("/bridges")).err);
  pbx.scriptNext({.closeWithoutReply = true});
  pbx.scriptNext({.closeWithoutReply = true});
  auto twice = send("POST", ari("/bridges"));
  ASSERT_TRUE(twice.err);
  EXPECT_EQ(pbx.requestCount(), 4u);
}

TEST_F(HttpClientTest, ReplyThatSaysCloseEndsTheConnection) {
  makeClient(5s);
  pbx.scriptNext({.status = 200, .body = "{}", .headers = {{"Connection", "close"}}});
  ASSERT_FALSE(send("POST", ari("/bridges")).err);
  ASSERT_FALSE(send("POST", ari("/bridges")).err);
  EXPECT_EQ(connectionIds().size(), 2u);
  EXPECT_EQ(pbx.requestCount(), 2u);
}

TEST_F(HttpClientTest, BrokenBodyCountsAsWhatArrived) {
  makeClient(5s);
  pbx.scriptNext({.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"id\":"});
  auto r = send("POST", ari("/channels"));
  ASSERT_FALSE(r.err) << *r.err;
  EXPECT_EQ(r.value.status, 200u);
  EXPECT_EQ(r.value.body, "{\"id\":");
  ASSERT_FALSE(send("POST", ari("/bridges")).err);
  EXPECT_EQ(connectionIds().size(), 2u);
}

TEST_F(HttpClientTest, ReplyAnnouncingABodyOverTheLimitIsAnError) {
  makeClient(5s);
  pbx.scriptNext({.raw = "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n{}"});
  auto r = send("POST", ari("/channels"));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "POST " + ari("/channels") + ": read: " +
                        make_error_code(boost::beast::http::error::body_limit).message());
}

TEST_F(HttpClientTest, LateReplyEndsAtTheDeadline) {
  makeClient(200ms);
  pbx.scriptNext({.delay = 3s});
  auto r = send("POST", ari("/channels"));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "POST " + ari("/channels") + ": timed out after 200ms");
  // The client goes on with a new connection.
  auto next = send("POST", ari("/bridges"));
  ASSERT_FALSE(next.err) << *next.err;
  EXPECT_EQ(next.value.status, 200u);
}

TEST_F(HttpClientTest, ConnectionFailureNamesNeitherUserInformationNorQuery) {
  makeClient(5s);
  auto r = send("DELETE", "http://bob:s3cret@127.0.0.1:1/ari/channels/x?api_key=a:b");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err,
            "DELETE http://127.0.0.1:1/ari/channels/x: connect to 127.0.0.1:1: Connection refused");
}

TEST_F(HttpClientTest, UnusableUrlsSendNothing) {
  makeClient(5s);
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://127.0.0.1/ari", "GET ftp://127.0.0.1/ari: unsupported protocol scheme \"ftp\""},
      {"http:///ari", "GET http:///ari: no host in URL"},
      {"http://127.0.0.1:99999/ari", "GET http://127.0.0.1:99999/ari: invalid port \"99999\""},
  };
  for (const auto& [url, want] : cases) {
    auto r = send("GET", url);
    ASSERT_TRUE(r.err) << url;
    EXPECT_EQ(*r.err, want);
  }
  auto method = send("BAD METHOD", ari("/bridges"));
  ASSERT_TRUE(method.err);
  EXPECT_EQ(*method.err, "invalid method \"BAD METHOD\"");
  // A line break in a header would start a header of its own.
  const net::HTTPHeaders split{{"X-A", "1\r\nX-B: 2"}};
  auto header = io.run(client->send("POST", boost::urls::url(ari("/bridges")), split, {}));
  ASSERT_TRUE(header && header->err);
  EXPECT_EQ(*header->err, "POST " + ari("/bridges") + ": invalid header field \"X-A\"");
  EXPECT_EQ(pbx.requestCount(), 0u);
}

TEST_F(HttpClientTest, PlainHttpThroughAProxySendsTheAbsoluteUrl) {
  testenv::TestProxy proxy({{"pbx.test:8088", pbx.port()}}, net::basicAuthorization("u", "pw"));
  auto options = direct();
  options.proxies =
      net::ProxyConfig("http://u:pw@127.0.0.1:" + std::to_string(proxy.port()), "", "");
  makeClient(5s, std::move(options));
  auto r = send("DELETE", "http://pbx.test:8088/ari/channels/gone?a=1");
  ASSERT_FALSE(r.err) << *r.err;
  EXPECT_EQ(r.value.status, 404u);
  EXPECT_EQ(r.value.body, R"({"message":"Channel not found"})");
  auto seen = proxy.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].target, "http://pbx.test:8088/ari/channels/gone?a=1");
  EXPECT_EQ(seen[0].proxyAuthorization, "Basic dTpwdw==");
  auto got = pbx.requests().at(0);
  EXPECT_EQ(got.header("Host"), "pbx.test:8088");
}

// With one connection allowed, the second request waits for the first; that wait is part of
// its time, so its own slow reply no longer fits.
TEST_F(HttpClientTest, WaitingForAConnectionCountsTowardTheDeadline) {
  makeClient(1s, direct(1));
  pbx.scriptRoute("POST", "/ari/bridges", {.delay = 700ms});
  boost::urls::url u(ari("/bridges"));
  net::HTTPHeaders headers{{"Authorization", kBasicAuth}};
  auto first =
      asio::co_spawn(io.executor(), client->send("POST", u, headers, {}), asio::use_future);
  ASSERT_TRUE(testenv::waitFor([&] { return pbx.requestCount() == 1; }));
  auto second = send("POST", ari("/bridges"));
  ASSERT_TRUE(second.err);
  EXPECT_EQ(*second.err, "POST " + ari("/bridges") + ": timed out after 1s");
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  auto r = first.get();
  ASSERT_FALSE(r.err) << *r.err;
  EXPECT_EQ(r.value.status, 200u);
  EXPECT_EQ(pbx.requestCount(), 2u);
  EXPECT_EQ(pbx.connectionsAccepted(), 1u);
}

// A request that gets its connection with under a tenth of its budget left is not sent: the PBX
// would act on it (ring a phone) after the caller has given up.
TEST_F(HttpClientTest, ARequestWithTooLittleOfItsBudgetLeftIsNotSent) {
  // The second request may start a little after the first was seen, and the first must still be
  // answered in time: a few hundred milliseconds of room on either side.
  makeClient(5s, direct(1));
  pbx.scriptRoute("POST", "/ari/bridges", {.delay = 4700ms});
  boost::urls::url u(ari("/bridges"));
  net::HTTPHeaders headers{{"Authorization", kBasicAuth}};
  auto first =
      asio::co_spawn(io.executor(), client->send("POST", u, headers, {}), asio::use_future);
  ASSERT_TRUE(testenv::waitFor([&] { return pbx.requestCount() == 1; }));
  auto second = send("POST", ari("/channels"));
  ASSERT_TRUE(second.err);
  EXPECT_EQ(*second.err,
            "POST " + ari("/channels") + ": timed out after 5s waiting for a connection");
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(first.get().err);
  EXPECT_EQ(pbx.requestCount(), 1u);
  // The connection it did not use serves the next request.
  EXPECT_FALSE(send("POST", ari("/channels")).err);
  EXPECT_EQ(pbx.connectionsAccepted(), 1u);
}

// The idle connection that has waited longest serves the next request: a load lighter than its
// last peak keeps every connection of the pool in use, so none sits until the PBX closes it
// (after 15 s) and has to be opened again when the load rises.
TEST_F(HttpClientTest, IdleConnectionsTakeTurns) {
  makeClient(5s, direct(3));
  pbx.scriptRoute("POST", "/ari/bridges", {.delay = 100ms});
  boost::urls::url u(ari("/bridges"));
  net::HTTPHeaders headers{{"Authorization", kBasicAuth}};
  std::vector<std::future<Result<HTTPResponse>>> peak;
  for (int i = 0; i < 3; ++i)
    peak.push_back(
        asio::co_spawn(io.executor(), client->send("POST", u, headers, {}), asio::use_future));
  for (auto& f : peak) {
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    ASSERT_FALSE(f.get().err);
  }
  pbx.clearScripts();
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(send("POST", ari("/bridges")).err);
  std::map<std::uint64_t, int> uses;
  const auto reqs = pbx.requests();
  for (std::size_t i = 3; i < reqs.size(); ++i) ++uses[reqs[i].connection];
  EXPECT_EQ(uses.size(), 3u);
  for (const auto& [connection, n] : uses) EXPECT_EQ(n, 2) << "connection " << connection;
  EXPECT_EQ(pbx.connectionsAccepted(), 3u);
}

// https: the PBX's certificate must come from a trusted authority and name the host.
class HttpsTest : public ::testing::Test {
 protected:
  Result<HTTPResponse> send(bool trusted, bool viaProxy, const std::string& url) {
    HTTPClient::Options options = direct();
    if (trusted) options.extraCaPem = cert.certPem;
    if (viaProxy)
      options.proxies = net::ProxyConfig("", "127.0.0.1:" + std::to_string(proxy.port()), "");
    if (!client) client = std::make_unique<HTTPClient>(io.executor(), 5s, std::move(options));
    boost::urls::url u(url);
    net::HTTPHeaders headers{{"Authorization", kBasicAuth}};
    return io.run(client->send("POST", u, headers, {}))
        .value_or(Result<HTTPResponse>::fail("did not finish"));
  }

  testenv::TestCertificate cert = testenv::makeSelfSignedCertificate("DNS:pbx.test");
  sim::FakePbx pbx{{.tls = testenv::serverTLSContext(cert)}};
  testenv::TestProxy proxy{{{"pbx.test:443", pbx.port()}}};
  testenv::IoRunner io;
  std::unique_ptr<HTTPClient> client;
};

TEST_F(HttpsTest, TrustedCertificateForTheNameThroughATunnel) {
  for (int i = 0; i < 2; ++i) {
    auto r = send(true, true, "https://pbx.test/ari/bridges");
    ASSERT_FALSE(r.err) << *r.err;
    EXPECT_EQ(r.value.status, 200u);
  }
  auto seen = proxy.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].target, "pbx.test:443");
  EXPECT_FALSE(seen[0].proxyAuthorization);
  auto reqs = pbx.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/ari/bridges");
  EXPECT_EQ(reqs[0].header("Host"), "pbx.test");
  EXPECT_EQ(pbx.connectionsAccepted(), 1u);
}

TEST_F(HttpsTest, UntrustedCertificateIsRefused) {
  auto r = send(false, true, "https://pbx.test/ari/bridges");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(
      *r.err,
      "POST https://pbx.test/ari/bridges: TLS handshake: certificate verify failed (SSL routines)");
  EXPECT_EQ(pbx.requestCount(), 0u);
}

TEST_F(HttpsTest, CertificateForAnotherNameIsRefused) {
  const std::string url = pbx.url() + "/ari/bridges";
  auto r = send(true, false, url);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "POST " + url + ": TLS handshake: certificate verify failed (SSL routines)");
  EXPECT_EQ(pbx.requestCount(), 0u);
}

// Many requests at once from the threads of one io_context: the pool never opens more than
// its cap, the waiting requests get the connections as they come free, and all succeed.
TEST(HttpClientConcurrency, ManyRequestsShareAFewConnections) {
  sim::FakePbx pbx({.threads = 2});
  testenv::IoRunner io(3);
  HTTPClient client(io.executor(), 10s, direct(3));
  pbx.scriptRoute("POST", "/ari/bridges", {.delay = 20ms});
  boost::urls::url u(pbx.url() + "/ari/bridges?type=mixing");
  net::HTTPHeaders headers{{"Authorization", kBasicAuth}};
  std::vector<std::future<Result<HTTPResponse>>> futures;
  for (int i = 0; i < 40; ++i)
    futures.push_back(
        asio::co_spawn(io.executor(), client.send("POST", u, headers, {}), asio::use_future));
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r.err) << *r.err;
    EXPECT_EQ(r.value.status, 200u);
  }
  EXPECT_EQ(pbx.requestCount(), 40u);
  EXPECT_EQ(pbx.connectionsAccepted(), 3u);
  EXPECT_EQ(pbx.model().bridgeCount(), 40u);
}

}  // namespace
