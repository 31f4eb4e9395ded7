/*
 * Turns proxy settings into a per-request choice and opens TCP connections that follow it. The
 * ProxyConfig constructor parses the two proxy URLs and the exception list once; select then picks
 * a URL by scheme and drops it when bypassed finds the host exempt. dial takes that choice: it
 * connects to the peer itself, or connects to the proxy and has openTunnel ask for the peer. The
 * deadline that connectTcp sets on the stream stays in force for the tunnel exchange, so
 * connecting has to come first. Failures travel back as error values with a text that names the
 * step.
 */
#include "net/proxy.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdlib>
#include <memory>

#include "common/text.hpp"
#include "net/basic_auth.hpp"

namespace net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Completions arrive as a tuple that starts with the error code, so a failed connect, read or
// write is handled as a value; use_awaitable alone would throw.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Folds ASCII letters only, so the result does not depend on the locale and other bytes pass
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view stripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// Accepts 1 to 65535 with nothing before or after the digits: "80x", "+80", "0" and "65536" all
// give none. Zero has to be refused because NoProxyEntry uses port 0 for any port.
std::optional<std::uint16_t> parsePort(std::string_view s) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v == 0 || v > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::optional<asio::ip::address> parseAddress(std::string_view s) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return a;
}

// host:port with brackets around an IPv6 address.
std::string hostPort(std::string_view host, std::uint16_t port) {
  // A colon can only come from an IPv6 address here, so the host must arrive without brackets:
  // "::1" and 443 give "[::1]:443".
  if (host.find(':') != std::string_view::npos) return cat('[', host, "]:", port);
  return cat(host, ':', port);
}

// The proxy named by one variable. The texts of errors name the variable, never its value,
// which may hold credentials.
Result<std::optional<Proxy>> parseProxy(std::string_view name, std::string_view text) {
  using R = Result<std::optional<Proxy>>;
  text = trim(text);
  if (text.empty()) return R{};
  std::string withScheme;
  if (text.find("://") == std::string_view::npos) {
    withScheme = cat("http://", text);
    text = withScheme;
  }
  auto u = boost::urls::parse_uri(text);
  if (!u) return R::fail(cat("invalid proxy URL in ", name, ": ", u.error().message()));
  if (lower(u->scheme()) != "http")
    return R::fail(cat("unsupported proxy scheme \"", u->scheme(), "\" in ", name));
  Proxy p;
  p.host = std::string(stripBrackets(u->encoded_host_address()));
  // A name is replaced by its decoded, lower-case form; an address keeps the text taken above.
  if (u->host_type() == boost::urls::host_type::name) p.host = lower(u->host());
  if (p.host.empty()) return R::fail(cat("invalid proxy URL in ", name, ": no host"));
  p.port = 80;
  if (u->has_port() && !u->port().empty()) {
    auto port = parsePort(u->port());
    if (!port) return R::fail(cat("invalid proxy URL in ", name, ": bad port"));
    p.port = *port;
  }
  if (u->has_userinfo()) p.authorization = basicAuthorization(u->user(), u->password());
  return R{std::move(p), std::nullopt};
}

std::string envFirst(const char* upper, const char* lowerName) {
  for (const char* n : {upper, lowerName})
    if (const char* v = std::getenv(n); v && *v) return v;
  return {};
}

bool inNetwork(const asio::ip::address& a, const asio::ip::network_v4& n) {
  return a.is_v4() && (a.to_v4().to_uint() & n.netmask().to_uint()) == n.network().to_uint();
}

// Compares byte by byte while prefix bits remain. For a /20 the masks are 0xFF, 0xFF and 0xF0, and
// the loop then ends with bits at 0. A /0 compares nothing and matches every IPv6 address.
bool inNetwork(const asio::ip::address& a, const asio::ip::network_v6& n) {
  if (!a.is_v6()) return false;
  auto x = a.to_v6().to_bytes(), y = n.network().to_bytes();
  unsigned bits = n.prefix_length();
  for (unsigned i = 0; i < 16 && bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
    unsigned mask = bits >= 8 ? 0xFF : (0xFF << (8 - bits)) & 0xFF;
    if ((x[i] & mask) != (y[i] & mask)) return false;
  }
  return true;
}

}  // namespace

std::string Proxy::address() const {
  return hostPort(host, port);
}

