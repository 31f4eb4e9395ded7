#pragma once
// Admission in front of the flow: the pace and the limits (Admission) decide when a posted call
// starts; the calls they hold back wait as records with the status "queued" and start, in their
// order, as soon as they may; one that waits too long ends "failed" (queue_timeout) and one that
// is hung up while it waits ends without a PBX request. A repeated request with the same
// Idempotency-Key gets the first one's answer. The flow is not changed by it: a call that may
// start goes to CallManager::StartCall.
//
// Locking: mu_ guards the admission and the keys; it is taken before the registry's lock where
// both are held (a queued record is made under it, so that no start can find it missing), and
// never across a co_await, a PBX request or a log line. The registry tells of changes under its
// own lock: the endings are only noted (under endedMu_, taken last) and handled on the timer.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "calls/admission.hpp"
#include "calls/call.hpp"
#include "calls/call_listener.hpp"
#include "calls/deadline_timer.hpp"
#include "calls/idempotency.hpp"
#include "config/config.hpp"

class CallManager;
class CallRegistry;

class CallAdmission final : public CallListener {
 public:
  using Clock = Admission::Clock;
  using WallClock = std::chrono::system_clock;

  // The clocks it reads: the steady one for the pace and the time-outs, the wall clock for the
  // records' times.
  struct Clocks {
    std::function<Clock::time_point()> steady;
    std::function<WallClock::time_point()> wall;
  };

  // The limits of cfg; the calls start through cm, whose registry holds the records. The timer
  // runs on ex. Register it as a listener of the registry before the service starts. Tests give
  // their own clocks.
  CallAdmission(const Config& cfg, CallManager& cm, boost::asio::any_io_executor ex);
  CallAdmission(const Config& cfg, CallManager& cm, boost::asio::any_io_executor ex, Clocks clocks);

  // A posted call: its record (CallManager::newRecord), and the request's Idempotency-Key with
  // the digest of its body, when it came with one.
  struct Request {
    Call record;
    std::string idempotencyKey;
    std::string digest;
  };
  struct Answer {
    enum class Kind : std::uint8_t {
      Started,       // the call starts now
      Queued,        // the call waits
      Refused,       // the queue is full: nothing was made
      Replayed,      // the key's first answer, given again; nothing was made
      OtherRequest,  // the key was used with another body
      InFlight,      // the key's first request is still being answered
    };
    Kind kind;
    std::uint32_t retryAfter = 0;  // Refused: seconds
    unsigned status = 0;           // Replayed: the first answer
    std::string body;
  };
  Answer Place(Request request);

  // DELETE /call/{id}: a waiting call ends "ended" (client_hangup) without a PBX request; any
  // other goes to the flow's hang-up. False when no record has the identifier.
  boost::asio::awaitable<bool> Hangup(std::string id);

  // Takes up, after the registry's records were restored and before the service starts, the
  // calls that waited (in their order, their time in the queue running on from when they were
  // queued), the calls started and not over (they count against the limits) and the keys of
  // the last day's requests.
  void restore();

  // Starts what may start by now and ends what waited too long; the timer calls it.
  void wake();

  void callChanged(const CallChange& change) override;

  std::size_t waiting() const;

 private:
  // Starts the calls admission let go (their records "initiating", then StartCall); one that
  // ended meanwhile gives its place back.
  void start(const std::vector<Admission::Start>& calls, WallClock::time_point wallNow);
  // Ends the calls that waited too long, without a PBX request.
  void timeOut(const std::vector<Admission::Start>& calls, WallClock::time_point wallNow);
  // The endings noted since the last look, applied; called with mu_ held.
  void applyEndings();
  // Under mu_: the queue's length for the metrics, and the line to log when it started or
  // stopped being full (empty when neither).
  std::string noteQueue(bool wasFull);
  std::optional<Clock::time_point> nextWake();
  // Starts the call's flow (CallManager::StartCall) as a task of its own.
  void launch(const Call& call, std::string_view id);

  const Clocks clocks_;
  CallManager& cm_;
  CallRegistry& registry_;
  const boost::asio::any_io_executor ex_;
  mutable std::mutex mu_;
  Admission admission_;
  IdempotencyKeys keys_;
  std::mutex endedMu_;
  std::vector<StoredText> ended_;  // guarded by endedMu_
  DeadlineTimer timer_;
};
