// The simulator's fake PBX as the peer of the end-to-end runs: its REST interface and event
// WebSocket, answering every originated channel as soon as the originate reply is out (the channel
// then enters the Stasis application), so each posted call goes on to "bridged".
//
//   pbx_fake                  prints "port N", then serves until killed
//   pbx_fake events-first     the same, but the events of each answer are written on the event
//                             socket before the originate's reply, as a PBX may do
//   pbx_fake repeat-starts    the same, but every StasisStart is sent twice in a row, as a
//                             relay that delivers at least once may
//   pbx_fake flood N          also, once the service's event socket is open, prints "socket",
//                             waits 2 s, prints "flooding", sends N ChannelStateChange events
//                             to the application and prints "sent N"
//
// PBX_LATENCY_MS in the environment: each REST request is answered that many milliseconds after
// it came (the event socket is not delayed).
//
// SIGUSR1 prints "stats requests R connections C": the REST requests served so far and the
// connections they came on (the event socket's not counted).
//
// Credentials: asterisk / asterisk; application "dial".
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "sim/fake_pbx.hpp"

namespace {
volatile std::sig_atomic_t statsWanted = 0;
}

int main(int argc, char** argv) {
  std::signal(SIGUSR1, [](int) { statsWanted = 1; });
  sim::FakePbx::Options options;
  options.answerOriginated = std::chrono::milliseconds(0);
  options.record = false;  // a long run keeps no request history
  options.eventsFirst = argc > 1 && std::string(argv[1]) == "events-first";
  options.repeatStasisStart = argc > 1 && std::string(argv[1]) == "repeat-starts";
  if (const char* latency = std::getenv("PBX_LATENCY_MS"))
    options.latency = std::chrono::milliseconds(std::atol(latency));
  sim::FakePbx pbx(options);
  std::mutex statsMu;
  std::uint64_t requests = 0;
  std::unordered_set<std::uint64_t> connections;
  sim::FakePbx::Hooks hooks;
  hooks.served = [&](const sim::ServerRequest& req, const sim::ServerReply&) {
    if (req.webSocketUpgrade) return;
    std::lock_guard lock(statsMu);
    ++requests;
    connections.insert(req.connection);
  };
  pbx.setHooks(std::move(hooks));
  const auto printStats = [&] {
    if (!statsWanted) return;
    statsWanted = 0;
    std::lock_guard lock(statsMu);
    std::printf("stats requests %llu connections %zu\n", static_cast<unsigned long long>(requests),
                connections.size());
    std::fflush(stdout);
  };
  std::printf("port %u\n", pbx.port());
  std::fflush(stdout);

  if (argc > 2 && std::string(argv[1]) == "flood") {
    const long count = std::atol(argv[2]);
    while (pbx.openEventSockets() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::printf("socket\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("flooding\n");
    std::fflush(stdout);
    const std::string event =
        R"({"type":"ChannelStateChange","timestamp":"2024-05-20T13:15:27.131+0000",)"
        R"("channel":{"id":"1716200000.42","name":"PJSIP/1001-0000002a","state":"Ringing",)"
        R"("protocol_id":"","caller":{"name":"AI Agent","number":"900"},)"
        R"("connected":{"name":"","number":""},"accountcode":"",)"
        R"("dialplan":{"context":"default","exten":"s","priority":1,"app_name":"AppDial2",)"
        R"j("app_data":"(Outgoing Line)"},"creationtime":"2024-05-20T13:15:26.628+0000",)j"
        R"("language":"en"},"asterisk_id":"42:01:0a:12:32:12","application":"dial"})";
    long sent = 0;
    for (long i = 0; i < count; ++i) sent += pbx.sendEvent("dial", event) ? 1 : 0;
    std::printf("sent %ld\n", sent);
    std::fflush(stdout);
  }
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    printStats();
  }
}
