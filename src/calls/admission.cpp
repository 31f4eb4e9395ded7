#include "calls/admission.hpp"

#include <algorithm>

namespace {

constexpr auto kSecond = std::chrono::seconds(1);

}  // namespace

Admission::Admission(Limits limits) : limits_(std::move(limits)) {
  for (const auto& [name, limit] : limits_.agents) agent(name).limit = limit;
}

Admission::Agent& Admission::agent(std::string_view name) {
  auto it = agents_.find(name);
  if (it == agents_.end()) {
    it = agents_.emplace(std::string(name), Agent{}).first;
    it->second.name = it->first;
  }
  return it->second;
}

void Admission::refresh(Agent& a) {
  const std::optional<std::uint64_t> head =
      a.room() && !a.waiting.empty() ? std::optional(*a.waiting.begin()) : std::nullopt;
  if (head != a.listed) {
    if (a.listed) heads_.erase({*a.listed, &a});
    if (head) heads_.insert({*head, &a});
    a.listed = head;
  }
  if (a.limit == 0 && a.active == 0 && a.waiting.empty()) agents_.erase(agents_.find(a.name));
}

std::uint64_t Admission::enqueue(StoredText id, std::string_view name, Clock::time_point queuedAt) {
  Agent& a = agent(name);
  const std::uint64_t seq = ++seq_;
  byID_.emplace(id, seq);
  queue_.emplace(seq, Waiting{std::move(id), &a, queuedAt});
  a.waiting.insert(seq);
  refresh(a);
  return seq;
}

void Admission::remove(std::map<std::uint64_t, Waiting>::iterator it) {
  Agent& a = *it->second.agent;
  a.waiting.erase(it->first);
  byID_.erase(it->second.id);
  queue_.erase(it);
  refresh(a);
}

bool Admission::paceAllows(Clock::time_point now) {
  if (limits_.perSecond == 0) return true;
  while (!recent_.empty() && recent_.front() + kSecond <= now) recent_.pop_front();
  return recent_.size() < limits_.perSecond;
}

std::optional<Admission::Clock::time_point> Admission::paceFree(Clock::time_point now) const {
  if (limits_.perSecond == 0) return std::nullopt;
  // The starts still within the last second (the times only grow); the one that makes the
  // count too high ages out first.
  auto live = std::partition_point(recent_.begin(), recent_.end(),
                                   [now](Clock::time_point t) { return t + kSecond <= now; });
  const auto count = static_cast<std::size_t>(recent_.end() - live);
  if (count < limits_.perSecond) return std::nullopt;
  return *(live + static_cast<std::ptrdiff_t>(count - limits_.perSecond)) + kSecond;
}

void Admission::started(const StoredText& id, Agent& a, Clock::time_point now) {
  // A call started again under the same identifier counts once.
  if (!active_.emplace(id, &a).second) return;
  ++a.active;
  if (limits_.perSecond != 0) recent_.push_back(now);
}

std::vector<Admission::Start> Admission::take(Clock::time_point now) {
  std::vector<Start> out;
  while (!heads_.empty()) {
    if (countFull() || !paceAllows(now)) break;
    const auto it = queue_.find(heads_.begin()->first);
    Agent& a = *it->second.agent;
    out.push_back({it->second.id, now - it->second.queuedAt});
    started(it->second.id, a, now);
    remove(it);
  }
  return out;
}

Admission::Offer Admission::offer(StoredText id, std::string_view name, Clock::time_point now) {
  if (!limits_.any()) return {Verdict::Start, {}, 0};
  Offer o{Verdict::Queued, {}, 0};
  // In line behind the calls that wait; it starts now only if nothing holds it then.
  const StoredText key = id;
  const std::uint64_t seq = enqueue(std::move(id), name, now);
  o.others = take(now);
  auto self = std::find_if(o.others.begin(), o.others.end(),
                           [&](const Start& s) { return s.id.view() == key.view(); });
  if (self != o.others.end()) {
    o.verdict = Verdict::Start;
    o.others.erase(self);
    return o;
  }
  if (queue_.size() <= limits_.queueMax) return o;
  remove(queue_.find(seq));
  // Room comes when the first waiting call leaves: at the pace, or by its time-out at the
  // latest.
  Clock::time_point when = now;
  if (!queue_.empty()) when = queue_.begin()->second.queuedAt + limits_.queueTimeout;
  if (auto free = paceFree(now); free && !countFull() && !heads_.empty())
    when = std::min(when, *free);
  const auto wait = std::chrono::ceil<std::chrono::seconds>(when - now).count();
  o.verdict = Verdict::Refused;
  o.retryAfter = static_cast<std::uint32_t>(std::max<decltype(wait)>(wait, 1));
  return o;
}

void Admission::restoreQueued(StoredText id, std::string_view name, Clock::time_point queuedAt) {
  enqueue(std::move(id), name, queuedAt);
}

void Admission::restoreStarted(StoredText id, std::string_view name) {
  Agent& a = agent(name);
  if (active_.emplace(std::move(id), &a).second) ++a.active;
  refresh(a);
}

std::vector<Admission::Start> Admission::expire(Clock::time_point now) {
  std::vector<Start> out;
  // Every call waits the same time, so the first in the queue runs out first.
  while (!queue_.empty() && queue_.begin()->second.queuedAt + limits_.queueTimeout <= now) {
    const auto it = queue_.begin();
    out.push_back({it->second.id, now - it->second.queuedAt});
    remove(it);
  }
  return out;
}

bool Admission::cancel(std::string_view id, Clock::time_point now, Clock::duration* waited) {
  const auto found = byID_.find(id);
  if (found == byID_.end()) return false;
  const auto it = queue_.find(found->second);
  if (waited) *waited = now - it->second.queuedAt;
  remove(it);
  return true;
}

bool Admission::ended(std::string_view id) {
  const auto it = active_.find(id);
  if (it == active_.end()) return false;
  Agent& a = *it->second;
  active_.erase(it);
  --a.active;
  refresh(a);
  return true;
}

std::optional<Admission::Clock::time_point> Admission::nextWake(Clock::time_point now) const {
  if (queue_.empty()) return std::nullopt;
  Clock::time_point when = queue_.begin()->second.queuedAt + limits_.queueTimeout;
  // A call that may go waits for the pace, unless the limit of calls at once holds it: then an
  // ending wakes it, not the clock.
  if (!heads_.empty() && !countFull()) when = std::min(when, paceFree(now).value_or(now));
  return when;
}