// An unusable proxy URL is stored as an error for select to hand out, while a NO_PROXY entry that
// cannot be read is skipped and the rest still count.
ProxyConfig::ProxyConfig(std::string_view httpProxy, std::string_view httpsProxy,
                         std::string_view noProxy)
    : http_(parseProxy("HTTP_PROXY", httpProxy)), https_(parseProxy("HTTPS_PROXY", httpsProxy)) {
  while (!noProxy.empty()) {
    auto comma = noProxy.find(',');
    std::string_view entry = trim(noProxy.substr(0, comma));
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      noProxyAll_ = true;
      continue;
    }
    NoProxyEntry e;
    // Ranges are tried before ports are looked for, since an IPv6 range has colons of its own. A
    // range therefore applies to any port.
    if (entry.find('/') != std::string_view::npos) {
      boost::system::error_code ec;
      auto n4 = asio::ip::make_network_v4(std::string(entry), ec);
      if (!ec) {
        e.match = n4;
      } else {
        auto n6 = asio::ip::make_network_v6(std::string(stripBrackets(entry)), ec);
        if (ec) continue;
        e.match = n6;
      }
      noProxy_.push_back(std::move(e));
      continue;
    }
    // A port after the host: "[v6]:port", or "name:port" and "v4:port" (one colon only).
    std::string_view host = entry;
    if (entry.front() == '[') {
      auto close = entry.find(']');
      if (close == std::string_view::npos) continue;
      host = entry.substr(1, close - 1);
      if (close + 1 < entry.size()) {
        if (entry[close + 1] != ':') continue;
        auto port = parsePort(entry.substr(close + 2));
        if (!port) continue;
        e.port = *port;
      }
    } else if (auto colon = entry.find(':');
               colon != std::string_view::npos && entry.find(':', colon + 1) == entry.npos) {
      auto port = parsePort(entry.substr(colon + 1));
      if (!port) continue;
      e.port = *port;
      host = entry.substr(0, colon);
    }
    if (auto a = parseAddress(host)) {
      e.match = *a;
    } else {
      // "*.example.com", ".example.com" and "example.com" all end up as "example.com", which
      // matches the domain itself as well as its subdomains.
      if (host.starts_with("*.")) host.remove_prefix(1);
      while (host.starts_with('.')) host.remove_prefix(1);
      if (host.empty()) continue;
      e.match = lower(host);
    }
    noProxy_.push_back(std::move(e));
  }
}

ProxyConfig ProxyConfig::fromEnvironment() {
  return ProxyConfig(envFirst("HTTP_PROXY", "http_proxy"), envFirst("HTTPS_PROXY", "https_proxy"),
                     envFirst("NO_PROXY", "no_proxy"));
}

bool ProxyConfig::bypassed(std::string_view rawHost, std::uint16_t port) const {
  std::string host = lower(stripBrackets(rawHost));
  auto addr = parseAddress(host);
  // Loopback is tested ahead of the list, so it is exempt whatever NO_PROXY says.
  if (host == "localhost" || (addr && addr->is_loopback())) return true;
  if (noProxyAll_) return true;
  for (const auto& e : noProxy_) {
    if (e.port != 0 && e.port != port) continue;
    bool hit = std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, std::string>) {
            // The suffix must start at a label boundary. For the entry "example.com",
            // "api.example.com" has a dot at index 15 - 11 - 1 = 3 and matches; "notexample.com"
            // has a "t" at index 2 and does not. Addresses are kept out, so a name entry cannot
            // match the tail of one.
            return !addr && (host == m || (host.size() > m.size() && host.ends_with(m) &&
                                           host[host.size() - m.size() - 1] == '.'));
          } else if constexpr (std::is_same_v<M, asio::ip::address>) {
            return addr && *addr == m;
          } else {
            return addr && inNetwork(*addr, m);
          }
        },
        e.match);
    if (hit) return true;
  }
  return false;
}

Result<std::optional<Proxy>> ProxyConfig::select(std::string_view scheme, std::string_view host,
                                                 std::uint16_t port) const {
  const auto& candidate = (scheme == "https" || scheme == "wss") ? https_ : http_;
  if (!candidate.err && !candidate.value) return {};
  // Comes before the candidate is returned, so a bad proxy URL does not fail requests to exempt
  // hosts.
  if (bypassed(host, port)) return {};
  return candidate;
}

