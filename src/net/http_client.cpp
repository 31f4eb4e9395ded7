#include "net/http_client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <deque>
#include <optional>
#include <type_traits>

#include "common/spawn.hpp"
#include "common/text.hpp"

namespace net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// An HTTP method is a token.
bool isToken(std::string_view s) {
  constexpr std::string_view kPunct = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kPunct.find(c) != std::string_view::npos;
  });
}

}  // namespace

// One connection to an origin: plain TCP or TLS over TCP, and the bytes read but not yet parsed.
struct HTTPClient::Connection {
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  std::chrono::steady_clock::time_point idleSince{};  // when it last went back to the pool

  beast::tcp_stream& tcp() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  // Whether a kept-alive connection still looks usable: the peer has neither closed it nor sent
  // anything while it sat idle. A close that this misses is caught by sending once more.
  bool idleAndOpen() {
    char byte;
    auto n = ::recv(tcp().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

// A request waiting for a connection of a full pool. A releaser hands it an idle connection,
// or the right to open one (conn empty), and wakes it by cancelling its timer.
struct HTTPClient::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool granted = false;
  std::unique_ptr<Connection> conn;
};

// The connections of one origin.
struct HTTPClient::Pool {
  // The least recently used first. Requests take the one that has waited longest, so under a
  // steady load every connection is used often and none reaches the server's idle limit: a
  // pool that served the most recent one first would let its deeper connections sit until the
  // server closed them, and open them again at the next rise of the load.
  std::deque<std::unique_ptr<Connection>> idle;
  std::size_t open = 0;  // idle, in use, or being opened; at most maxConns_
  std::deque<std::shared_ptr<Waiter>> waiters;
};

// Where a request goes.
struct HTTPClient::Target {
  bool tls = false;
  std::string host;  // a name or an address (IPv6 without brackets)
  std::uint16_t port = 0;
  std::optional<Proxy> proxy;
};

// A request as it goes on the wire, head and body in one text, made once: written with one
// call, and again as it stands when a kept-alive connection turns out to be closed.
struct HTTPClient::Request {
  std::string wire;
  bool head = false;  // a HEAD request, whose reply has no body
  Pool* pool = nullptr;
};

// A connection for one request: an open one (reused), or none with the right to open one.
struct HTTPClient::Lease {
  std::unique_ptr<Connection> conn;
  bool reused = false;
};

namespace {

// What one request on one connection came to.
struct Exchange {
  Error err;
  bool replyStarted = false;  // some byte of the reply arrived
  bool keepAlive = false;     // the connection can serve another request
  HTTPResponse response;
};

// Writes what a plain connection's socket takes at once, and returns how many bytes that was: a
// request nearly always goes whole in the one system call that an asynchronous write makes too,
// without the write's round through the event loop (and the arming and cancelling of the
// stream's timer). A TLS stream takes nothing here.
template <class Stream>
std::size_t writeAtOnce(Stream& stream, std::string_view wire, boost::system::error_code& ec) {
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    auto& sock = stream.socket();
    if (sock.non_blocking()) {
      const std::size_t n = sock.write_some(asio::buffer(wire), ec);
      if (ec == asio::error::would_block) ec = {};
      return n;
    }
  }
  return 0;
}

template <class Stream>
asio::awaitable<void> exchangeOn(Stream& stream, beast::flat_buffer& buffer, std::string_view wire,
                                 bool head, Exchange& x) {
  boost::system::error_code wec;
  const std::size_t sent = writeAtOnce(stream, wire, wec);
  if (!wec && sent < wire.size())
    std::tie(wec, std::ignore) =
        co_await asio::async_write(stream, asio::buffer(wire.substr(sent)), kUseTuple);
  if (wec) {
    x.err = wec == beast::error::timeout ? "timed out" : cat("write: ", wec.message());
    co_return;
  }
  http::response_parser<http::string_body> parser;
  if (head) parser.skip(true);
  // The head and the body in one read, as they mostly arrive together.
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUseTuple);
  // The head's failures: those before it was read whole, and a Content-Length over the body
  // limit, which the parser refuses as the head ends.
  if (ec &&
      (!parser.is_header_done() || (ec == http::error::body_limit && parser.content_length()))) {
    x.replyStarted = parser.got_some() || buffer.size() > 0;
    x.err = ec == beast::error::timeout ? "timed out" : cat("read: ", ec.message());
    co_return;
  }
  x.replyStarted = true;
  // A failed body read is no error of the request: what arrived is the body.
  x.keepAlive = !ec && parser.is_done() && parser.get().keep_alive() && buffer.size() == 0;
  x.response.status = parser.get().result_int();
  x.response.retryAfter = parser.get()[http::field::retry_after];
  x.response.body = std::move(parser.get().body());
}

}  // namespace

