#pragma once
// The status callbacks: every change of a call's status becomes one signed POST to the
// callback URL, queued at once and delivered by tasks of their own. A call's messages go out in
// order, one at a time; different calls' go out side by side over kept-alive connections.
// Failed attempts are retried as retry.hpp decides; the outbox (outbox.hpp) bounds the queue.
#include <boost/asio/any_io_executor.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "calls/call_listener.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "net/http_client.hpp"
#include "notify/message.hpp"
#include "notify/retry.hpp"

namespace notify {

class Notifier final : public CallListener {
 public:
  struct Options {
    // Bounds each attempt: connecting, sending and the whole answer.
    std::chrono::milliseconds timeout = std::chrono::seconds(15);
    RetryPolicy retry{};
    std::size_t maxSending = 64;
    std::size_t maxQueued = 100'000;
    // The HTTP client's own options; its pool holds as many connections as messages go out.
    net::HTTPClient::Options http{.maxConnsPerOrigin = 64};
    // Draws from [0, 1) for the back-off's jitter; random unless given.
    std::function<double()> jitter{};
  };

  // ex: the executor of the io_context that runs the deliveries (not a strand). url: an http or
  // https URL. key: the signing key's bytes (see signingKey).
  Notifier(boost::asio::any_io_executor ex, boost::urls::url url, std::string key, Options options);
  Notifier(boost::asio::any_io_executor ex, boost::urls::url url, std::string key)
      : Notifier(std::move(ex), std::move(url), std::move(key), Options{}) {}
  // Stops; deliveries under way end on their own.
  ~Notifier() override;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Queues one message when the change is one of status; never waits.
  void callChanged(const CallChange& change) override;

  // From now on keeper is told of every message queued and finished; set before the first
  // change. It must outlive the notifier's last delivery.
  void keepIn(MessageKeeper* keeper);
  // Queues messages read back from the keeper, in their order, ahead of any new one of their
  // calls; the keeper is not told of them again.
  void resume(std::vector<Message> messages);

  // No attempt starts from now on: the attempts under way run to their end, the waits for a
  // retry end at once. What is not delivered stays queued.
  void stop();
  // Attempts under way.
  std::size_t sending() const;
  // Messages neither delivered nor given up.
  std::size_t queued() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// The status callbacks of a configuration that configFrom read, or none without CALLBACK_URL.
// The error is checkCallbacks' line, for a configuration that was not checked.
Result<std::unique_ptr<Notifier>> makeNotifier(boost::asio::any_io_executor ex, const Config& cfg);

}  // namespace notify
