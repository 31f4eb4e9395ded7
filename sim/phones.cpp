#include "sim/phones.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/text.hpp"

namespace sim {
namespace asio = boost::asio;

// One phone. Its timer and its stopped flag are used on its strand only.
struct Phones::Line {
  Line(asio::any_io_executor ex, std::string id, std::string name, PhoneBehaviour b, Millis t)
      : channelId(std::move(id)),
        name(std::move(name)),
        behaviour(b),
        ringTimeout(t),
        strand(asio::make_strand(ex)),
        timer(strand) {}
  const std::string channelId;
  const std::string name;
  const PhoneBehaviour behaviour;
  const Millis ringTimeout;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  bool stopped = false;
};

namespace {

void say(bool logSteps, const std::string& name, std::string_view what) {
  if (logSteps) logLine(cat("[sim] ", name, " ", what));
}

// A step is logged before the switchboard acts, as the cause of the events it sends; this says
// when the channel went away in between.
bool check(bool logSteps, const std::string& name, bool done) {
  if (!done) say(logSteps, name, "finds its channel gone");
  return done;
}

}  // namespace

Phones::~Phones() {
  std::lock_guard lock(lines_->mu);
  for (auto& [id, line] : lines_->byChannel) stop(line);
  lines_->byChannel.clear();
}

void Phones::stop(const std::shared_ptr<Line>& line) {
  asio::post(line->strand, [line] {
    line->stopped = true;
    line->timer.cancel();
  });
}

void Phones::dial(const std::string& channelId, const std::string& name, const PhoneBehaviour& b,
                  Millis ringTimeout, bool atOnce) {
  using K = PhoneBehaviour::Kind;
  auto line = std::make_shared<Line>(executor_, channelId, name, b, ringTimeout);
  {
    std::lock_guard lock(lines_->mu);
    // A channel id used again replaces the phone that was there.
    auto [it, fresh] = lines_->byChannel.try_emplace(channelId, line);
    if (!fresh) {
      stop(it->second);
      it->second = line;
    }
  }
  const bool now = atOnce && b.delay.count() == 0 && (b.kind == K::answer || b.kind == K::busy);
  if (now) {
    bool answered = false;
    if (b.kind == K::answer)
      answered = answer(*line, switchboard_, logSteps_);
    else
      refuse(*line, switchboard_, logSteps_);
    if (!answered || !(b.hangupAfter || b.transferAfter)) {
      forget(line, *lines_);
      return;
    }
  }
  asio::co_spawn(line->strand, play(line, lines_, switchboard_, logSteps_, now), asio::detached);
}

bool Phones::answer(const Line& line, Switchboard& switchboard, bool logSteps) {
  say(logSteps, line.name, "answers");
  return check(logSteps, line.name, switchboard.answered(line.channelId));
}

bool Phones::refuse(const Line& line, Switchboard& switchboard, bool logSteps) {
  say(logSteps, line.name, "is busy");
  return check(logSteps, line.name, switchboard.hungUp(line.channelId, kCauseBusy));
}

// The phone is done: it leaves the list, unless another phone took its channel id since.
void Phones::forget(const std::shared_ptr<Line>& line, Lines& all) {
  std::lock_guard lock(all.mu);
  if (auto it = all.byChannel.find(line->channelId);
      it != all.byChannel.end() && it->second == line)
    all.byChannel.erase(it);
}

void Phones::gone(const std::string& channelId) {
  std::lock_guard lock(lines_->mu);
  auto it = lines_->byChannel.find(channelId);
  if (it == lines_->byChannel.end()) return;
  stop(it->second);
  lines_->byChannel.erase(it);
}

std::size_t Phones::active() const {
  std::lock_guard lock(lines_->mu);
  return lines_->byChannel.size();
}

// One phone's life, step by step, on the line's strand; answered when it answered already,
// inside dial(). A wait ends early when the channel goes away (stop() cancels the timer), and
// the phone then does nothing more.
asio::awaitable<void> Phones::play(std::shared_ptr<Line> line, std::shared_ptr<Lines> all,
                                   Switchboard& switchboard, bool logSteps, bool answered) {
  using K = PhoneBehaviour::Kind;
  const PhoneBehaviour& b = line->behaviour;
  const std::string& id = line->channelId;
  auto wait = [&](Millis d) -> asio::awaitable<bool> {
    if (line->stopped) co_return false;
    line->timer.expires_after(d);
    auto [ec] = co_await line->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec && !line->stopped;
  };
  auto ring = [&](Millis d) -> asio::awaitable<bool> {
    if (line->stopped) co_return false;
    say(logSteps, line->name, "rings");
    if (!check(logSteps, line->name, switchboard.ringing(id))) co_return false;
    co_return co_await wait(d);
  };

  bool ringsOn = false;  // rings without limit: stays listed until its channel is gone
  switch (b.kind) {
    case K::answer:
      if (!answered) {
        if (b.delay.count() > 0 && !co_await ring(b.delay)) break;
        if (line->stopped || !answer(*line, switchboard, logSteps)) break;
      }
      // A transfer that comes before the hang-up takes its place: the phone hangs up once it has
      // handed the call on, unless the transfer was refused.
      if (b.transferAfter && (!b.hangupAfter || *b.transferAfter < *b.hangupAfter)) {
        if (!co_await wait(*b.transferAfter)) break;
        say(logSteps, line->name, cat("transfers to ", b.transferTo));
        const auto done = switchboard.transfer(id, b.transferTo);
        if (!check(logSteps, line->name, done != Switchboard::Transfer::gone)) break;
        if (done == Switchboard::Transfer::refused) {
          say(logSteps, line->name, "stays: its transfer was refused");
          break;
        }
        if (!co_await wait(kHangupAfterTransfer)) break;
        say(logSteps, line->name, "hangs up after its transfer");
        check(logSteps, line->name, switchboard.hungUp(id, kCauseNormal));
      } else if (b.hangupAfter && co_await wait(*b.hangupAfter)) {
        say(logSteps, line->name, "hangs up");
        check(logSteps, line->name, switchboard.hungUp(id, kCauseNormal));
      }
      break;
    case K::busy:
      // A busy phone does not ring: its refusal only takes the network's time.
      if (b.delay.count() > 0 && !co_await wait(b.delay)) break;
      if (line->stopped) break;
      refuse(*line, switchboard, logSteps);
      break;
    case K::noAnswer:
      if (line->ringTimeout.count() < 0) {
        if (line->stopped) break;
        say(logSteps, line->name, "rings without a time-out");
        ringsOn = check(logSteps, line->name, switchboard.ringing(id));
        break;
      }
      if (co_await ring(line->ringTimeout)) {
        say(logSteps, line->name,
            cat("gave up: no answer within ", formatDuration(line->ringTimeout)));
        check(logSteps, line->name, switchboard.hungUp(id, kCauseNoAnswer));
      }
      break;
    case K::unknown:
      break;  // refused at originate: no phone rings
  }
  if (!ringsOn) forget(line, *all);
}

}  // namespace sim
