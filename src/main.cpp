// Start-up: answer --help and --version, read the configuration, build the long-lived objects,
// read back the stored records, start the event stream and serve the control API until its
// server fails.
#include <sched.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api_server.hpp"
#include "api/http_server.hpp"
#include "api/tls.hpp"
#include "calls/call_manager.hpp"
#include "calls/call_registry.hpp"
#include "calls/retention.hpp"
#include "cli/command_line.hpp"
#include "cli/reload.hpp"
#include "cli/shutdown.hpp"
#include "cli/version.hpp"
#include "common/log.hpp"
#include "common/open_files.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "net/http_client.hpp"
#include "notify/message.hpp"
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

  boost::asio::io_context ioc(static_cast<int>(usableCPUs()));
  // The lines of one turn of the loop go out in one write.
  batchLogLines([ex = ioc.get_executor()](void (*flush)()) { boost::asio::post(ex, flush); });
#ifndef CB_SANITIZED
  flushLogOnCrash();
#endif
  auto httpCl = std::make_shared<net::HTTPClient>(ioc.get_executor());
  // The status callbacks, when a URL is set: a listener to every change of a record, with an
  // HTTP client of its own. Without a URL nothing listens.
  std::unique_ptr<notify::Notifier> callbacks;
  if (!cfg.CallbackURL.empty()) {
    // Both were checked with the configuration; a URL that Boost.URL cannot read is refused here.
    auto url = boost::urls::parse_absolute_uri(cfg.CallbackURL);
    if (!url) logFatal("CALLBACK_URL must be an http:// or https:// URL");
    auto key = notify::signingKey(cfg.CallbackSecret);
    if (!key)
      logFatal("CALLBACK_SECRET must be whsec_ followed by the base64 of at least 24 bytes");
    callbacks = std::make_unique<notify::Notifier>(ioc.get_executor(), boost::urls::url(*url),
                                                   std::move(*key));
  }
  CallRegistry registry;
  CallManager cm(cfg, registry, std::make_shared<pbx::ARIClient>(cfg, httpCl), ioc.get_executor());
  if (callbacks) registry.addListener(callbacks.get());

  // The records of earlier runs, before the event stream or the API can touch the registry.
  std::unique_ptr<store::CallStore> callStore;
  if (!cfg.StateDB.empty()) {
    auto opened = store::CallStore::open(cfg.StateDB);
    if (opened.err) logFatal(cat("[store] cannot use ", cfg.StateDB, ": ", *opened.err));
    callStore = std::move(opened.value);
    auto records = callStore->load();
    if (records.err) logFatal(cat("[store] cannot read ", cfg.StateDB, ": ", *records.err));
    auto messages = callStore->loadMessages();
    if (messages.err) logFatal(cat("[store] cannot read ", cfg.StateDB, ": ", *messages.err));
    const std::size_t n = records.value.size(), undelivered = messages.value.size();
    registry.addListener(callStore.get());
    // The callbacks not yet delivered go out again ahead of what the restored calls add.
    if (callbacks) {
      callbacks->keepIn(callStore.get());
      callbacks->resume(std::move(messages.value));
    }
    cm.restore(std::move(records.value));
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

  APIServer api(cfg, cm);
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

  std::optional<std::string> failure;
  boost::asio::co_spawn(server.executor(), server.serve(),
                        [&](std::exception_ptr e, std::optional<std::string> err) {
                          if (!e && !err) return;  // stopped on a signal: the stop goes on
                          failure = e ? std::string("server stopped by an exception") : *err;
                          ioc.stop();
                        });
  std::atomic<bool> stopped{false};
  cli::stopOnSignal(
      ioc, server, streamStop, [&streamEnded] { return streamEnded.load(); }, callbacks.get(),
      [&callStore] {
        if (callStore) callStore->stop();
      },
      [&] {
        stopped = true;
        ioc.stop();
      });

  {
    std::vector<std::jthread> helpers;
    for (unsigned i = 1; i < usableCPUs(); ++i) helpers.emplace_back([&ioc] { ioc.run(); });
    ioc.run();
  }
  if (stopped) {
    flushLog(true);
    return 0;
  }
  logFatal("[api] server failed: " + failure.value_or("stopped"));
}
