// The HTTP server's connection code under arbitrary bytes: any number of pipelined requests, read
// in pieces of a chosen size, with the server's limits or small ones. The connection always ends;
// the handler only ever gets requests within the limits; and what the server wrote is a sequence
// of whole HTTP/1.1 responses, one for each request the handler answered, then at most one
// refusal, with nothing after a response that closes the connection.
//
// Input: byte 0 the most bytes one read takes (255: no limit, else 1 + the byte); byte 1 the
// limits (high half the head's, low half the body's; 15 the server's own, else small ones); the
// rest is what the client sends before it ends the connection.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <vector>

#include "api/http_session.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at http_request_fuzz.cpp:%d\n", line);
  std::abort();
}

bool tokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Checks each request it gets and answers with its body, so that answers differ in length and
// those to HEAD requests go without the body that their Content-Length announces.
struct EchoHandler {
  api::Limits limits;
  std::vector<bool> heads;  // for each request answered, whether its method was HEAD

  asio::awaitable<void> ServeHTTP(api::Response& w, const api::Request& r) {
    check(r.body.size() <= limits.body);
    check(!r.method.empty() && r.method.size() <= limits.head);
    for (char c : r.method) check(tokenChar(c));
    check(r.path.size() <= limits.head && r.authorization.size() <= limits.head);
    check(r.path.empty() || r.path == "*" || r.path.front() == '/');
    heads.push_back(r.method == "HEAD");
    w.status = r.body.empty() ? 200 : 202;
    w.contentType = "application/octet-stream";
    w.body.assign(r.body);
    co_return;
  }
};

size_t headLimit(uint8_t b) {
  return b == 15 ? api::kMaxHeadBytes : 16 + 32 * b;
}
size_t bodyLimit(uint8_t b) {
  return b == 15 ? api::kMaxBodyBytes : 4 * b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t readSize = data[0] == 255 ? SIZE_MAX : 1 + data[0];
  EchoHandler handler;
  handler.limits = {headLimit(data[1] >> 4), bodyLimit(data[1] & 15)};
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  // One event loop for all runs: making one costs more than most runs.
  static asio::io_context ioc;
  ioc.restart();
  beast::test::stream server(ioc), client(ioc);
  server.connect(client);
  server.read_size(readSize);
  client.write_some(asio::buffer(input.data(), input.size()));
  client.close();

  bool finished = false;
  auto session = [&]() -> asio::awaitable<void> {
    co_await api::serveConnection(server, handler, handler.limits);
    server.close();
  };
  asio::co_spawn(ioc, session(), [&](std::exception_ptr e) {
    check(!e);
    finished = true;
  });
  ioc.run();
  check(finished);

  std::string_view out = client.str();
  size_t answered = 0;
  bool refused = false, closed = false;
  while (!out.empty()) {
    check(!closed);
    http::response_parser<http::string_body> p;
    p.eager(true);
    p.body_limit(SIZE_MAX);
    // The answers to HEAD requests, in the order of the requests, carry no body.
    p.skip(answered < handler.heads.size() && handler.heads[answered]);
    boost::system::error_code ec;
    out.remove_prefix(p.put(asio::buffer(out.data(), out.size()), ec));
    if (ec == http::error::need_more) ec = {};
    // The server's own refusals have no length: their body ends where the connection does.
    if (!ec && !p.is_done() && out.empty()) p.put_eof(ec);
    check(!ec && p.is_done());
    const auto& res = p.get();
    check(res.version() == 11);
    const unsigned status = res.result_int();
    if (status == 100) continue;  // the permission to send a body; its answer follows
    if (answered < handler.heads.size()) {
      // The handler's answers say their length, also when their body is left out.
      check(p.content_length().has_value());
      ++answered;
    } else {
      // A request that never reached the handler, answered by the server, which then closes.
      check(!refused && !p.keep_alive());
      check(status == 400 || status == 413 || status == 431 || status == 501);
      refused = true;
    }
    closed = !p.keep_alive();
  }
  check(answered == handler.heads.size());
  return 0;
}
