// The TLS half of the control API's server, in a source of its own: the connection's session
// instantiated over a TLS stream compiles beside the plain one.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>

#include "api/api_server.hpp"
#include "api/http_server.hpp"
#include "api/http_session.hpp"

namespace api {

namespace asio = boost::asio;
namespace beast = boost::beast;

asio::awaitable<void, HTTPServer::Strand> HTTPServer::tlsSession(
    Socket sock, std::shared_ptr<asio::ssl::context> tls) {
  using namespace std::chrono_literals;
  using TCPStream = beast::basic_stream<asio::ip::tcp, Executor>;
  constexpr auto kTuple = detail::kTuple<Strand>;
  beast::ssl_stream<TCPStream> stream(TCPStream(std::move(sock)), *tls);
  // A client that does not finish its handshake (or sends plain HTTP, which fails it at once)
  // holds a connection no longer than this; the requests after it have no time-out.
  stream.next_layer().expires_after(10s);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (ec) co_return;
  stream.next_layer().expires_never();
  // The requests run on the io_context's executor, as a plain connection's do: no timer is set
  // while they are read and answered, and this task waits for them.
  co_await asio::co_spawn(ioc_.get_executor(),
                          serveConnection(stream, handler_, Limits{}, &activity_),
                          asio::use_awaitable_t<Strand>{});
  // The close_notify, for a client that waits for it; a client that has gone is not waited for.
  stream.next_layer().expires_after(2s);
  auto [sec] = co_await stream.async_shutdown(kTuple);
  (void)sec;
}

}  // namespace api