HTTPClient::HTTPClient(asio::any_io_executor ex, std::chrono::steady_clock::duration timeout,
                       Options options)
    : ex_(std::move(ex)),
      timeout_(timeout),
      maxConns_(options.maxConnsPerOrigin == 0 ? 1 : options.maxConnsPerOrigin),
      proxies_(options.proxies ? std::move(*options.proxies) : ProxyConfig::fromEnvironment()),
      extraCaPem_(std::move(options.extraCaPem)) {}

asio::ssl::context& HTTPClient::tlsContext() {
  std::call_once(tlsOnce_, [this] {
    auto& tls = tls_.emplace(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    // Without a usable trust store every handshake fails verification, which the request
    // reports.
    tls.set_default_verify_paths(ec);
    if (!extraCaPem_.empty()) tls.add_certificate_authority(asio::buffer(extraCaPem_), ec);
    tls.set_verify_mode(asio::ssl::verify_peer);
  });
  return *tls_;
}

HTTPClient::~HTTPClient() = default;

HTTPClient::Pool& HTTPClient::poolFor(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& p = pools_[key];
  if (!p) p = std::make_unique<Pool>();
  return *p;
}

Error HTTPClient::prepare(std::string_view method, boost::urls::url_view url,
                          const HTTPHeaders& headers, std::string body, Target& target,
                          Request& req) {
  const auto scheme = url.scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https)
    return cat("unsupported protocol scheme \"", url.scheme(), '"');
  target.tls = scheme == boost::urls::scheme::https;
  target.host = url.host_address();
  if (target.host.empty()) return "no host in URL";
  target.port = target.tls ? 443 : 80;
  if (url.has_port() && !url.port().empty()) {
    const std::string_view port = url.port();
    unsigned n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || end != port.data() + port.size() || n == 0 || n > 65535)
      return cat("invalid port \"", port, '"');
    target.port = static_cast<std::uint16_t>(n);
  }
  auto proxy = proxies_.select(target.tls ? "https" : "http", target.host, target.port);
  if (proxy.err) return proxy.err;
  target.proxy = std::move(proxy.value);

  // A line break in a header would end it early and start another, of the caller's making.
  // (One look at each byte: find_first_of would search the two for each byte.)
  const auto breaks = [](std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n'; });
  };
  for (const auto& [name, value] : headers)
    if (name.empty() || breaks(name) || breaks(value) || name.find(':') != name.npos)
      return cat("invalid header field \"", name, '"');
  req.head = method == "HEAD";
  std::string& w = req.wire;
  const std::string_view path = url.encoded_path();
  w.reserve(256 + body.size());
  w.append(method).push_back(' ');
  // Plain http through a proxy names the whole URL; a tunnel or a direct connection the path.
  if (target.proxy && !target.tls) w.append("http://").append(url.encoded_host_and_port());
  w.append(path.empty() ? std::string_view("/") : path);
  if (url.has_query()) w.append(1, '?').append(url.encoded_query());
  w.append(" HTTP/1.1\r\nHost: ").append(url.encoded_host_and_port()).append("\r\n");
  // Of two headers of the same name, the later one counts; Host and Content-Length are the
  // client's own.
  for (auto h = headers.begin(); h != headers.end(); ++h) {
    const auto same = [&](const auto& later) { return beast::iequals(later.first, h->first); };
    if (std::any_of(h + 1, headers.end(), same) || beast::iequals(h->first, "Host") ||
        beast::iequals(h->first, "Content-Length"))
      continue;
    w.append(h->first).append(": ").append(h->second).append("\r\n");
  }
  if (target.proxy && !target.tls && !target.proxy->authorization.empty())
    w.append("Proxy-Authorization: ").append(target.proxy->authorization).append("\r\n");
  // The length of a body, and an empty one's for the methods that usually carry one.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "OPTIONS")
    w.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  w.append("\r\n").append(body);

  std::string key = cat(target.tls ? "https://" : "http://", target.host, ':', target.port);
  if (target.proxy)
    key.append(1, ' ')
        .append(target.proxy->address())
        .append(1, ' ')
        .append(target.proxy->authorization);
  req.pool = &poolFor(key);
  return std::nullopt;
}

