/*
 * Decides under mu_ whether a requested call starts at once, waits or is refused, and launches
 * calls after the lock is released. Admission works on identifiers and counts, while the registry
 * holds the records, whose status settles what happens when a hang-up, a start and a time-out
 * meet. A timer drives the queue: nextWake tells it when to look, and wake applies endings, fails
 * calls that waited too long and starts those whose turn has come. Endings arrive through
 * callChanged under endedMu_; where both locks are held, mu_ is taken first. restore rebuilds the
 * admission and the idempotency keys from the registry.
 */
#include "calls/call_admission.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "calls/call_manager.hpp"
#include "calls/call_registry.hpp"
#include "common/log.hpp"
#include "common/metrics.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"

namespace {

// The values are matched to the members of Limits by position, so a new order there must be
// followed here.
Admission::Limits limitsOf(const Config& cfg) {
  return {cfg.maxCallsPerSecond, cfg.maxActiveCalls, cfg.agentLimits, cfg.queueMax,
          std::chrono::duration_cast<std::chrono::milliseconds>(cfg.queueTimeout)};
}

}  // namespace

// A start runs on a strand of its own, so that its PBX request runs on it as it stands rather
// than on a strand that the HTTP client would make for the request.
void CallAdmission::launch(const Call& call, std::string_view id) {
  spawnDetached(newStrand(ex_), cm_.StartCall(call), cat("[call ", id, ']'));
}

CallAdmission::CallAdmission(const Config& cfg, CallManager& cm, boost::asio::any_io_executor ex)
    : CallAdmission(cfg, cm, std::move(ex),
                    Clocks{[] { return Clock::now(); }, [] { return WallClock::now(); }}) {}

// The timer gets two callbacks into this object: the first says when to wake, the second does the
// work.
CallAdmission::CallAdmission(const Config& cfg, CallManager& cm, boost::asio::any_io_executor ex,
                             Clocks clocks)
    : clocks_(std::move(clocks)),
      cm_(cm),
      registry_(cm.registry()),
      ex_(ex),
      admission_(limitsOf(cfg)),
      timer_(
          ex, [this] { return nextWake(); }, [this](Clock::time_point) { wake(); }) {}

// Key claim, offer and record creation are one step under mu_, so no other request or timer run
// sees a place taken before its record exists.
CallAdmission::Answer CallAdmission::Place(Request request) {
  using Kind = Answer::Kind;
  // Steady time drives the pace and the deadlines, so setting the system clock does not disturb
  // them; wall time goes into the records and the keys.
  const auto now = clocks_.steady();
  const auto wallNow = clocks_.wall();
  Call& record = request.record;
  // Copied, because the record is moved into the registry before the launch needs its identifier.
  const std::string id(record.ID.view());
  const std::string& key = request.idempotencyKey;
  Answer answer{Kind::Started, 0, 0, {}};
  Admission::Offer offer;
  const Call* started = nullptr;
  std::string queueLine;
  {
    std::lock_guard lock(mu_);
    if (!key.empty()) {
      keys_.expire(wallNow);
      auto claim = keys_.claim(key, request.digest, wallNow);
      // A key goes with its record: one whose record the retention removed is new again.
      if (claim.claim == IdempotencyKeys::Claim::Replay && !registry_.find(claim.answer.callID)) {
        keys_.forget(key);
        claim = keys_.claim(key, request.digest, wallNow);
      }
      // Each case but New returns before the offer, so a repeated request takes no place and no
      // turn in the pace.
      switch (claim.claim) {
        case IdempotencyKeys::Claim::New:
          break;
        case IdempotencyKeys::Claim::Replay:
          return {Kind::Replayed, 0, claim.answer.status, std::move(claim.answer.body)};
        case IdempotencyKeys::Claim::OtherRequest:
          return {Kind::OtherRequest, 0, 0, {}};
        case IdempotencyKeys::Claim::InFlight:
          return {Kind::InFlight, 0, 0, {}};
      }
      record.IdempotencyKey = StoredText(key);
      record.RequestDigest = StoredText(request.digest);
    }
    const bool wasFull = admission_.full();
    offer = admission_.offer(record.ID, record.Agent.view(), now);
    if (offer.verdict == Admission::Verdict::Refused) {
      // The claim is given up, so that a retry with the same key is judged afresh instead of
      // finding it in flight.
      if (!key.empty()) keys_.released(key);
      metrics::callRefused();
      answer = {Kind::Refused, offer.retryAfter, 0, {}};
    } else {
      const bool queued = offer.verdict == Admission::Verdict::Queued;
      if (queued) {
        record.Status = CallStatus::Queued;
        record.QueuedAt = wallNow;
        answer.kind = Kind::Queued;
      }
      answer.status = 202;
      answer.body = idAndStatusJSON(id, statusText(record.Status));
      if (!key.empty()) keys_.answered(key, {202, record.ID, answer.body}, wallNow);
      // Made under mu_, so that the timer cannot start it before its record exists.
      const Call& call = registry_.create(std::move(record));
      if (!queued) started = &call;
    }
    queueLine = noteQueue(wasFull);
  }
  if (!queueLine.empty()) logLine(queueLine);
  // The queued calls go first, as they were ahead of this one. mu_ must be free here, since start
  // may take it.
  start(offer.others, wallNow);
  if (started) launch(*started, id);
  if (answer.kind == Kind::Queued)
    if (auto at = nextWake()) timer_.wakeBy(*at);
  return answer;
}

