// A stand-in PBX for load runs: the five REST requests of the service under /ari, answered at
// once on 127.0.0.1 with replies shaped like the real PBX's, on one thread, keeping connections
// alive and closing one that waits 15 s for a request, as the PBX does. It keeps no state but two
// counters, so a million calls cost it nothing in memory.
//
//   pbx_responder [port]     prints "port N" on its first line, then serves until killed
//
// GET /stats (outside /ari) answers "requests R connections C" so a run can tell how many
// requests reached the PBX and over how many connections.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A kept-alive connection that waits this long for a request is closed.
constexpr auto kIdleTimeout = std::chrono::seconds(15);

std::uint64_t requests = 0;
std::uint64_t connections = 0;
std::uint64_t channelSeq = 0;
std::uint64_t bridgeSeq = 0;
const long startSecond = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());

std::string reply(std::string_view status, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out.append(status).append("\r\nServer: Asterisk\r\nContent-Length: ");
  out.append(std::to_string(body.size()));
  if (!body.empty()) out.append("\r\nContent-Type: application/json");
  out.append("\r\n\r\n").append(body);
  return out;
}

// The value of the query parameter name in target, as sent; empty when absent.
std::string_view queryValue(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  for (std::string_view rest = target.substr(q + 1); !rest.empty();) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return {};
}

// A channel as the PBX describes it in the reply to an originate: the channelId given (the
// service's ids need no decoding), else an id of the PBX's form.
std::string channelReply(std::string_view target) {
  char body[800];
  unsigned long long seq = ++channelSeq;
  char id[200];
  const std::string_view given = queryValue(target, "channelId").substr(0, 149);
  if (given.empty())
    std::snprintf(id, sizeof id, "%ld.%llu", startSecond, seq);
  else
    std::snprintf(id, sizeof id, "%.*s", static_cast<int>(given.size()), given.data());
  int n = std::snprintf(
      body, sizeof body,
      R"({"id":"%s","name":"PJSIP/1001-%08llx","state":"Down","protocol_id":"",)"
      R"("caller":{"name":"AI Agent","number":"900"},"connected":{"name":"","number":""},)"
      R"("accountcode":"","dialplan":{"context":"default","exten":"s","priority":1,)"
      R"j("app_name":"AppDial2","app_data":"(Outgoing Line)"},)j"
      R"("creationtime":"2024-05-20T13:15:26.628+0000","language":"en"})",
      id, seq);
  return reply("200 OK", std::string_view(body, static_cast<size_t>(n)));
}

std::string bridgeReply() {
  char body[512];
  unsigned long long seq = ++bridgeSeq;
  int n = std::snprintf(
      body, sizeof body,
      R"({"id":"bench-bridge-%08llx","technology":"simple_bridge","bridge_type":"mixing",)"
      R"("bridge_class":"stasis","creator":"Stasis","name":"","channels":[],)"
      R"("creationtime":"2024-05-20T13:15:26.628+0000","video_mode":"talker"})",
      seq);
  return reply("200 OK", std::string_view(body, static_cast<size_t>(n)));
}

std::string answer(std::string_view method, std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/stats")
    return reply("200 OK", "requests " + std::to_string(requests) + " connections " +
                               std::to_string(connections));
  ++requests;
  if (method == "POST" && path == "/ari/channels") return channelReply(target);
  if (method == "POST" && path == "/ari/bridges") return bridgeReply();
  if (method == "POST" && path.ends_with("/addChannel")) return reply("204 No Content", "");
  if (method == "DELETE") return reply("204 No Content", "");
  return reply("404 Not Found", R"({"message":"Resource not found"})");
}

size_t contentLength(std::string_view head) {
  for (size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2)) {
    std::string_view line = head.substr(at + 2);
    constexpr std::string_view name = "content-length:";
    if (line.size() > name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0)
      return std::strtoul(line.data() + name.size(), nullptr, 10);
  }
  return 0;
}

asio::awaitable<void> session(tcp::socket sock) {
  ++connections;
  sock.set_option(tcp::no_delay(true));
  std::string buf;
  std::string out;
  char chunk[16384];
  asio::steady_timer idle(sock.get_executor());
  for (;;) {
    // Answer every whole request in the buffer (a client may pipeline), then read more.
    out.clear();
    for (;;) {
      size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) break;
      std::string_view head(buf.data(), end);
      size_t total = end + 4 + contentLength(head);
      if (buf.size() < total) break;
      size_t sp1 = head.find(' ');
      size_t sp2 = head.find(' ', sp1 + 1);
      out += answer(head.substr(0, sp1), head.substr(sp1 + 1, sp2 - sp1 - 1));
      buf.erase(0, total);
    }
    if (!out.empty()) {
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(out), kTuple);
      if (wec) co_return;
    }
    idle.expires_after(kIdleTimeout);
    idle.async_wait([&sock](boost::system::error_code ec) {
      if (!ec) sock.close();
    });
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk), kTuple);
    idle.cancel();
    if (ec) co_return;
    buf.append(chunk, n);
  }
}

asio::awaitable<void> serve(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(kTuple);
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), session(std::move(sock)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 0);
  asio::io_context ioc(1);
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::printf("port %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(ioc, serve(acceptor), asio::detached);
  ioc.run();
}
