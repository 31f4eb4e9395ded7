#pragma once
// One connection of the control API's HTTP server: its requests read one after another, each
// answered by the handler, or by the server itself when it cannot be read. A template over the
// stream and the handler, so that the fuzz target drives this very code over an in-memory stream.
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "api/http_message.hpp"
#include "api/http_server.hpp"

namespace api {

// The largest request head and body that a connection reads.
struct Limits {
  size_t head = kMaxHeadBytes;
  size_t body = kMaxBodyBytes;
};

namespace detail {

// The completion token of a connection's operations: the error as a value, in a coroutine on
// Executor.
template <class Executor>
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable_t<Executor>{});
// The executor of the coroutines that handler's ServeHTTP returns, which the connection's own
// coroutines share so that they can await it.
template <class Handler>
using HandlerExecutor = typename decltype(std::declval<Handler&>().ServeHTTP(
    std::declval<Response&>(), std::declval<const Request&>()))::executor_type;
// The most response body memory that a connection keeps between requests: enough for a part of
// a long call list (64 KiB and the record that ends it), whose memory is then reused.
inline constexpr size_t kKeptBodyBytes = 80 * 1024;

// Parses one request and keeps only what the API reads of it, so no header line is stored that
// nobody looks at (and a single header line may be as long as the whole head limit allows).
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  using ec_t = boost::system::error_code;

  boost::beast::http::verb verb = boost::beast::http::verb::unknown;
  std::string method, target, authorization, body, idempotencyKey;
  int idempotencyKeys = 0;
  int version = 11;
  int hosts = 0;
  bool expectContinue = false;
  bool hasAuthorization = false;
  // The Transfer-Encoding lines that were read (the value of the first), and whether a
  // Content-Length line was.
  int transferEncodings = 0;
  std::string transferEncoding;
  bool hasContentLength = false;

  // The status (400 or 501) with which a request is refused because of how its body is framed,
  // or 0; ec is the result of reading the head. Only a Transfer-Encoding of exactly one "chunked"
  // line without a Content-Length is read: every other coding or combination could frame the body
  // otherwise than a proxy in front does, and its bytes would then be taken for the next request.
  unsigned framingRefusal(const ec_t& ec) const;

 private:
  void on_request_impl(boost::beast::http::verb v, boost::beast::string_view m,
                       boost::beast::string_view t, int ver, ec_t&) override;
  void on_response_impl(int, boost::beast::string_view, int, ec_t&) override;
  void on_field_impl(boost::beast::http::field f, boost::beast::string_view,
                     boost::beast::string_view value, ec_t&) override;
  void on_header_impl(ec_t&) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, ec_t&) override;
  size_t on_body_impl(boost::beast::string_view b, ec_t&) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, ec_t&) override;
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view b, ec_t&) override;
  void on_finish_impl(ec_t&) override;
};

// The whole answer to a request that never reached the handler; the connection is then closed.
std::string failureReply(unsigned status);
// The head of a response into h; the body is sent after it without being copied.
void responseHead(std::string& h, const Response& w, bool keepAlive, bool http10);
// A request that the parser refused (as opposed to a connection that ended).
bool malformed(const boost::system::error_code& ec);

}  // namespace detail

namespace detail {

// What reading one request came to: a request read whole (its path decoded), a refusal to send
// before the connection is closed, or the end of the connection with nothing more to send.
struct ReadOutcome {
  enum Kind { request, refused, closed } kind;
  unsigned status = 0;  // of a refusal
  std::string path;     // of a request

  static ReadOutcome refusal(unsigned status) { return {refused, status, {}}; }
  static ReadOutcome end() { return {closed, 0, {}}; }
};

// Reads one request into parser, answering a client that waits for permission to send the body.
template <class Executor, class Stream>
boost::asio::awaitable<ReadOutcome, Executor> readRequest(Stream& stream,
                                                          boost::beast::flat_buffer& buf,
                                                          RequestParser& parser, Limits limits) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  parser.header_limit(limits.head);
  parser.body_limit(limits.body);
  auto [ec, n] = co_await http::async_read_header(stream, buf, parser, kTuple<Executor>);
  // Checked before any of the body is read or a client is told to send it.
  if (unsigned status = parser.framingRefusal(ec)) co_return ReadOutcome::refusal(status);
  // A body over the limit is refused below, once the head was read whole.
  if (ec == http::error::header_limit) co_return ReadOutcome::refusal(431);
  if (ec != http::error::body_limit && malformed(ec)) co_return ReadOutcome::refusal(400);
  if (ec && ec != http::error::body_limit) co_return ReadOutcome::end();

