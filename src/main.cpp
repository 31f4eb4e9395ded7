// Start-up: answer --help and --version, read the configuration, build the long-lived objects,
// read back the stored records, start the event stream and serve the control API until its
// server fails.
#include <sched.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api_server.hpp"
#include "api/http_server.hpp"
#include "api/tls.hpp"
#include "calls/call_admission.hpp"
#include "calls/call_manager.hpp"
#include "calls/call_registry.hpp"
#include "calls/retention.hpp"
#include "cli/command_line.hpp"
#include "cli/reload.hpp"
#include "cli/shutdown.hpp"
#include "cli/systemd_notify.hpp"
#include "cli/version.hpp"
#include "common/log.hpp"
#include "common/open_files.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "net/http_client.hpp"
#include "notify/notifier.hpp"
#include "pbx/ari.hpp"
#include "pbx/event_stream.hpp"
#include "store/call_store.hpp"

namespace {

// The CPUs this process may run on: one event-loop thread each.
unsigned usableCPUs() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = cli::handleArguments(argc, argv, cli::versionText())) return *status;
  // Before anything opens a socket.
  raiseOpenFilesLimit();
  const Config cfg = loadConfig();

  const unsigned threads = usableCPUs();
  boost::asio::io_context ioc(static_cast<int>(threads));
  // The lines of one turn of the loop go out in one write.
  batchLogLines([ex = ioc.get_executor()](void (*flush)()) { boost::asio::post(ex, flush); });
#ifndef CB_SANITIZED
  flushLogOnCrash();
#endif
  auto httpCl = std::make_shared<net::HTTPClient>(ioc.get_executor());
  // The status callbacks, when a URL is set: a listener to every change of a record, with an
  // HTTP client of its own.
  auto made = notify::makeNotifier(ioc.get_executor(), cfg);
  if (made.err) logFatal(*made.err);
  const std::unique_ptr<notify::Notifier> callbacks = std::move(made.value);
  CallRegistry registry;
  CallManager cm(cfg, registry, std::make_shared<pbx::ARIClient>(cfg, httpCl), ioc.get_executor());
  // In front of the flow: when a posted call may start, and the calls that wait meanwhile.
  CallAdmission admission(cfg, cm, ioc.get_executor());
  registry.addListener(&admission);
  if (callbacks) registry.addListener(callbacks.get());

  // The records of earlier runs, before the event stream or the API can touch the registry.
  std::unique_ptr<store::CallStore> callStore;
  if (!cfg.StateDB.empty()) {
    auto opened = store::openWithRecords(cfg.StateDB);
    if (opened.err) logFatal(*opened.err);
    callStore = std::move(opened.value.store);
    const std::size_t n = opened.value.records.size(),
                      undelivered = opened.value.undelivered.size();
    registry.addListener(callStore.get());
    // The callbacks not yet delivered go out again ahead of what the restored calls add.
    if (callbacks) {
      callbacks->keepIn(callStore.get());
      callbacks->resume(std::move(opened.value.undelivered));
    }
    cm.restore(std::move(opened.value.records));
    admission.restore();
    callStore->start();
    logLine(cat("[store] ", n, " records read from ", cfg.StateDB));
    if (undelivered != 0)
      logLine(cat("[store] ", undelivered, " status callbacks not yet delivered ",
                  callbacks ? "go out again" : "are kept until CALLBACK_URL is set"));
  }
  if (cfg.callRetention.count() > 0)
    spawnDetached(ioc.get_executor(), runRetention(registry, cfg.callRetention), "[retention]");

  // The event stream runs until the service stops, on a strand of its own, so its events are
  // read and handed over one after another in arrival order.
  pbx::StreamStop streamStop;
  std::atomic<bool> streamEnded{false};
  boost::asio::co_spawn(boost::asio::make_strand(ioc),
                        pbx::runARIWebSocket(cm, cfg, {}, &streamStop),
                        [&streamEnded](std::exception_ptr e) {
                          logStrayException("[ws] event stream", e);
                          streamEnded = true;
                        });

  APIServer api(cfg, cm, admission);
  api::HTTPServer server(ioc, api);
  if (!cfg.APITLSCert.empty()) {
    auto tls = api::loadServerTLS(cfg.APITLSCert, cfg.APITLSKey);
    if (tls.err) logFatal(*tls.err);
    server.setTLS(std::move(tls.value));
    logLine(cat("[api] TLS 1.2 or later, with the certificate read from ", cfg.APITLSCert));
  }
  cli::reloadOnHangup(ioc, [&server, &cfg] {
    if (cfg.APITLSCert.empty())
      logLine("[main] SIGHUP: nothing to read again");
    else
      api::reloadServerTLS(server, cfg.APITLSCert, cfg.APITLSKey);
  });
  const std::string addr = api::listenAddress(cfg.APIAddress, cfg.APIPort);
  // Written before listening, as the service has always done: a failure to listen follows it.
  logLine("[api] listening on " + addr);
  if (Error err = server.listen(addr)) logFatal("[api] server failed: " + *err);
  cli::SystemdNotifier systemd;

  std::optional<std::string> failure;
  boost::asio::co_spawn(server.executor(), server.serve(),
                        [&](std::exception_ptr e, std::optional<std::string> err) {
                          if (!e && !err) return;  // stopped on a signal: the stop goes on
                          failure = e ? std::string("server stopped by an exception") : *err;
                          ioc.stop();
                        });

  // The stop, in order: systemd told, no new connection and no new callback attempt while the
  // requests and attempts under way end; the event stream closed with a close frame; what waits
  // to be written kept.
  cli::StopStage requests{
      {{[&systemd] { systemd.stopping(); }},
       {[&server] { server.stop(); }, [&server] { return server.busy() == 0; }}},
      cli::kRequestsGrace};
  if (callbacks) {
    requests.parts.push_back(
        {[&callbacks] { callbacks->stop(); }, [&callbacks] { return callbacks->sending() == 0; }});
    requests.after = [&callbacks] {
      logLine(cat("[callback] stopped; messages still queued: ", callbacks->queued()));
    };
  }
  std::vector<cli::StopStage> stages{
      requests,
      {{{[&streamStop] { streamStop.request(); }, [&streamEnded] { return streamEnded.load(); }}},
       std::chrono::seconds(2)}};
  if (callStore) stages.push_back({{{[&callStore] { callStore->stop(); }}}});
  std::atomic<bool> stopped{false};
  cli::stopOnSignal(ioc, std::move(stages), [&] {
    stopped = true;
    ioc.stop();
  });
  // The records are read, the API listens and a stop is handled: systemd may count the service
  // as started, once the lines that say so are out.
  flushLog();
  systemd.ready();
  systemd.keepWatchdog(ioc.get_executor());

  {
    std::vector<std::jthread> helpers;
    for (unsigned i = 1; i < threads; ++i) helpers.emplace_back([&ioc] { ioc.run(); });
    ioc.run();
  }
  if (stopped) {
    flushLog(true);
    return 0;
  }
  logFatal("[api] server failed: " + failure.value_or("stopped"));
}
