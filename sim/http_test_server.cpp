/*
 * Runs an HTTP server on its own threads and keeps the program's end of its WebSockets. The
 * constructor opens the listener, spawns the accept loop and starts the threads; an accepted
 * connection becomes a coroutine on its own strand, passed to the TLS or plain serving routine
 * with references to the server's handler and options. A WebSocketPeer links that connection to
 * callers on other threads: sends go through the function that attach installs until detach clears
 * it, and what arrives is stored under the same mutex for the accessors to copy out.
 */
#include "sim/http_test_server.hpp"

#include <strings.h>

#include "sim/test_server_session.hpp"

namespace sim {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace detail {

// The lengths must match first, since strncasecmp gets only one of them: otherwise "Host" would
// equal "Hostname".
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

void runAfterReply(const asio::any_io_executor& ex, std::function<void()> fn,
                   std::chrono::milliseconds delay) {
  if (!fn) return;
  asio::co_spawn(
      ex,
      [fn = std::move(fn), delay]() -> asio::awaitable<void> {
        if (delay.count() > 0) {
          asio::steady_timer timer(co_await asio::this_coro::executor, delay);
          co_await timer.async_wait(kUseTuple);
        }
        fn();
      },
      asio::detached);
}

asio::awaitable<void> waitForRelease(
    const std::function<void(std::function<void()> ready)>& beforeReply) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&beforeReply](auto handler) {
        using Handler = decltype(handler);
        // std::function needs a copyable callable, but the coroutine's handler can only be moved,
        // so copies of ready share it through this pointer.
        auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
        beforeReply([held] {
          // Emptying the optional makes a repeated call do nothing. Posting resumes the coroutine
          // on its own executor, not inside whichever thread called ready.
          if (auto h = std::exchange(*held, std::nullopt)) asio::post(std::move(*h));
        });
      },
      asio::use_awaitable);
}

}  // namespace detail

namespace {

using detail::kUseTuple;
using detail::sameName;

asio::awaitable<void> session(tcp::socket socket, std::uint64_t id,
                              const HTTPTestServer::Handler& handler,
                              const HTTPTestServer::Options& options,
                              std::atomic<std::size_t>& open) {
  if (options.tls)
    co_await detail::serveTLS(std::move(socket), id, handler, options);
  else
    co_await detail::servePlain(std::move(socket), id, handler, options);
  --open;
}

}  // namespace

bool WebSocketPeer::isOpen() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(submit_);
}

// The lock is held while submit_ runs, so ops from several threads enter in one order and detach
// cannot clear the function midway. submit_ must therefore not call back into this peer: the mutex
// is not recursive.
bool WebSocketPeer::submit(Op op) {
  std::lock_guard lock(mu_);
  const bool stalls = op.kind == OpKind::CloseAndStall || op.kind == OpKind::RawAndStall;
  if (!submit_ || (stalls && tls_)) return false;
  submit_(std::move(op));
  return true;
}

bool WebSocketPeer::sendText(std::string payload) {
  return submit({OpKind::Text, {std::move(payload)}});
}

bool WebSocketPeer::sendBinary(std::string payload) {
  return submit({OpKind::Binary, {std::move(payload)}});
}

bool WebSocketPeer::sendFragmented(std::vector<std::string> parts, bool binary) {
  // An empty list becomes one empty part, so an empty message is still submitted.
  if (parts.empty()) parts.emplace_back();
  return submit({OpKind::Fragments, std::move(parts), 1000, binary});
}

bool WebSocketPeer::sendPing(std::string payload) {
  return submit({OpKind::Ping, {std::move(payload)}});
}

bool WebSocketPeer::sendClose(std::uint16_t code) {
  return submit({OpKind::Close, {}, code});
}

bool WebSocketPeer::sendRawAndStall(std::string bytes) {
  return submit({OpKind::RawAndStall, {std::move(bytes)}});
}

bool WebSocketPeer::sendCloseAndStall(std::uint16_t code) {
  return submit({OpKind::CloseAndStall, {}, code});
}

bool WebSocketPeer::sendRaw(std::string bytes) {
  return submit({OpKind::Raw, {std::move(bytes)}});
}

void WebSocketPeer::drop() {
  submit({OpKind::Drop, {}});
}

void WebSocketPeer::flush(std::function<void()> done) {
  Op op{OpKind::Flush, {}};
  // Copied, not moved: done is needed again below when submit refuses the op.
  op.done = done;
  if (!submit(std::move(op))) done();
}

std::vector<std::string> WebSocketPeer::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::vector<std::string> WebSocketPeer::pings() const {
  std::lock_guard lock(mu_);
  return pings_;
}

std::vector<std::string> WebSocketPeer::pongs() const {
  std::lock_guard lock(mu_);
  return pongs_;
}

std::optional<std::uint16_t> WebSocketPeer::closeReceived() const {
  std::lock_guard lock(mu_);
  return closeReceived_;
}

void WebSocketPeer::attach(std::function<void(Op)> submit, bool tls) {
  std::lock_guard lock(mu_);
  submit_ = std::move(submit);
  tls_ = tls;
}

void WebSocketPeer::detach() {
  std::lock_guard lock(mu_);
  submit_ = nullptr;
}

void WebSocketPeer::received(std::string message) {
  std::lock_guard lock(mu_);
  messages_.push_back(std::move(message));
}

void WebSocketPeer::receivedPing(std::string payload) {
  std::lock_guard lock(mu_);
  pings_.push_back(std::move(payload));
}

void WebSocketPeer::receivedPong(std::string payload) {
  std::lock_guard lock(mu_);
  pongs_.push_back(std::move(payload));
}

void WebSocketPeer::receivedClose(std::uint16_t code) {
  std::lock_guard lock(mu_);
  closeReceived_ = code;
}

std::optional<std::string> ServerRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (sameName(n, name)) return v;
  return std::nullopt;
}

std::string_view ServerRequest::path() const {
  std::string_view t = target;
  if (auto scheme = t.find("://"); scheme != std::string_view::npos && !t.starts_with('/')) {
    auto slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  return t.substr(0, t.find('?'));
}

std::string_view ServerRequest::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

HTTPTestServer::HTTPTestServer(Handler handler, Options options)
    : handler_(std::move(handler)), options_(options) {
  Listener listener = openListener(ioc_.get_executor(), options_.host, options_.port);
  if (!listener.acceptor) {
    // After a failure no thread starts and port() stays 0.
    listenFailure_.emplace(listener.failure, std::move(listener.error));
    return;
  }
  port_ = listener.acceptor->local_endpoint().port();
  asio::co_spawn(
      ioc_,
      [this, acceptor = std::move(*listener.acceptor)]() mutable -> asio::awaitable<void> {
        for (;;) {
          // A strand per socket keeps one connection's handlers from running concurrently when
          // there are several threads.
          auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc_), kUseTuple);
          if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            continue;
          }
          ++open_;
          auto ex = socket.get_executor();
          asio::co_spawn(ex, session(std::move(socket), ++accepted_, handler_, options_, open_),
                         asio::detached);
        }
      },
      asio::detached);
  // Started after the accept loop is spawned, because run() returns at once when the io_context
  // has no work. A count of 0 or less still gives one thread.
  for (int i = 0; i < std::max(1, options_.threads); ++i)
    threads_.emplace_back([this] { ioc_.run(); });
}

HTTPTestServer::~HTTPTestServer() {
  stop();
}

// Can be called again, as the destructor does: joined threads are skipped. Not for the server's
// own threads, since a thread cannot join itself.
void HTTPTestServer::stop() {
  ioc_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

}  // namespace sim
