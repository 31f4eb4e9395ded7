// A connection through a proxy's CONNECT tunnel, against the test proxy and the fake PBX.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "net/basic_auth.hpp"
#include "net/proxy.hpp"
#include "sim/fake_pbx.hpp"
#include "support/io_runner.hpp"
#include "support/test_proxy.hpp"

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::ProxyConfig;

// Connects through the test proxy's CONNECT tunnel to the fake PBX under a made-up name, then
// speaks HTTP through the tunnel.
class Tunnel : public ::testing::Test {
 protected:
  asio::awaitable<std::string> dialAndGet(net::Proxy proxy) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    if (auto err = co_await net::dial(stream, "pbx.test", 8088, proxy, deadline))
      co_return "error: " + *err;
    http::request<http::empty_body> req{http::verb::delete_, "/ari/channels/nope", 11};
    req.set(http::field::host, "pbx.test:8088");
    req.set(http::field::authorization, net::basicAuthorization("asterisk", "asterisk"));
    co_await http::async_write(stream, req, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    co_await http::async_read(stream, buffer, res, asio::use_awaitable);
    co_return std::to_string(res.result_int()) + " " + res.body();
  }

  std::string run(net::Proxy proxy) {
    auto strand = asio::make_strand(io.executor());
    return io.run(asio::co_spawn(strand, dialAndGet(std::move(proxy)), asio::use_awaitable))
        .value_or("did not finish");
  }

  sim::FakePbx pbx;
  testenv::TestProxy proxy{{{"pbx.test:8088", pbx.port()}}, net::basicAuthorization("u", "pw")};
  testenv::IoRunner io;
};

TEST_F(Tunnel, CarriesTheConnectionWithProxyCredentials) {
  EXPECT_EQ(run({"127.0.0.1", proxy.port(), net::basicAuthorization("u", "pw")}),
            "404 {\"message\":\"Channel not found\"}");
  auto seen = proxy.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].target, "pbx.test:8088");
  EXPECT_EQ(seen[0].proxyAuthorization, "Basic dTpwdw==");
  ASSERT_EQ(pbx.requestCount(), 1u);
  EXPECT_EQ(pbx.requests()[0].target, "/ari/channels/nope");
}

TEST_F(Tunnel, RefusalIsAnErrorWithoutCredentials) {
  auto got = run({"127.0.0.1", proxy.port(), net::basicAuthorization("u", "wrong-secret")});
  EXPECT_EQ(got, "error: proxy 127.0.0.1:" + std::to_string(proxy.port()) +
                     " refused the tunnel to pbx.test:8088: 407 Proxy Authentication Required");
  EXPECT_EQ(pbx.requestCount(), 0u);
}

TEST_F(Tunnel, UnreachableProxyIsAnError) {
  auto got = run({"127.0.0.1", 1, ""});
  EXPECT_EQ(got, "error: connect to 127.0.0.1:1: Connection refused");
}

}  // namespace
