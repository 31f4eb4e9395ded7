#pragma once
// The simulated phones: each originated channel gets one, which plays the behaviour of its rule
// on timers (ring, answer, hang up, refuse) and acts on the channel through the switchboard.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sim/rules.hpp"

namespace sim {

// Hang-up causes the phones give, with the PBX's numbers.
inline constexpr int kCauseNormal = 16;    // "Normal Clearing"
inline constexpr int kCauseBusy = 17;      // "User busy"
inline constexpr int kCauseNoAnswer = 19;  // "User alerting, no answer"

// What a phone does to its channel on the PBX. Each returns false when the channel is gone.
class Switchboard {
 public:
  virtual ~Switchboard() = default;
  virtual bool ringing(const std::string& channelId) = 0;
  virtual bool answered(const std::string& channelId) = 0;
  // The phone hangs up (answered) or gives up (never answered) with this cause.
  virtual bool hungUp(const std::string& channelId, int cause) = 0;
  // The phone sends a blind transfer of its own channel to exten (a SIP REFER).
  enum class Transfer { gone, refused, done };
  virtual Transfer transfer(const std::string& channelId, const std::string& exten) = 0;
};

// How long a phone that transferred itself waits before it hangs up: the agent's BYE follows the
// PBX's report that the transfer's channel has joined the bridge.
inline constexpr Millis kHangupAfterTransfer{200};

class Phones {
 public:
  // logSteps: write a log line for each step a phone takes.
  Phones(boost::asio::any_io_executor executor, Switchboard& switchboard, bool logSteps = true)
      : executor_(std::move(executor)), switchboard_(switchboard), logSteps_(logSteps) {}
  ~Phones();
  Phones(const Phones&) = delete;
  Phones& operator=(const Phones&) = delete;

  // Stops every phone. Destroy the switchboard only after the executor's threads have stopped.
  // A channel was originated to a phone with this behaviour; ringTimeout is how long the PBX
  // lets it ring (negative: without limit). The phone plays on the executor; with atOnce, a
  // phone that answers or refuses without delay does so inside this call, and only what follows
  // (a later hang-up) is left to the executor. name labels the channel in the log.
  void dial(const std::string& channelId, const std::string& name, const PhoneBehaviour& b,
            Millis ringTimeout, bool atOnce = false);
  // The channel is gone (hung up through the REST interface, or ended): its phone stops.
  void gone(const std::string& channelId);
  // Phones still playing.
  std::size_t active() const;

 private:
  struct Line;
  // The phones that play, shared with their coroutines so that these may end after this object.
  struct Lines {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Line>> byChannel;
  };
  static boost::asio::awaitable<void> play(std::shared_ptr<Line> line, std::shared_ptr<Lines> all,
                                           Switchboard& switchboard, bool logSteps, bool answered);
  // The phone answers or refuses; false when its channel is gone.
  static bool answer(const Line& line, Switchboard& switchboard, bool logSteps);
  static bool refuse(const Line& line, Switchboard& switchboard, bool logSteps);
  static void forget(const std::shared_ptr<Line>& line, Lines& all);
  static void stop(const std::shared_ptr<Line>& line);

  boost::asio::any_io_executor executor_;
  Switchboard& switchboard_;
  const bool logSteps_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

}  // namespace sim
