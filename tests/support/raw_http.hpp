#pragma once
// A blocking HTTP/1.1 client over a raw loopback socket, for tests that must control every byte.
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace testenv {

struct RawResponse {
  unsigned status = 0;
  std::string head;                                 // status line and header lines as received
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

class RawClient {
 public:
  explicit RawClient(uint16_t port);
  void send(std::string_view bytes);
  // Reads the next response; for the answer to a HEAD request pass headOnly.
  RawResponse read(bool headOnly = false);
  // Whether the server closed the connection (reads until end of stream or error).
  bool closedByPeer();
  // Everything that arrives until the connection ends; ec tells how it ended (eof for a close,
  // another error for a reset or the read time-out).
  std::string readToEnd(boost::system::error_code& ec);

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket sock_;
  std::string buf_;
};

// The bytes of one HTTP/1.1 request: the request line, "Host: <host>", the header lines given
// (each ended by CRLF), a Content-Length line when there is a body, the blank line and the body.
std::string httpRequest(std::string_view method, std::string_view target,
                        std::string_view headers = {},
                        std::optional<std::string_view> body = std::nullopt,
                        std::string_view host = "x");

// Sends one request on a fresh connection and reads its response.
RawResponse roundTrip(uint16_t port, std::string_view request, bool headOnly = false);
// As roundTrip, tried again every 10 ms while the port does not take connections yet, at most
// attempts times; the last failure is thrown.
RawResponse roundTripWhenOpen(uint16_t port, std::string_view request, int attempts = 500);

}  // namespace testenv