boost::asio::awaitable<bool> CallAdmission::Hangup(std::string id) {
  const Call* call = registry_.find(id);
  if (!call) co_return false;
  bool waited = false;
  std::string queueLine;
  {
    std::lock_guard lock(mu_);
    Clock::duration wait{};
    const bool wasFull = admission_.full();
    waited = admission_.cancel(id, clocks_.steady(), &wait);
    if (waited) {
      metrics::queueWaited(wait);
      queueLine = noteQueue(wasFull);
    }
  }
  if (!queueLine.empty()) logLine(queueLine);
  // The lock's scope has closed before this wait, so mu_ is not held while the coroutine is
  // suspended.
  if (!waited) co_return co_await cm_.HangupCall(std::move(id));
  // It never started: nothing exists on the PBX.
  const auto wallNow = clocks_.wall();
  // A record that is already over keeps its first end time and reason.
  registry_.update(*call, [&](Call& c) {
    if (over(c.Status)) return false;
    finish(c, CallStatus::Ended, EndReason::ClientHangup, Call::kNoCause, wallNow);
    return true;
  });
  co_return true;
}

void CallAdmission::restore() {
  const auto now = clocks_.steady();
  const auto wallNow = clocks_.wall();
  std::vector<const Call*> queued;
  // A unique_lock, because it must be released before nextWake below, which takes mu_ itself.
  std::unique_lock lock(mu_);
  for (const Call* call : registry_.live()) {
    registry_.read(*call, [&](const Call& c) {
      if (c.Status == CallStatus::Queued)
        queued.push_back(call);
      else
        admission_.restoreStarted(c.ID, c.Agent.view());
    });
  }
  // In the order they were queued.
  std::sort(queued.begin(), queued.end(), [](const Call* a, const Call* b) {
    // Equal times fall back to the identifier, which keeps the order the same at each restart.
    if (a->QueuedAt != b->QueuedAt) return a->QueuedAt < b->QueuedAt;
    return a->ID.view() < b->ID.view();
  });
  for (const Call* call : queued) {
    // Carries the wait over to the steady clock: a call queued 40 s ago by wall time gets now - 40
    // s, so time spent stopped counts towards its time-out.
    const auto waited = std::chrono::duration_cast<Clock::duration>(wallNow - call->QueuedAt);
    admission_.restoreQueued(call->ID, call->Agent.view(), now - waited);
  }
  // The keys of the last day's requests, each with its record's first answer.
  CallFilter recent;
  recent.since = wallNow - IdempotencyKeys::kKeep;
  for (const Call& c : registry_.ListCalls(recent)) {
    if (c.IdempotencyKey.empty()) continue;
    // The record may have moved on since, so the first answer is worked out from QueuedAt: set
    // means the client was told "queued", else "initiating".
    const CallStatus first =
        c.QueuedAt.time_since_epoch().count() != 0 ? CallStatus::Queued : CallStatus::Initiating;
    keys_.restore(c.IdempotencyKey, c.RequestDigest,
                  {202, c.ID, idAndStatusJSON(c.ID, statusText(first))}, c.CreatedAt);
  }
  metrics::queueLength(static_cast<std::int64_t>(admission_.waiting()));
  lock.unlock();
  if (auto at = nextWake()) timer_.wakeBy(*at);
}