asio::awaitable<Error> connectTcp(beast::tcp_stream& stream, std::string_view host,
                                  std::uint16_t port, Deadline deadline) {
  // Set once for the whole call: time spent on resolving is taken from what is left for
  // connecting.
  stream.expires_at(deadline);
  if (auto addr = parseAddress(stripBrackets(host))) {
    auto [ec] = co_await stream.async_connect(tcp::endpoint(*addr, port), kAsTuple);
    if (ec) co_return cat("connect to ", hostPort(stripBrackets(host), port), ": ", ec.message());
    co_return std::nullopt;
  }

  // A name resolution cannot be interrupted once it runs, so the coroutine waits on a timer that
  // the resolution cancels when it ends; a late result is dropped with the shared state.
  struct Resolution {
    explicit Resolution(const asio::any_io_executor& ex) : resolver(ex), timer(ex) {}
    tcp::resolver resolver;
    asio::steady_timer timer;
    bool done = false;
    boost::system::error_code ec;
    tcp::resolver::results_type results;
  };
  auto ex = co_await asio::this_coro::executor;
  auto r = std::make_shared<Resolution>(ex);
  r->timer.expires_at(deadline);
  // The handler owns a reference to the shared state, so the resolver and the results outlive a
  // coroutine that has already given up. Binding it to ex keeps it on the coroutine's strand,
  // where done, ec and results need no lock.
  r->resolver.async_resolve(
      std::string(host), std::to_string(port),
      asio::bind_executor(ex, [r](boost::system::error_code ec, tcp::resolver::results_type res) {
        r->done = true;
        r->ec = ec;
        r->results = std::move(res);
        r->timer.cancel();
      }));
  // The outcome of the wait is ignored, as done tells a finished resolution from a timeout. The
  // handler cannot run before this wait is registered, because both share the strand; a cancel
  // that came earlier would wake nobody, and the wait would last until the deadline.
  co_await r->timer.async_wait(kAsTuple);
  if (!r->done) co_return cat("resolve ", host, ": timed out");
  if (r->ec) co_return cat("resolve ", host, ": ", r->ec.message());
  // Tries the resolved endpoints in turn until one accepts, all under the expiry set at the top.
  auto [ec, ep] = co_await stream.async_connect(r->results, kAsTuple);
  if (ec) co_return cat("connect to ", hostPort(host, port), ": ", ec.message());
  co_return std::nullopt;
}

asio::awaitable<Error> openTunnel(beast::tcp_stream& stream, const Proxy& proxy,
                                  std::string_view host, std::uint16_t port) {
  const std::string target = hostPort(stripBrackets(host), port);
  http::request<http::empty_body> req{http::verb::connect, target, 11};
  req.set(http::field::host, target);
  if (!proxy.authorization.empty()) req.set(http::field::proxy_authorization, proxy.authorization);
  auto [wec, wn] = co_await http::async_write(stream, req, kAsTuple);
  if (wec) co_return cat("proxy ", proxy.address(), ": ", wec.message());

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a successful reply to CONNECT has no body: the tunnel follows
  auto [rec, rn] = co_await http::async_read_header(stream, buffer, parser, kAsTuple);
  if (rec) co_return cat("proxy ", proxy.address(), ": ", rec.message());
  const auto& res = parser.get();
  if (res.result_int() / 100 != 2)
    co_return cat("proxy ", proxy.address(), " refused the tunnel to ", target, ": ",
                  res.result_int(), ' ', res.reason());
  // The read may take in more than the header. Those bytes would be lost with this local buffer,
  // and the caller would start in mid-stream, so the tunnel is given up.
  if (buffer.size() != 0)
    co_return cat("proxy ", proxy.address(), ": unexpected data after the tunnel reply");
  co_return std::nullopt;
}

asio::awaitable<Error> dial(beast::tcp_stream& stream, std::string_view host, std::uint16_t port,
                            const std::optional<Proxy>& proxy, Deadline deadline) {
  // With a proxy, only the proxy's own name is resolved here; the peer's name goes to it as text
  // in the CONNECT request.
  if (!proxy) co_return co_await connectTcp(stream, host, port, deadline);
  if (auto err = co_await connectTcp(stream, proxy->host, proxy->port, deadline)) co_return err;
  co_return co_await openTunnel(stream, *proxy, host, port);
}

}  // namespace net