asio::awaitable<Result<HTTPResponse>> HTTPClient::send(std::string_view method,
                                                       boost::urls::url_view url,
                                                       const HTTPHeaders& headers,
                                                       std::string body) {
  // Errors name the method and the URL without its user information and query.
  const auto failed = [&](std::string_view err) {
    return Result<HTTPResponse>::fail(cat(method, ' ', url.scheme(), "://",
                                          url.encoded_host_and_port(), url.encoded_path(), ": ",
                                          err));
  };
  Target target;
  Request req;
  if (!isToken(method)) co_return Result<HTTPResponse>::fail(cat("invalid method \"", method, '"'));
  if (auto err = prepare(method, url, headers, std::move(body), target, req))
    co_return failed(*err);
  // Each request runs on a strand: its I/O, the stream's timer and its wait for a connection
  // then never run at once on two threads. A caller that runs on a strand has the request run on
  // it as it stands; for any other a strand is made.
  Result<HTTPResponse> res;
  if (onStrand(co_await asio::this_coro::executor))
    res = co_await run(target, req);
  else
    res = co_await asio::co_spawn(newStrand(ex_), run(target, req), asio::use_awaitable);
  if (res.err) co_return failed(*res.err);
  co_return res;
}

asio::awaitable<Result<HTTPResponse>> HTTPClient::run(Target& target, Request& req) {
  using R = Result<HTTPResponse>;
  const Deadline deadline = std::chrono::steady_clock::now() + timeout_;
  Pool& pool = *req.pool;
  auto lease = co_await acquire(pool, deadline);
  if (lease.err) co_return R::fail(*lease.err);
  std::unique_ptr<Connection> conn = std::move(lease.value.conn);
  bool reused = lease.value.reused;
  bool sentAgain = false;
  for (;;) {
    if (!conn) {
      auto opened = co_await open(target, deadline);
      if (opened.err) {
        release(pool, nullptr);
        co_return R::fail(*opened.err);
      }
      conn = std::move(opened.value);
    }
    // A request that would go out with under a tenth of its budget left is not sent: its reply
    // could hardly come in time, and the PBX would act on a request the caller has given up on
    // (a phone would ring for a call already failed).
    if (deadline - std::chrono::steady_clock::now() < timeout_ / 10) {
      release(pool, std::move(conn));
      co_return R::fail(
          cat("timed out after ", durationText(timeout_), " waiting for a connection"));
    }
    conn->tcp().expires_at(deadline);
    Exchange x;
    if (conn->tls)
      co_await exchangeOn(*conn->tls, conn->buffer, req.wire, req.head, x);
    else
      co_await exchangeOn(*conn->plain, conn->buffer, req.wire, req.head, x);
    conn->tcp().expires_never();
    const bool late = std::chrono::steady_clock::now() >= deadline;
    if (x.err) {
      // A kept-alive connection that the server closed before it answered: send once more on a
      // new connection, keeping this connection's place in the pool.
      if (reused && !x.replyStarted && !late && !sentAgain) {
        conn.reset();
        reused = false;
        sentAgain = true;
        continue;
      }
      conn.reset();
      release(pool, nullptr);
      if (late) co_return R::fail(cat("timed out after ", durationText(timeout_)));
      co_return R::fail(std::move(*x.err));
    }
    // The stream's timer may have fired just as the reply completed; such a connection is
    // not handed on while its timer's handler may still be pending.
    if (!x.keepAlive || late) conn.reset();
    release(pool, std::move(conn));
    co_return R{std::move(x.response), std::nullopt};
  }
}

