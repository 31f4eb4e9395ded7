#include "notify/notifier.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <mutex>
#include <random>
#include <unordered_set>

#include "common/log.hpp"
#include "common/metrics.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "notify/message.hpp"
#include "notify/outbox.hpp"

namespace notify {
namespace asio = boost::asio;
using std::chrono::steady_clock;
using std::chrono::system_clock;

namespace {

double randomShare() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

struct Notifier::Core : std::enable_shared_from_this<Core> {
  Core(asio::any_io_executor ex, boost::urls::url url, std::string key, Options options)
      : ex(ex),
        url(std::move(url)),
        key(std::move(key)),
        options(std::move(options)),
        client(ex, this->options.timeout, this->options.http),
        userAgent(cat("callbridge/", serviceVersion())),
        outbox(this->options.maxQueued, this->options.maxSending) {
    if (!this->options.jitter) this->options.jitter = randomShare;
  }

  // How the delivery of one message ended.
  enum class Ending { Finished, Stopped };

  void start(Message message);
  // Queues message (under mu), telling the keeper when keep; a full queue drops it. now: a
  // message to start at once.
  void queue(Message message, bool keep, std::optional<Message>& now);
  // Delivers message, then the messages that the queue hands out next, until it hands out none.
  // self keeps the client and the queue alive while the task runs.
  static asio::awaitable<void> work(std::shared_ptr<Core> self, Message message);
  asio::awaitable<Ending> deliver(Message& message);
  // Logs the endpoint's turn from answering to failing and back, once each way.
  void endpointAnswered(bool ok, const std::string& error);

  const asio::any_io_executor ex;
  const boost::urls::url url;
  const std::string key;
  Options options;
  net::HTTPClient client;
  const std::string userAgent;

  mutable std::mutex mu;  // guards what follows
  Outbox outbox;
  bool stopping = false;
  bool dropping = false;  // the queue is full and the drop was logged
  MessageKeeper* keeper = nullptr;
  std::size_t attempting = 0;
  // The timers of the waits for a retry, each on its task's strand.
  std::unordered_set<std::shared_ptr<asio::steady_timer>> pauses;

  std::mutex healthMu;  // guards failing and orders its log lines
  bool failing = false;
};

void Notifier::Core::start(Message message) {
  // On a strand of its own, on which its requests then run as they stand.
  asio::co_spawn(newStrand(ex), work(shared_from_this(), std::move(message)),
                 [](std::exception_ptr e) { logStrayException("[callback] delivery", e); });
}

void Notifier::Core::queue(Message message, bool keep, std::optional<Message>& now) {
  if (outbox.full()) {
    metrics::callback(metrics::CallbackOutcome::Dropped);
    if (dropping) return;
    dropping = true;
    // No log line under the caller's lock: the line is written by a task.
    asio::post(ex, [n = options.maxQueued] {
      logLine(cat("[callback] the queue is full (", n,
                  " messages): new messages are dropped until it has room"));
    });
    return;
  }
  if (keep && keeper) keeper->messageQueued(message);
  outbox.push(std::move(message));
  metrics::callbackQueued(1);
  // A burst of drops ends once a tenth of the queue is free again.
  if (dropping && outbox.held() <= options.maxQueued - options.maxQueued / 10) dropping = false;
  if (!stopping && !now) now = outbox.take();
}

asio::awaitable<void> Notifier::Core::work(std::shared_ptr<Core> self, Message message) {
  for (;;) {
    const Ending ending = co_await self->deliver(message);
    std::lock_guard lock(self->mu);
    if (ending == Ending::Stopped) co_return;
    self->outbox.finish(message.change.record.ID.view());
    if (self->keeper) self->keeper->messageFinished(message.id);
    metrics::callbackQueued(-1);
    if (self->stopping) co_return;
    auto next = self->outbox.take();
    if (!next) co_return;
    message = std::move(*next);
  }
}

asio::awaitable<Notifier::Core::Ending> Notifier::Core::deliver(Message& message) {
  const CallChange& change = message.change;
  const std::string& id = message.id;
  if (message.body.empty()) message.body = messageBody(change);
  const std::string& body = message.body;
  const auto first = steady_clock::now();
  unsigned attempts = 0;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (stopping) co_return Ending::Stopped;
      ++attempting;
    }
    ++attempts;
    const auto timestamp =
        std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch())
            .count();
    const std::string timestampText = cat(timestamp);
    const std::string signed_ = signature(key, id, timestamp, body);
    const net::HTTPHeaders headers{{"content-type", "application/json"},
                                   {"user-agent", userAgent},
                                   {"webhook-id", id},
                                   {"webhook-timestamp", timestampText},
                                   {"webhook-signature", signed_}};
    auto res = co_await client.send("POST", url, headers, body);
    {
      std::lock_guard lock(mu);
      --attempting;
    }
    const std::string error = res.err ? *res.err : cat("answered ", res.value.status);
    const auto step =
        nextStep(options.retry, {res.err ? 0u : res.value.status, res.value.retryAfter}, attempts,
                 steady_clock::now() - first, system_clock::now(), options.jitter());
    using Action = NextStep::Action;
    endpointAnswered(step.action == Action::Delivered || step.action == Action::Gone, error);
    if (step.action == Action::Delivered) {
      metrics::callback(metrics::CallbackOutcome::Delivered);
      metrics::callbackDelivered(system_clock::now() - change.at);
      co_return Ending::Finished;
    }
    if (step.action != Action::Retry) {
      metrics::callback(metrics::CallbackOutcome::GivenUp);
      logLine(cat("[callback] message ", id, " of call ", change.record.ID.view(),
                  " given up after ", attempts,
                  attempts == 1 ? " attempt: " : " attempts: ", error));
      co_return Ending::Finished;
    }
    metrics::callback(metrics::CallbackOutcome::Retried);
    auto pause = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    pause->expires_after(step.delay);
    {
      std::lock_guard lock(mu);
      if (stopping) co_return Ending::Stopped;
      pauses.insert(pause);
    }
    // Registered and waited for in one turn of this task's strand: a stop's cancel, posted to
    // the strand, cannot come in between.
    co_await pause->async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mu);
    pauses.erase(pause);
  }
}

