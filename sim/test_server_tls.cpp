// The test server's connections over TLS: their HTTP part.
#include "sim/test_server_session.hpp"

namespace sim::detail {

// Does the TLS handshake and then the HTTP part over the encrypted stream, ending in a WebSocket
// session or a closed socket.
asio::awaitable<void> serveTLS(tcp::socket socket, std::uint64_t id,
                               const HTTPTestServer::Handler& handler,
                               const HTTPTestServer::Options& options) {
  beast::tcp_stream tcp(std::move(socket));
  beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp), *options.tls);
  // tcp has been moved from, so deadlines go on the stream now inside tls.
  auto& lowest = beast::get_lowest_layer(tls);
  lowest.expires_after(std::chrono::seconds(30));
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kUseTuple);
  std::optional<Upgrade> up;
  // A failed handshake leaves up empty, which leads to the close below.
  if (!hec) up = co_await serve(tls, lowest, id, handler, options);
  if (up)
    co_await runWebSocketTLS(std::move(tls), std::move(*up));
  else
    lowest.close();
}

}  // namespace sim::detail