  if (!ec && !parser.is_done()) {
    if (parser.version >= 11 && parser.expectContinue) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] =
          co_await asio::async_write(stream, asio::buffer(kContinue), kTuple<Executor>);
      if (wec) co_return ReadOutcome::end();
    }
    std::tie(ec, n) = co_await http::async_read(stream, buf, parser, kTuple<Executor>);
  }
  if (ec == http::error::body_limit) co_return ReadOutcome::refusal(413);
  if (malformed(ec)) co_return ReadOutcome::refusal(400);
  if (ec) co_return ReadOutcome::end();

  auto path = requestPath(parser.target);
  const bool badHost = parser.hosts > 1 || (parser.version >= 11 && parser.hosts == 0);
  if (path.err || badHost) co_return ReadOutcome::refusal(400);
  co_return ReadOutcome{ReadOutcome::request, 0, std::move(path.value)};
}

// Writes what the stream takes at once and returns how many bytes that was. A socket set to
// non-blocking mode takes a small answer whole in the one system call that an asynchronous write
// makes too, and the answer then goes without the write's round through the event loop; what it
// does not take is for the caller to write as usual. Other streams take nothing here.
template <class Stream, class Buffers>
std::size_t writeAtOnce(Stream& stream, const Buffers& bufs, boost::system::error_code& ec) {
  if constexpr (requires { stream.non_blocking(); }) {
    if (stream.non_blocking()) {
      const std::size_t n = stream.write_some(bufs, ec);
      if (ec == boost::asio::error::would_block) ec = {};
      return n;
    }
  }
  return 0;
}

// The line that opens a chunk of n bytes: its length in hexadecimal and CRLF.
class ChunkLine {
 public:
  explicit ChunkLine(std::size_t n);
  std::string_view text() const { return {buf_, len_}; }

 private:
  char buf_[24];
  std::size_t len_;
};

// Holds back a TCP socket's segments that are not full while set (TCP_CORK), so that a body
// written in several parts goes out in segments as large as the connection takes rather than
// with a short one at the end of each part; clearing it sends what is held. Does nothing on a
// stream that is no TCP socket underneath.
template <class Stream>
void cork(Stream& stream, bool on) {
  auto& lowest = boost::beast::get_lowest_layer(stream);
  using Lowest = std::remove_cvref_t<decltype(lowest)>;
  if constexpr (std::is_same_v<Lowest, typename boost::asio::ip::tcp::socket::rebind_executor<
                                           typename Lowest::executor_type>::other>) {
    using Cork = boost::asio::detail::socket_option::boolean<IPPROTO_TCP, TCP_CORK>;
    boost::system::error_code ignored;
    lowest.set_option(Cork(on), ignored);
  }
}

// Writes the head and the body that w's source makes, a part at a time, the first with the head,
// each as one chunk when chunked, the last chunk with the last part; a part left empty is
// skipped, as an empty chunk would end the body.
template <class Executor, class Stream>
boost::asio::awaitable<boost::system::error_code, Executor> writeParts(Stream& stream,
                                                                       std::string_view head,
                                                                       Response& w, bool chunked) {
  namespace asio = boost::asio;
  static constexpr std::string_view kCRLF = "\r\n", kLastChunk = "0\r\n\r\n";
  std::string_view pending = head;
  bool ended = !chunked;  // whether the last chunk has gone, when there is one
  bool corked = false;
  while (w.source->next(w.body)) {
    const bool last = w.source->done();
    if (!last && !corked) {
      cork(stream, true);
      corked = true;
    }
    if (w.body.empty() && !last) continue;
    boost::system::error_code ec;
    if (chunked) {
      const ChunkLine line(w.body.size());
      const bool empty = w.body.empty();
      std::array<asio::const_buffer, 5> bufs{
          asio::buffer(pending), asio::buffer(empty ? std::string_view() : line.text()),
          asio::buffer(w.body), asio::buffer(empty ? std::string_view() : kCRLF),
          asio::buffer(last ? kLastChunk : std::string_view())};
      std::tie(ec, std::ignore) = co_await asio::async_write(stream, bufs, kTuple<Executor>);
      ended = last;
    } else {
      std::array<asio::const_buffer, 2> bufs{asio::buffer(pending), asio::buffer(w.body)};
      std::tie(ec, std::ignore) = co_await asio::async_write(stream, bufs, kTuple<Executor>);
    }
    if (ec) co_return ec;
    pending = {};
    if (last) break;
  }
  if (corked) cork(stream, false);
  if (pending.empty() && ended) co_return boost::system::error_code();
  std::array<asio::const_buffer, 2> bufs{asio::buffer(pending),
                                         asio::buffer(ended ? std::string_view() : kLastChunk)};
  auto [ec, n] = co_await asio::async_write(stream, bufs, kTuple<Executor>);
  co_return ec;
}

}  // namespace detail

