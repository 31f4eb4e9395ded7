#pragma once
// The HTTP client of every outbound request: the PBX's REST requests share one, the status
// callbacks have one of their own. HTTP/1.1 over plain TCP or TLS, directly or through a proxy,
// with a pool of kept-alive connections per origin and one deadline per request.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "net/proxy.hpp"

namespace net {

struct HTTPResponse {
  unsigned status = 0;
  std::string body;
  std::string retryAfter;  // the Retry-After header's value, empty when there is none
};

// Extra request headers: name and value.
using HTTPHeaders = std::vector<std::pair<std::string_view, std::string_view>>;

class HTTPClient {
 public:
  // The service's overall time-out per request.
  static constexpr std::chrono::steady_clock::duration kDefaultTimeout = std::chrono::seconds(10);
  // A kept-alive connection idle for longer than this is closed instead of reused: the PBX closes
  // its idle connections after 15 s, and one taken just as it does costs a failed send. As the
  // pool serves the connection idle longest first, this is also what lets it shrink to what a
  // lighter load needs rather than find one closed connection after another.
  static constexpr std::chrono::steady_clock::duration kMaxIdle = std::chrono::seconds(14);

  struct Options {
    // Open connections per origin (scheme, host, port, proxy); further requests wait for one.
    // The PBX serves at most 100 HTTP sessions, its event sockets among them: 64 leaves room for
    // those and for other clients, and is what lets calls go on side by side when each request
    // takes tens of milliseconds (a call makes five).
    std::size_t maxConnsPerOrigin = 64;
    // Which requests go through a proxy; read from the environment when the client is made
    // unless given.
    std::optional<ProxyConfig> proxies{};
    // Certificate authorities (PEM) trusted besides the system's, or empty.
    std::string extraCaPem{};
  };

  // ex must be the executor of the io_context that runs the requests (not a strand). timeout
  // bounds each request: waiting for a connection, connecting, sending and reading the whole
  // reply.
  explicit HTTPClient(boost::asio::any_io_executor ex, std::chrono::steady_clock::duration timeout,
                      Options options);
  explicit HTTPClient(boost::asio::any_io_executor ex,
                      std::chrono::steady_clock::duration timeout = kDefaultTimeout)
      : HTTPClient(std::move(ex), timeout, Options{}) {}
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  std::chrono::steady_clock::duration timeout() const { return timeout_; }

  // Sends one request and reads the whole reply. url must be an http or https URL; its user
  // information is never sent. body, when not empty, is sent with its Content-Length; the caller
  // gives Content-Type in headers. A failure while reading the reply body is no error: what was
  // read is the body. A request that fails on a reused connection before any byte of the reply
  // arrived is sent once more on a new connection. Safe to call from several threads at once; the
  // client must outlive its requests, and the text that url views must outlive the request (an
  // error names the URL).
  boost::asio::awaitable<Result<HTTPResponse>> send(std::string_view method,
                                                    boost::urls::url_view url,
                                                    const HTTPHeaders& headers, std::string body);

 private:
  struct Connection;
  struct Waiter;
  struct Pool;
  struct Target;
  struct Request;
  struct Lease;

  // Checks the URL, picks the proxy and the pool, and forms the message.
  Error prepare(std::string_view method, boost::urls::url_view url, const HTTPHeaders& headers,
                std::string body, Target& target, Request& req);
  boost::asio::awaitable<Result<HTTPResponse>> run(Target& target, Request& req);
  boost::asio::awaitable<Result<Lease>> acquire(Pool& pool, Deadline deadline);
  void release(Pool& pool, std::unique_ptr<Connection> conn);
  boost::asio::awaitable<Result<std::unique_ptr<Connection>>> open(const Target& target,
                                                                   Deadline deadline);
  Pool& poolFor(const std::string& key);

  boost::asio::any_io_executor ex_;
  std::chrono::steady_clock::duration timeout_;
  std::size_t maxConns_;
  ProxyConfig proxies_;
  // Made at the first https request: a client that speaks plain http never loads the trust
  // store, which saves start-up time and memory.
  boost::asio::ssl::context& tlsContext();
  std::string extraCaPem_;
  std::once_flag tlsOnce_;
  std::optional<boost::asio::ssl::context> tls_;
  std::mutex mu_;  // guards pools_ and every Pool
  std::unordered_map<std::string, std::unique_ptr<Pool>> pools_;
};

}  // namespace net
