/*
 * Writes requests byte for byte and reads the answers over a blocking socket. RawClient keeps in
 * buf_ what a read took in beyond its response, and the later reads and closedByPeer() look there
 * before the socket. The roundTrip functions use a fresh client for each request, so nothing
 * carries over between them.
 */
#include "support/raw_http.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace testenv {

namespace asio = boost::asio;
namespace http = boost::beast::http;

std::string httpRequest(std::string_view method, std::string_view target, std::string_view headers,
                        std::optional<std::string_view> body, std::string_view host) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ").append(host);
  out.append("\r\n").append(headers);
  // An empty body still gets "Content-Length: 0"; only an absent one leaves the line out.
  if (body) out.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
  out.append("\r\n");
  if (body) out.append(*body);
  return out;
}

RawClient::RawClient(uint16_t port) : sock_(ioc_) {
  sock_.connect({asio::ip::make_address("127.0.0.1"), port});
  // A test must fail, not hang, when an answer never comes.
  timeval tv{10, 0};
  ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void RawClient::send(std::string_view bytes) {
  asio::write(sock_, asio::buffer(bytes));
}

RawResponse RawClient::read(bool headOnly) {
  boost::beast::flat_buffer fb;
  // Bytes left over from an earlier read belong to the next response.
  if (!buf_.empty()) {
    auto prev = fb.prepare(buf_.size());
    std::memcpy(prev.data(), buf_.data(), buf_.size());
    fb.commit(buf_.size());
  }
  http::response_parser<http::string_body> p;
  p.body_limit(64u << 20);
  // The answer to a HEAD may announce a Content-Length with no body behind it; without the skip
  // the read would wait for those bytes.
  p.skip(headOnly);
  http::read(sock_, fb, p);
  auto data = fb.data();
  buf_.assign(static_cast<const char*>(data.data()), data.size());

  RawResponse r;
  auto& msg = p.get();
  r.status = msg.result_int();
  for (const auto& f : msg) {
    std::string name(f.name_string());
    // tolower is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers.emplace(name, std::string(f.value()));
    r.head += std::string(f.name_string()) + ": " + std::string(f.value()) + "\r\n";
  }
  r.body = msg.body();
  return r;
}

// Blocks until a byte or an error comes. Any error counts as closed, a reset as well as an end of
// stream, and a byte that does arrive is consumed.
bool RawClient::closedByPeer() {
  char c;
  boost::system::error_code ec;
  while (!ec) {
    if (!buf_.empty()) return false;
    sock_.read_some(asio::buffer(&c, 1), ec);
    if (!ec) return false;
  }
  return true;
}

std::string RawClient::readToEnd(boost::system::error_code& ec) {
  std::string out = std::move(buf_);
  buf_.clear();
  char chunk[4096];
  ec.clear();
  while (!ec) {
    // Asio's blocking read waits on past the socket's receive time-out, so the wait is bounded
    // here.
    pollfd pfd{sock_.native_handle(), POLLIN, 0};
    // The 5 seconds bound each wait for more data, not the whole call, so a peer that keeps
    // sending can hold it longer.
    if (::poll(&pfd, 1, 5'000) == 0) {
      ec = asio::error::timed_out;
      break;
    }
    size_t n = sock_.read_some(asio::buffer(chunk), ec);
    out.append(chunk, n);
  }
  return out;
}

RawResponse roundTrip(uint16_t port, std::string_view request, bool headOnly) {
  RawClient c(port);
  c.send(request);
  return c.read(headOnly);
}

// Any exception leads to another try, also one from reading the response, so the request may reach
// the server more than once. With attempts at 3 there are two pauses, and the third failure is
// thrown.
RawResponse roundTripWhenOpen(uint16_t port, std::string_view request, int attempts) {
  for (int i = 1;; ++i) {
    try {
      return roundTrip(port, request);
    } catch (const std::exception&) {
      if (i >= attempts) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace testenv
