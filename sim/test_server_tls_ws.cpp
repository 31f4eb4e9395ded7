// The test server's connections over TLS: the WebSocket part.
#include <boost/beast/websocket/ssl.hpp>

#include "sim/test_server_session.hpp"

namespace sim::detail {

asio::awaitable<void> runWebSocketTLS(beast::ssl_stream<beast::tcp_stream> stream, Upgrade up) {
  co_await runWebSocket(std::move(stream), std::move(up));
}

}  // namespace sim::detail
