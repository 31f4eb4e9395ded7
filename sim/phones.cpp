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
                  Millis ringTimeout) {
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
  asio::co_spawn(line->strand, play(line, lines_, switchboard_, logSteps_), asio::detached);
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

// One phone's life, step by step, on the line's strand. A wait ends early when the channel goes
// away (stop() cancels the timer), and the phone then does nothing more.
asio::awaitable<void> Phones::play(std::shared_ptr<Line> line, std::shared_ptr<Lines> all,
                                   Switchboard& switchboard, bool logSteps) {
  using K = PhoneBehaviour::Kind;
  const PhoneBehaviour& b = line->behaviour;
  const std::string& id = line->channelId;
  auto say = [&](std::string_view what) {
    if (logSteps) logLine(cat("[sim] ", line->name, " ", what));
  };
  auto wait = [&](Millis d) -> asio::awaitable<bool> {
    if (line->stopped) co_return false;
    line->timer.expires_after(d);
    auto [ec] = co_await line->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec && !line->stopped;
  };
  // A step is logged before the switchboard acts, as the cause of the events it sends; this
  // says when the channel went away in between.
  auto check = [&](bool done) {
    if (!done) say("finds its channel gone");
    return done;
  };
  auto ring = [&](Millis d) -> asio::awaitable<bool> {
    if (line->stopped) co_return false;
    say("rings");
    if (!check(switchboard.ringing(id))) co_return false;
    co_return co_await wait(d);
  };

  bool ringsOn = false;  // rings without limit: stays listed until its channel is gone
  switch (b.kind) {
    case K::answer:
      if (b.delay.count() > 0 && !co_await ring(b.delay)) break;
      if (line->stopped) break;
      say("answers");
      if (!check(switchboard.answered(id))) break;
      if (b.hangupAfter && co_await wait(*b.hangupAfter)) {
        say("hangs up");
        check(switchboard.hungUp(id, kCauseNormal));
      }
      break;
    case K::busy:
      // A busy phone does not ring: its refusal only takes the network's time.
      if (b.delay.count() > 0 && !co_await wait(b.delay)) break;
      if (line->stopped) break;
      say("is busy");
      check(switchboard.hungUp(id, kCauseBusy));
      break;
    case K::noAnswer:
      if (line->ringTimeout.count() < 0) {
        if (line->stopped) break;
        say("rings without a time-out");
        ringsOn = check(switchboard.ringing(id));
        break;
      }
      if (co_await ring(line->ringTimeout)) {
        say(cat("gave up: no answer within ", formatDuration(line->ringTimeout)));
        check(switchboard.hungUp(id, kCauseNoAnswer));
      }
      break;
    case K::unknown:
      break;  // refused at originate: no phone rings
  }
  if (ringsOn) co_return;
  std::lock_guard lock(all->mu);
  if (auto it = all->byChannel.find(id); it != all->byChannel.end() && it->second == line)
    all->byChannel.erase(it);
}

}  // namespace sim
