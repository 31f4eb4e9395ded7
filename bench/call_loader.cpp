// Fills the service's registry: posts COUNT calls over CONNS kept-alive connections, checks
// that each is answered 202, and, given the stand-in PBX's port, waits until the PBX has seen
// every originate, so each call's flow has reached the PBX when it returns.
//
//   call_loader API_PORT TOKEN COUNT [CONNS] [PBX_PORT]
//
// Prints "posted COUNT in S s (R/s)" on success; exits 1 on any other answer.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Reply {
  unsigned status = 0;
  std::string body;
};

// Sends one request and reads its reply (status line, Content-Length, body).
asio::awaitable<Reply> roundTrip(tcp::socket& sock, std::string& buf, const std::string& req) {
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(req), kTuple);
  if (wec) co_return Reply{};
  auto [ec, end] =
      co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n", kTuple);
  if (ec) co_return Reply{};
  Reply r;
  r.status = static_cast<unsigned>(std::atoi(buf.c_str() + 9));
  size_t length = 0;
  if (const char* cl = strcasestr(buf.c_str(), "\r\ncontent-length:"); cl && cl < buf.c_str() + end)
    length = std::strtoul(cl + 17, nullptr, 10);
  if (buf.size() < end + length) {
    auto [rec, rn] = co_await asio::async_read(
        sock, asio::dynamic_buffer(buf), asio::transfer_exactly(end + length - buf.size()), kTuple);
    if (rec) co_return Reply{};
  }
  r.body = buf.substr(end, length);
  buf.erase(0, end + length);
  co_return r;
}

tcp::endpoint loopback(unsigned short port) {
  return {asio::ip::make_address("127.0.0.1"), port};
}

// The stand-in PBX's count of requests received.
std::uint64_t pbxRequests(unsigned short port) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(loopback(port));
  std::string buf;
  Reply r;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        r = co_await roundTrip(sock, buf, "GET /stats HTTP/1.1\r\nHost: pbx\r\n\r\n");
      },
      asio::detached);
  ioc.run();
  return std::strtoull(r.body.c_str() + std::strlen("requests "), nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: call_loader API_PORT TOKEN COUNT [CONNS] [PBX_PORT]\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const std::string token = argv[2];
  const long count = std::atol(argv[3]);
  const int conns = argc > 4 ? std::atoi(argv[4]) : 16;
  const auto pbxPort = static_cast<unsigned short>(argc > 5 ? std::atoi(argv[5]) : 0);
  const std::uint64_t pbxBefore = pbxPort ? pbxRequests(pbxPort) : 0;

  const std::string body = R"({"extension":"1001","agent":"sales","auto_answer":true})";
  const std::string request =
      "POST /call HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + token +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;

  asio::io_context ioc(1);
  long next = 0, failed = 0;
  auto worker = [&]() -> asio::awaitable<void> {
    tcp::socket sock(ioc);
    auto [cec] = co_await sock.async_connect(loopback(port), kTuple);
    if (cec) {
      ++failed;
      co_return;
    }
    std::string buf;
    while (next < count) {
      ++next;
      Reply r = co_await roundTrip(sock, buf, request);
      if (r.status != 202) {
        ++failed;
        co_return;
      }
    }
  };
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < conns; ++i) asio::co_spawn(ioc, worker(), asio::detached);
  ioc.run();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) {
    std::fprintf(stderr, "call_loader: %ld requests not answered 202\n", failed);
    return 1;
  }
  if (pbxPort) {
    // Each call's originate reaches the PBX shortly after its 202.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pbxRequests(pbxPort) < pbxBefore + static_cast<std::uint64_t>(count)) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "call_loader: the PBX did not see every originate\n");
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::printf("posted %ld in %.2f s (%.0f/s)\n", count, secs, count / secs);
}
