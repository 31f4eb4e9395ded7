#pragma once
// A small HTTP/1.1 server for tests and simulators: listens on 127.0.0.1 with an ephemeral port,
// runs on io_context threads of its own, serves each connection's requests one after another and
// answers each through a handler. Kept-alive connections that stay idle are closed, as real
// servers do.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testenv {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ServerRequest {
  std::string method;
  std::string target;  // as received: origin form, or absolute form from a proxy
  HeaderList headers;  // in the order received
  std::string body;
  std::uint64_t connection = 0;  // which TCP connection, counted from 1 in order of acceptance

  // The value of the first header of that name (any case), or none.
  std::optional<std::string> header(std::string_view name) const;
  // The path of the target without the query, also for an absolute-form target.
  std::string_view path() const;
  // The raw query (after '?'), empty when there is none.
  std::string_view query() const;
};

struct ServerReply {
  unsigned status = 200;
  std::string reason;  // empty: the standard phrase of the status
  HeaderList headers;  // "Connection: close" here closes the connection after the reply
  std::string body;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool closeWithoutReply = false;      // close the connection instead of answering
  std::string raw;  // when not empty: these bytes instead of a formed reply, then close
};

class HttpTestServer {
 public:
  using Handler = std::function<ServerReply(const ServerRequest&)>;

  struct Options {
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(15);
    int threads = 1;
    // Serve https with this context instead of plain http.
    std::shared_ptr<boost::asio::ssl::context> tls{};
  };

  HttpTestServer(Handler handler, Options options);
  ~HttpTestServer();  // stops serving and joins the threads
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint64_t connectionsAccepted() const { return accepted_; }
  std::size_t openConnections() const { return open_; }

 private:
  Handler handler_;
  Options options_;
  boost::asio::io_context ioc_;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::size_t> open_{0};
  std::vector<std::thread> threads_;
};

}  // namespace testenv