void Notifier::Core::endpointAnswered(bool ok, const std::string& error) {
  std::lock_guard lock(healthMu);
  if (ok == !failing) return;
  failing = !ok;
  if (failing)
    logLine(cat("[callback] the endpoint fails: ", error, "; retrying with back-off"));
  else
    logLine("[callback] the endpoint answers again");
}

Notifier::Notifier(asio::any_io_executor ex, boost::urls::url url, std::string key, Options options)
    : core_(std::make_shared<Core>(std::move(ex), std::move(url), std::move(key),
                                   std::move(options))) {}

Notifier::~Notifier() {
  stop();
}

void Notifier::callChanged(const CallChange& change) {
  if (!change.statusChanged) return;
  Core& c = *core_;
  std::optional<Message> now;
  {
    // The identifier is given at once, so that the keeper keeps the message with it.
    Message m{newMessageID(), change, {}};
    std::lock_guard lock(c.mu);
    c.queue(std::move(m), true, now);
  }
  if (now) c.start(std::move(*now));
}

void Notifier::keepIn(MessageKeeper* keeper) {
  std::lock_guard lock(core_->mu);
  core_->keeper = keeper;
}

void Notifier::resume(std::vector<Message> messages) {
  Core& c = *core_;
  std::vector<Message> now;
  {
    std::lock_guard lock(c.mu);
    for (Message& m : messages) {
      std::optional<Message> first;
      c.queue(std::move(m), false, first);
      if (first) now.push_back(std::move(*first));
    }
  }
  for (Message& m : now) c.start(std::move(m));
}

void Notifier::stop() {
  std::lock_guard lock(core_->mu);
  core_->stopping = true;
  for (const auto& pause : core_->pauses)
    asio::post(pause->get_executor(), [pause] { pause->cancel(); });
}

std::size_t Notifier::sending() const {
  std::lock_guard lock(core_->mu);
  return core_->attempting;
}

std::size_t Notifier::queued() const {
  std::lock_guard lock(core_->mu);
  return core_->outbox.held();
}

Result<std::unique_ptr<Notifier>> makeNotifier(asio::any_io_executor ex, const Config& cfg) {
  using R = Result<std::unique_ptr<Notifier>>;
  if (cfg.CallbackURL.empty()) return {};
  if (Error err = checkCallbacks(cfg)) return R::fail(*err);
  // What checkCallbacks passed, both read.
  auto url = boost::urls::parse_absolute_uri(cfg.CallbackURL);
  auto key = signingKey(cfg.CallbackSecret);
  if (!url || !key) return R::fail("CALLBACK_URL or CALLBACK_SECRET cannot be read");
  return {std::make_unique<Notifier>(std::move(ex), boost::urls::url(*url), std::move(*key)),
          std::nullopt};
}

}  // namespace notify