void CallAdmission::wake() {
  const auto now = clocks_.steady();
  const auto wallNow = clocks_.wall();
  std::vector<Admission::Start> go, late;
  std::string queueLine;
  {
    std::lock_guard lock(mu_);
    const bool wasFull = admission_.full();
    // Endings come first, so that take can already use the places they free; expire comes before
    // take, so that a call whose time ran out is failed rather than started.
    applyEndings();
    late = admission_.expire(now);
    go = admission_.take(now);
    queueLine = noteQueue(wasFull);
  }
  if (!queueLine.empty()) logLine(queueLine);
  timeOut(late, wallNow);
  start(go, wallNow);
}

void CallAdmission::start(const std::vector<Admission::Start>& calls,
                          WallClock::time_point wallNow) {
  std::vector<StoredText> gone;
  for (const Admission::Start& s : calls) {
    metrics::queueWaited(s.waited);
    const Call* call = registry_.find(s.id.view());
    const bool starts = call && registry_.update(*call, [&](Call& c) {
      // The check and the change are one update, so a call hung up meanwhile is not launched.
      if (c.Status != CallStatus::Queued) return false;
      c.Status = CallStatus::Initiating;
      c.StartedAt = wallNow;
      return true;
    });
    if (starts)
      launch(*call, s.id.view());
    else
      gone.push_back(s.id);
  }
  if (gone.empty()) return;
  // Hung up after the admission let them go, before they started: their places are free.
  {
    std::lock_guard lock(mu_);
    for (const StoredText& id : gone) admission_.ended(id);
  }
  if (auto at = nextWake()) timer_.wakeBy(*at);
}

// These calls never started, so there is no place to give back; a record that is no longer queued
// is left alone.
void CallAdmission::timeOut(const std::vector<Admission::Start>& calls,
                            WallClock::time_point wallNow) {
  for (const Admission::Start& s : calls) {
    metrics::queueWaited(s.waited);
    const Call* call = registry_.find(s.id.view());
    if (!call) continue;
    const bool timedOut = registry_.update(*call, [&](Call& c) {
      if (c.Status != CallStatus::Queued) return false;
      finish(c, CallStatus::Failed, EndReason::QueueTimeout, Call::kNoCause, wallNow);
      return true;
    });
    if (timedOut)
      logLine(cat("[call ", s.id, "] waited ",
                  std::chrono::duration_cast<std::chrono::seconds>(s.waited).count(),
                  "s in the queue: failed"));
  }
}

// The caller holds mu_. The list is swapped out, so endedMu_ is held only briefly and callChanged,
// which runs under the registry's lock, hardly waits.
void CallAdmission::applyEndings() {
  std::vector<StoredText> ended;
  {
    std::lock_guard lock(endedMu_);
    ended.swap(ended_);
  }
  for (const StoredText& id : ended) admission_.ended(id);
}

// wasFull must be read under the same hold of mu_, before the change. With queueMax 3, going from
// 2 to 3 waiting gives the first line, from 3 to 2 the second, and staying at 3 nothing.
std::string CallAdmission::noteQueue(bool wasFull) {
  const std::size_t n = admission_.waiting();
  metrics::queueLength(static_cast<std::int64_t>(n));
  const bool full = admission_.full() && n != 0;
  if (full && !wasFull)
    return cat("[queue] full: ", n, " calls waiting; new calls are refused with 429");
  if (!full && wasFull) return cat("[queue] no longer full: ", n, " calls waiting");
  return {};
}

// Takes both locks, so callers must hold neither. Endings not yet applied make it due at once, as
// they may free a place that admission_ does not know of.
std::optional<CallAdmission::Clock::time_point> CallAdmission::nextWake() {
  const auto now = clocks_.steady();
  std::lock_guard lock(mu_);
  {
    std::lock_guard ended(endedMu_);
    if (!ended_.empty()) return now;
  }
  return admission_.nextWake(now);
}

void CallAdmission::callChanged(const CallChange& change) {
  // Only a call that ends frees a place; this runs under the registry's lock, so the ending is
  // noted and handled by the timer, which is woken from a task of its own.
  if (!change.statusChanged || !over(change.record.Status) || !admission_.limits().any()) return;
  // Only the ending that finds the list empty posts a wake; later ones are picked up by the same
  // run. Five endings before the timer runs cost one post.
  bool first;
  {
    std::lock_guard lock(endedMu_);
    first = ended_.empty();
    ended_.push_back(change.record.ID);
  }
  if (first) boost::asio::post(ex_, [this] { timer_.wakeBy(clocks_.steady()); });
}

std::size_t CallAdmission::waiting() const {
  std::lock_guard lock(mu_);
  return admission_.waiting();
}