// Serves the requests that arrive on stream until the peer ends the connection, a request cannot
// be read or answered, or a response closes the connection. handler.ServeHTTP(Response&, const
// Request&) answers each request that was read whole. The caller closes the stream afterwards.
template <class Stream, class Handler>
boost::asio::awaitable<void, detail::HandlerExecutor<Handler>> serveConnection(
    Stream& stream, Handler& handler, Limits limits = {}, Activity* activity = nullptr) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  using Executor = detail::HandlerExecutor<Handler>;
  using detail::ReadOutcome;
  constexpr auto kTuple = detail::kTuple<Executor>;

  boost::beast::flat_buffer buf;
  // The response and its head are kept from one request to the next, so that a connection's
  // small answers reuse their memory.
  Response w;
  std::string head;
  for (;;) {
    detail::RequestParser parser;
    ReadOutcome read = co_await detail::readRequest<Executor>(stream, buf, parser, limits);
    if (read.kind == ReadOutcome::closed) break;
    if (read.kind == ReadOutcome::refused) {
      // A body over the limit is answered as the API's errors are; the other refusals are plain
      // text, since no request was read to answer.
      std::string text;
      if (read.status == 413) {
        writeError(w, 413, R"({"error":"request body too large"})");
        detail::responseHead(text, w, false, false);
        text += w.body;
      } else {
        text = detail::failureReply(read.status);
      }
      co_await asio::async_write(stream, asio::buffer(text), kTuple);
      break;
    }

    std::string_view query = parser.target;
    const std::size_t mark = query.find('?');
    query = mark == std::string_view::npos ? std::string_view() : query.substr(mark + 1);
    Request r{parser.method,         read.path, parser.authorization,
              parser.body,           query,     parser.idempotencyKey,
              parser.idempotencyKeys};
    w.status = 200;
    w.contentType = {};
    w.nosniff = false;
    w.headers.clear();
    w.body.clear();
    w.source.reset();
    if (activity) ++activity->busy;
    co_await handler.ServeHTTP(w, r);

    const bool http10 = parser.version < 11;
    // A body whose length is not known beforehand goes in chunks, or to an HTTP/1.0 client until
    // the connection closes.
    const bool unsized = !w.bodySize();
    const bool keepAlive =
        parser.keep_alive() && !(activity && activity->stopping) && !(unsized && http10);
    detail::responseHead(head, w, keepAlive, http10);
    const bool withBody = parser.verb != http::verb::head;
    boost::system::error_code wec;
    if (w.source && withBody) {
      wec = co_await detail::writeParts<Executor>(stream, head, w, unsized && !http10);
    } else {
      std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(w.body)};
      const auto out = withBody ? std::span(bufs) : std::span(bufs).first(1);
      boost::beast::buffers_suffix<std::span<asio::const_buffer>> rest(out);
      rest.consume(detail::writeAtOnce(stream, out, wec));
      if (!wec && asio::buffer_size(rest) != 0)
        std::tie(wec, std::ignore) = co_await asio::async_write(stream, rest, kTuple);
    }
    w.source.reset();
    if (activity) --activity->busy;
    if (wec || !keepAlive) break;
    // A large body (a long call list) is not kept for the connection's next answers.
    if (w.body.capacity() > detail::kKeptBodyBytes) w.body = std::string();
  }
}

}  // namespace api
