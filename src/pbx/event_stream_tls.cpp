// The event stream over TLS.
#include <openssl/ssl.h>

#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "pbx/event_session.hpp"

namespace pbx::detail {

// Takes host by value, so the coroutine frame owns it across every suspension.
asio::awaitable<std::string> streamTLS(beast::tcp_stream tcp, const Session& s, std::string host) {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  boost::system::error_code ctxErr;
  // Without a usable trust store the handshake fails verification, which the error reports.
  ctx.set_default_verify_paths(ctxErr);
  ctx.set_verify_mode(asio::ssl::verify_peer, ctxErr);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(tcp), ctx);
  auto& ssl = ws.next_layer();
  boost::system::error_code notAnAddress;
  asio::ip::make_address(host, notAnAddress);
  if (notAnAddress) SSL_set_tlsext_host_name(ssl.native_handle(), host.c_str());
  // Must precede the handshake. Checking the chain alone would accept a valid certificate issued
  // for another host.
  ssl.set_verify_callback(asio::ssl::host_name_verification(host));
  auto [tlsErr] = co_await ssl.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (tlsErr) co_return dialError(tlsErr.message());
  co_return co_await runSession(ws, s);
}

}  // namespace pbx::detail
