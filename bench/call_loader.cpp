// Fills the service's registry: posts COUNT calls over CONNS kept-alive connections and checks
// that each is answered 202. Given the stand-in PBX's port, it stays at most WINDOW calls ahead
// of the originates that the PBX has received, so the service's flows never queue for longer
// than its PBX time-out. The last flows may still run when it returns (bench/lib.sh waits for
// their log lines).
//
//   call_loader API_PORT TOKEN COUNT [CONNS [PBX_PORT [WINDOW]]]
//
// Prints "posted COUNT in S s (R/s)" on success; exits 1 on any other answer.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: call_loader API_PORT TOKEN COUNT [CONNS [PBX_PORT [WINDOW]]]\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const std::string token = argv[2];
  const long count = std::atol(argv[3]);
  const int conns = argc > 4 ? std::atoi(argv[4]) : 16;
  const auto pbxPort = static_cast<unsigned short>(argc > 5 ? std::atoi(argv[5]) : 0);
  const long window = argc > 6 ? std::atol(argv[6]) : 2000;

  const std::string body = R"({"extension":"1001","agent":"sales","auto_answer":true})";
  const std::string request =
      "POST /call HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + token +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;

  asio::io_context ioc(1);
  long next = 0, failed = 0;

  // The PBX's count of requests, read over one connection of its own.
  tcp::socket stats(ioc);
  std::string statsBuf;
  long pbxBase = 0, pbxSeen = 0;
  bool asking = false;
  auto pbxCount = [&]() -> asio::awaitable<long> {
    Reply r = co_await roundTrip(stats, statsBuf, "GET /stats HTTP/1.1\r\nHost: pbx\r\n\r\n");
    co_return std::atol(r.body.c_str() + std::strlen("requests "));
  };
  auto pace = [&]() -> asio::awaitable<void> {
    asio::steady_timer pause(ioc);
    while (pbxPort && next - (pbxSeen - pbxBase) >= window) {
      if (!asking) {
        asking = true;
        pbxSeen = co_await pbxCount();
        asking = false;
        if (next - (pbxSeen - pbxBase) < window) break;
      }
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(kTuple);
    }
  };

  auto worker = [&]() -> asio::awaitable<void> {
    tcp::socket sock(ioc);
    auto [cec] = co_await sock.async_connect(loopback(port), kTuple);
    if (cec) {
      ++failed;
      co_return;
    }
    std::string buf;
    while (next < count) {
      co_await pace();
      if (next >= count) break;
      ++next;
      Reply r = co_await roundTrip(sock, buf, request);
      if (r.status != 202) {
        ++failed;
        co_return;
      }
    }
  };
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        if (pbxPort) {
          auto [ec] = co_await stats.async_connect(loopback(pbxPort), kTuple);
          if (ec) {
            std::fprintf(stderr, "call_loader: no PBX on port %u\n", pbxPort);
            std::exit(1);
          }
          pbxBase = pbxSeen = co_await pbxCount();
        }
        for (int i = 0; i < conns; ++i) asio::co_spawn(ioc, worker(), asio::detached);
      },
      asio::detached);
  ioc.run();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) {
    std::fprintf(stderr, "call_loader: %ld requests not answered 202\n", failed);
    return 1;
  }
  std::printf("posted %ld in %.2f s (%.0f/s)\n", count, secs, count / secs);
}
