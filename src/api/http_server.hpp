#pragma once
// The control API's HTTP/1.1 server: plain TCP or TLS, persistent connections without time-outs
// (but for a TLS handshake's), the requests of one connection handled in order, any number of
// connections at once.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/http_message.hpp"
#include "common/error.hpp"

class APIServer;
namespace boost::asio::ssl {
class context;
}

namespace api {

// What a server knows of its connections while it stops: how many requests are being handled
// (read whole, answer not yet written), and whether to close each connection after its answer.
struct Activity {
  std::atomic<int> busy{0};
  std::atomic<bool> stopping{false};
};

class HTTPServer {
 public:
  HTTPServer(boost::asio::io_context& ioc, APIServer& handler);

  // Opens the listening socket on addr: ":" followed by a port number or service name, on all
  // of the host's addresses, or an IPv4 address or a bracketed IPv6 address before the colon.
  Error listen(std::string_view addr);
  boost::asio::ip::tcp::endpoint localEndpoint() const;

  // Accepts connections until the listener fails for good, and returns that failure, or until
  // stop(), and returns nothing. Must run on executor().
  boost::asio::awaitable<std::optional<std::string>> serve();
  boost::asio::strand<boost::asio::io_context::executor_type> executor() const { return strand_; }

  // Stops accepting connections; each connection is closed once the request it is handling has
  // been answered. Safe from any thread.
  void stop();
  // The requests being handled now.
  int busy() const { return activity_.busy; }

  // With a context, connections accepted from now on speak TLS with it; those already open keep
  // the context they began with. Safe from any thread.
  void setTLS(std::shared_ptr<boost::asio::ssl::context> tls);

 private:
  // A connection's socket and coroutines have the io_context's own executor, as the handler's
  // coroutines do: a type-erased one would be copied and moved around each of their operations.
  using Executor = boost::asio::io_context::executor_type;
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
  using Strand = boost::asio::strand<Executor>;
  boost::asio::awaitable<void, Executor> session(Socket sock);
  // On a strand of its own: the handshake's and the shutdown's time-outs fire on a timer whose
  // handler must not run beside the stream's operations on another thread.
  boost::asio::awaitable<void, Strand> tlsSession(Socket sock,
                                                  std::shared_ptr<boost::asio::ssl::context> tls);

  boost::asio::io_context& ioc_;
  APIServer& handler_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string addr_;
  Activity activity_;
  std::mutex tlsMu_;
  std::shared_ptr<boost::asio::ssl::context> tls_;  // guarded by tlsMu_
};

// The listen address of a port on one address: ":port" without one, "address:port" for IPv4,
// "[address]:port" for IPv6.
std::string listenAddress(std::string_view address, std::string_view port);

// The pause after the n-th accept failure in a row (n >= 1): 5ms doubling up to 1s.
std::chrono::milliseconds acceptBackoff(int n);

}  // namespace api