asio::awaitable<Result<HTTPClient::Lease>> HTTPClient::acquire(Pool& pool, Deadline deadline) {
  std::unique_ptr<Connection> conn;
  std::shared_ptr<Waiter> waiter;
  std::vector<std::unique_ptr<Connection>> stale;  // closed once the lock is released
  {
    std::lock_guard lock(mu_);
    // Connections idle for longer than kMaxIdle are closed rather than sent on: the server may
    // be closing them at that very moment. With the least recently used taken first, only a
    // load too light to keep them all busy gets here, and the pool shrinks to what it needs,
    // all of its stale connections at once.
    const auto now = std::chrono::steady_clock::now();
    while (!pool.idle.empty() && now - pool.idle.front()->idleSince > kMaxIdle) {
      stale.push_back(std::move(pool.idle.front()));
      pool.idle.pop_front();
      --pool.open;
    }
    if (!pool.idle.empty()) {
      conn = std::move(pool.idle.front());
      pool.idle.pop_front();
    } else if (pool.open < maxConns_) {
      ++pool.open;
      co_return Result<Lease>{};
    } else {
      waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
      waiter->timer.expires_at(deadline);
      pool.waiters.push_back(waiter);
    }
  }
  if (waiter) {
    // Woken by a releaser (timer cancelled) or by the deadline.
    co_await waiter->timer.async_wait(kUseTuple);
    std::lock_guard lock(mu_);
    if (!waiter->granted) {
      std::erase(pool.waiters, waiter);
      co_return Result<Lease>::fail(
          cat("timed out after ", durationText(timeout_), " waiting for a connection"));
    }
    conn = std::move(waiter->conn);
  }
  // A connection that died while idle gives its place to a new one.
  if (conn && !conn->idleAndOpen()) conn.reset();
  const bool reused = conn != nullptr;
  co_return Result<Lease>{Lease{std::move(conn), reused}, std::nullopt};
}

void HTTPClient::release(Pool& pool, std::unique_ptr<Connection> conn) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    if (!pool.waiters.empty()) {
      waiter = std::move(pool.waiters.front());
      pool.waiters.pop_front();
      waiter->granted = true;
      waiter->conn = std::move(conn);
    } else if (conn) {
      conn->idleSince = std::chrono::steady_clock::now();
      pool.idle.push_back(std::move(conn));
    } else {
      --pool.open;
    }
  }
  if (waiter) asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
}

asio::awaitable<Result<std::unique_ptr<HTTPClient::Connection>>> HTTPClient::open(
    const Target& target, Deadline deadline) {
  using R = Result<std::unique_ptr<Connection>>;
  beast::tcp_stream tcp(ex_);
  Error err;
  if (target.proxy && !target.tls)
    err = co_await connectTcp(tcp, target.proxy->host, target.proxy->port, deadline);
  else
    err = co_await dial(tcp, target.host, target.port, target.proxy, deadline);
  if (err) {
    if (std::chrono::steady_clock::now() >= deadline)
      co_return R::fail(cat("timed out after ", durationText(timeout_), " (", *err, ')'));
    co_return R::fail(std::move(*err));
  }
  auto conn = std::make_unique<Connection>();
  if (!target.tls) {
    // Requests are written at once where the socket takes them whole (see writeAtOnce); a socket
    // that cannot be set so has them written asynchronously.
    boost::system::error_code nbec;
    tcp.socket().non_blocking(true, nbec);
    conn->plain.emplace(std::move(tcp));
    co_return R{std::move(conn), std::nullopt};
  }
  auto& tls = conn->tls.emplace(std::move(tcp), tlsContext());
  boost::system::error_code ec;
  asio::ip::make_address(target.host, ec);
  if (ec) {
    // Server name indication, for names only.
    if (!SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str()))
      co_return R::fail("TLS: cannot set the server name");
  }
  tls.set_verify_mode(asio::ssl::verify_peer);
  tls.set_verify_callback(asio::ssl::host_name_verification(target.host));
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kUseTuple);
  if (hec) {
    if (hec == beast::error::timeout)
      co_return R::fail(cat("timed out after ", durationText(timeout_), " in the TLS handshake"));
    co_return R::fail(cat("TLS handshake: ", hec.message()));
  }
  co_return R{std::move(conn), std::nullopt};
}

}  // namespace net
