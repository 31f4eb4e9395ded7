#pragma once
// A small HTTP/1.1 server for tests and simulators: listens on 127.0.0.1 with an ephemeral port
// unless told otherwise, runs on io_context threads of its own, serves each connection's requests
// one after another and answers each through a handler. Kept-alive connections that stay idle are
// closed, as real servers do. A handler may accept a WebSocket upgrade instead of answering; the
// server's end of that socket is then a WebSocketPeer that the program drives.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sim/listener.hpp"

namespace sim {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ServerRequest {
  std::string method;
  std::string target;  // as received: origin form, or absolute form from a proxy
  HeaderList headers;  // in the order received
  std::string body;
  std::uint64_t connection = 0;  // which TCP connection, counted from 1 in order of acceptance
  std::chrono::steady_clock::time_point received{};  // when the request was read whole
  bool webSocketUpgrade = false;  // a GET asking for a WebSocket (Connection and Upgrade headers)

  // The value of the first header of that name (any case), or none.
  std::optional<std::string> header(std::string_view name) const;
  // The path of the target without the query, also for an absolute-form target.
  std::string_view path() const;
  // The raw query (after '?'), empty when there is none.
  std::string_view query() const;
};

class WebSocketPeer;
// Takes over a WebSocket once the upgrade is done. It runs on the connection's strand and must
// not block.
using WebSocketAccept = std::function<void(std::shared_ptr<WebSocketPeer>)>;

struct ServerReply {
  unsigned status = 200;
  std::string reason;  // empty: the standard phrase of the status
  HeaderList headers;  // "Connection: close" here closes the connection after the reply
  std::string body;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool closeWithoutReply = false;      // close the connection instead of answering
  std::string raw;  // when not empty: these bytes instead of a formed reply, then close
  // On the reply to a WebSocket upgrade request: complete the upgrade (after delay) instead of
  // answering, and hand the socket over. Ignored on other requests.
  WebSocketAccept acceptWebSocket{};
  // Holds the reply back (after delay): called with a function to call once, from any thread,
  // when the reply may be written. Not on an accepted upgrade.
  std::function<void(std::function<void()> ready)> beforeReply{};
  // Called once the reply has been written, after afterReplyDelay, without holding up the
  // connection's next request.
  std::function<void()> afterReply{};
  std::chrono::milliseconds afterReplyDelay{0};
};

// The server's end of one WebSocket. Every method may be called from any thread. What is sent is
// queued in call order and written by the connection's own strand, so a caller waits for the
// effect, not for the call. A send on a closed socket does nothing and returns false.
class WebSocketPeer {
 public:
  enum class OpKind {
    Text,
    Binary,
    Fragments,
    Ping,
    Close,
    CloseAndStall,
    Raw,
    RawAndStall,
    Drop,
    Flush
  };
  struct Op {
    OpKind kind;
    std::vector<std::string> parts;  // the payload; several for Fragments
    std::uint16_t code = 1000;       // for Close and CloseAndStall
    bool binary = false;             // for Fragments
    std::function<void()> done{};    // for Flush
  };

  explicit WebSocketPeer(ServerRequest handshake) : handshake_(std::move(handshake)) {}

  // The upgrade request as received.
  const ServerRequest& handshake() const { return handshake_; }
  // Whether the TCP connection is still open.
  bool isOpen() const;

  bool sendText(std::string payload);
  bool sendBinary(std::string payload);
  // One message in several frames: the first a text (or binary) frame, the rest continuations.
  bool sendFragmented(std::vector<std::string> parts, bool binary = false);
  bool sendPing(std::string payload = {});
  // A close frame with this code; the server then waits for the peer's close frame and ends the
  // TCP connection.
  bool sendClose(std::uint16_t code = 1000);
  // A close frame with this code, after which the server neither answers nor ends the TCP
  // connection: it reads and drops whatever comes until the peer closes (or drop()). Plain
  // connections only; false on TLS.
  bool sendCloseAndStall(std::uint16_t code = 1000);
  // These bytes written to the connection as they are, outside the framing.
  bool sendRaw(std::string bytes);
  // These bytes as they are, after which the server stalls as after sendCloseAndStall: it never
  // answers the peer's close frame. Plain connections only; false on TLS.
  bool sendRawAndStall(std::string bytes);
  // Ends the TCP connection at once, without a close frame.
  void drop();
  // Calls done once everything sent before this call has been written to the connection (or
  // has failed to be), on the connection's strand; at once, in this thread, when the socket is
  // closed. Not at all when the server stops first.
  void flush(std::function<void()> done);

  std::vector<std::string> messages() const;  // data messages received, in order
  std::vector<std::string> pings() const;     // payloads of the pings received
  std::vector<std::string> pongs() const;     // payloads of the pongs received
  // The code of the close frame received from the peer, if one came.
  std::optional<std::uint16_t> closeReceived() const;

  // For the server: the socket is open and ops go to submit (which must not block); the socket
  // has closed; a frame or message arrived.
  void attach(std::function<void(Op)> submit, bool tls);
  void detach();
  void received(std::string message);
  void receivedPing(std::string payload);
  void receivedPong(std::string payload);
  void receivedClose(std::uint16_t code);

 private:
  bool submit(Op op);

  const ServerRequest handshake_;
  mutable std::mutex mu_;
  std::function<void(Op)> submit_;  // empty once closed
  bool tls_ = false;
  std::vector<std::string> messages_, pings_, pongs_;
  std::optional<std::uint16_t> closeReceived_;
};

class HTTPTestServer {
 public:
  using Handler = std::function<ServerReply(const ServerRequest&)>;

  struct Options {
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(15);
    int threads = 1;
    // Serve https with this context instead of plain http.
    std::shared_ptr<boost::asio::ssl::context> tls{};
    std::string host = "127.0.0.1";  // an address or a name
    std::uint16_t port = 0;          // 0: any free port
  };

  // Serves at once, unless the address cannot be listened on (see listenFailure).
  HTTPTestServer(Handler handler, Options options);
  ~HTTPTestServer();  // stops serving and joins the threads
  HTTPTestServer(const HTTPTestServer&) = delete;
  HTTPTestServer& operator=(const HTTPTestServer&) = delete;

  // Why the server does not serve, when it could not listen: the failure and its text.
  const std::optional<std::pair<Listener::Failure, std::string>>& listenFailure() const {
    return listenFailure_;
  }
  // The executor of the server's threads, for timers that should run with it.
  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }
  // Stops serving and joins the threads; the io_context and whatever waits on it stay until the
  // server is destroyed.
  void stop();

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
  std::optional<std::pair<Listener::Failure, std::string>> listenFailure_;
  std::vector<std::thread> threads_;
};

}  // namespace sim
