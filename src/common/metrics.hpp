#pragma once
// The service's metrics and their text form for a Prometheus server (exposition format 0.0.4).
//
// Every label set is fixed at compile time: an instrument with labels is an array of atomics
// indexed by an enum, so recording is one relaxed atomic add, without a lock or a look-up. The
// instruments are process-wide, as there is one service per process; tests compare values
// before and after.
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/end_reason.hpp"

namespace metrics {

class Counter {
 public:
  void inc() noexcept { v_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

class Gauge {
 public:
  void add(std::int64_t n) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  void set(std::int64_t n) noexcept { v_.store(n, std::memory_order_relaxed); }
  std::int64_t value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> v_{0};
};

// Durations counted in fixed buckets. Each observation adds to one bucket and to the sum; the
// cumulative counts and the total are formed when read.
class Histogram {
 public:
  // The buckets' upper bounds in seconds; a duration equal to a bound counts in its bucket. The
  // default suits requests; a histogram may have others, at most kMaxBounds, ascending.
  static constexpr std::array<double, 11> kBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                     0.5,   1,    2.5,   5,    10};
  static constexpr std::size_t kMaxBounds = 16;

  constexpr Histogram() : Histogram(kBounds) {}
  constexpr explicit Histogram(std::span<const double> bounds) : bounds_(bounds) {
    for (std::size_t i = 0; i < bounds.size() && i < kMaxBounds; ++i)
      boundNanos_[i] = static_cast<std::int64_t>(bounds[i] * 1e9 + 0.5);
  }

  void observe(std::chrono::nanoseconds d) noexcept;

  struct Snapshot {
    std::span<const double> bounds;
    std::array<std::uint64_t, kMaxBounds> cumulative{};  // observations up to each bound
    std::uint64_t count = 0;                             // all observations
    double sumSeconds = 0;
  };
  Snapshot snapshot() const noexcept;

 private:
  std::span<const double> bounds_;
  std::array<std::int64_t, kMaxBounds> boundNanos_{};
  std::array<std::atomic<std::uint64_t>, kMaxBounds + 1> buckets_{};  // the last one: +Inf
  std::atomic<std::uint64_t> sumNanos_{0};
};

using Label = std::pair<std::string_view, std::string_view>;
using Labels = std::initializer_list<Label>;

// The text of one scrape, family by family: each family's HELP and TYPE lines, then its samples.
class Exposition {
 public:
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

  // type: "counter", "gauge" or "histogram".
  void family(std::string_view name, std::string_view type, std::string_view help);
  template <std::integral T>
  void sample(std::string_view name, Labels labels, T value) {
    char buf[24];
    sampleText(name, labels, {buf, std::to_chars(buf, buf + sizeof buf, value).ptr});
  }
  void sample(std::string_view name, Labels labels, double value);
  // The _bucket, _sum and _count samples of a histogram, each with labels and, on the buckets,
  // "le".
  void histogram(std::string_view name, Labels labels, const Histogram::Snapshot& h);

  std::string take() { return std::move(out_); }

 private:
  void sampleText(std::string_view name, Labels labels, std::string_view value, Label extra = {});
  std::string out_;
};

// Label value escaping of the format: backslash, double quote and line feed.
void appendLabelValue(std::string& out, std::string_view value);

// The labels of the service's instruments.

enum class PbxOperation : std::uint8_t {
  Originate,
  CreateBridge,
  AddChannel,
  HangupChannel,
  DestroyBridge,
  GetChannel,
};
enum class HTTPRoute : std::uint8_t { Health, Call, Calls, CallByID, Metrics, Other };
// What became of a status callback: delivered, retried after a failed attempt, given up (after
// the last attempt, or at a 410), or dropped at once because the queue was full.
enum class CallbackOutcome : std::uint8_t { Delivered, Retried, GivenUp, Dropped };

// Recording.

void callStarted() noexcept;
// Once per call, when it stops being live ("ended" or "failed" for the first time).
void callEnded(EndReason why) noexcept;
void pbxRequest(PbxOperation op, bool ok, std::chrono::nanoseconds took) noexcept;
// One event of the PBX by its "type"; the types the service does not act on or log by name
// count as "other".
void eventReceived(std::string_view type) noexcept;
// +1 when the event stream opens, -1 when it closes.
void eventStreamOpen(int delta) noexcept;
// A new connection attempt after a loss or a failed attempt.
void eventStreamReconnect() noexcept;
void httpRequest(HTTPRoute route, unsigned status) noexcept;
void callback(CallbackOutcome outcome) noexcept;
// Messages taken into (+) or out of (-) the callbacks' queue.
void callbackQueued(std::int64_t delta) noexcept;
// A callback delivered, this long after the change it tells of.
void callbackDelivered(std::chrono::nanoseconds sinceChange) noexcept;
// A write to the store on disk that failed.
void storeError() noexcept;
// How many records wait to be written to the store now; set by its only writer.
void storeBacklog(std::int64_t records) noexcept;

// How many calls wait in the admission's queue now; set by its owner.
void queueLength(std::int64_t calls) noexcept;
// A call left the queue (started, timed out or hung up) after waiting this long.
void queueWaited(std::chrono::nanoseconds waited) noexcept;
// A POST /call refused with 429 because the queue was full.
void callRefused() noexcept;

// How many calls have a status now: its text and the count.
using StatusCount = std::pair<std::string_view, std::uint64_t>;

// Writes every family of the service; the calls by status are given by the call registry.
void writeAll(Exposition& out, std::span<const StatusCount> callsByStatus);

}  // namespace metrics
