// The test server's connections over plain TCP.
#include "sim/test_server_session.hpp"

namespace sim::detail {

// Runs one connection's HTTP part on the bare TCP stream, then either hands that stream to a
// WebSocket session or closes it.
asio::awaitable<void> servePlain(tcp::socket socket, std::uint64_t id,
                                 const HTTPTestServer::Handler& handler,
                                 const HTTPTestServer::Options& options) {
  beast::tcp_stream tcp(std::move(socket));
  auto up = co_await serve(tcp, tcp, id, handler, options);
  if (up) {
    co_await runWebSocket(std::move(tcp), std::move(*up));
  } else {
    beast::error_code ec;
    // The result in ec is ignored: a peer already gone must not raise an exception.
    tcp.socket().shutdown(tcp::socket::shutdown_both, ec);
    tcp.close();
  }
}

}  // namespace sim::detail
