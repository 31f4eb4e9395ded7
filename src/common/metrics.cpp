/*
 * Keeps the service's counts in one process-wide set of atomics and turns them into Prometheus
 * text on request. The recording functions pick a slot of the shared `instruments`, by enum value
 * or by a short search, and update it with relaxed atomics, so threads may record while another
 * one reads. writeAll loads the same slots and passes them to an Exposition, whose calls append to
 * a single string: a family first, then its samples. The name tables tie both sides together,
 * since a slot's index is also the index of its label text.
 */
#include "common/metrics.hpp"

#include <algorithm>

#include "common/version.hpp"

namespace metrics {

namespace {

// Backslash and line feed escaped, and the double quote too where the text is quoted.
void appendEscaped(std::string& out, std::string_view text, bool quoted) {
  // Going byte by byte is fine for UTF-8 text, because the escaped characters are ASCII and never
  // occur inside a multi-byte sequence. The text a"b stays as it is in a HELP line but becomes
  // a\"b in a label value.
  for (char c : text) {
    if (c == '\\')
      out.append("\\\\");
    else if (c == '\n')
      out.append("\\n");
    else if (quoted && c == '"')
      out.append("\\\"");
    else
      out.push_back(c);
  }
}

}  // namespace

// lower_bound finds the first bound not below the duration, and that index is the bucket. With the
// default bounds, exactly 5 ms goes to bucket 0, one nanosecond more to bucket 1, and 11 s passes
// every bound and lands in bucket 11, the +Inf one.
void Histogram::observe(std::chrono::nanoseconds d) noexcept {
  // A negative duration counts as zero; cast to unsigned below, it would otherwise add a huge
  // number to the sum.
  const std::int64_t ns = std::max<std::int64_t>(d.count(), 0);
  // Only the slots in use are searched: those after them hold zero, which would break the
  // ascending order lower_bound relies on.
  const auto bounds = std::span(boundNanos_).first(bounds_.size());
  const auto bucket = std::lower_bound(bounds.begin(), bounds.end(), ns);
  buckets_[static_cast<std::size_t>(bucket - bounds.begin())].fetch_add(1,
                                                                        std::memory_order_relaxed);
  // Bucket and sum are separate atomics, so a snapshot taken between the two additions sees the
  // observation in the count but not yet in the sum.
  sumNanos_.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
}

// Forms the running totals from the per-bucket counts: buckets 2, 3, 0 give 2, 5, 5. The total
// comes from the same loads, so even while others observe, the cumulative counts never fall and
// never exceed it.
Histogram::Snapshot Histogram::snapshot() const noexcept {
  Snapshot s;
  s.bounds = bounds_;
  // Runs one step past the bounds to take in the +Inf bucket, which goes into count but has no
  // entry in cumulative.
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    s.count += buckets_[i].load(std::memory_order_relaxed);
    if (i < bounds_.size()) s.cumulative[i] = s.count;
  }
  s.sumSeconds = static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

void appendLabelValue(std::string& out, std::string_view value) {
  appendEscaped(out, value, true);
}

// Must come before the samples of its family. Only the help text is escaped; name and type are
// written as given.
void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
  out_.append("# HELP ").append(name).push_back(' ');
  appendEscaped(out_, help, false);
  out_.append("\n# TYPE ").append(name).push_back(' ');
  out_.append(type).push_back('\n');
}

// to_chars picks the shortest text that reads back as the same double, whatever the locale, and
// that fits well within the buffer.
void Exposition::sample(std::string_view name, Labels labels, double value) {
  char buf[32];
  sampleText(name, labels, {buf, std::to_chars(buf, buf + sizeof buf, value).ptr});
}

// Writes the buckets in ascending order, then +Inf, _sum and _count. The views into the local
// buffers need to last only for each call, as sampleText copies the text into the output.
void Exposition::histogram(std::string_view name, Labels labels, const Histogram::Snapshot& h) {
  const std::string bucket = std::string(name) + "_bucket";
  for (std::size_t i = 0; i < h.bounds.size(); ++i) {
    char le[32];
    const auto end = std::to_chars(le, le + sizeof le, h.bounds[i]).ptr;
    char value[24];
    sampleText(bucket, labels,
               {value, std::to_chars(value, value + sizeof value, h.cumulative[i]).ptr},
               {"le", {le, end}});
  }
  char count[24];
  const std::string_view countText{count, std::to_chars(count, count + sizeof count, h.count).ptr};
  // The same text serves the +Inf bucket and _count, which the format requires to be equal.
  sampleText(bucket, labels, countText, {"le", "+Inf"});
  sample(std::string(name) + "_sum", labels, h.sumSeconds);
  sampleText(std::string(name) + "_count", labels, countText);
}

// Forms one whole sample line, such as x_bucket{op="a",le="0.5"} 3. The extra label goes last, and
// one with an empty name means there is none. Label values are escaped here, label names are not.
void Exposition::sampleText(std::string_view name, Labels labels, std::string_view value,
                            Label extra) {
  out_.append(name);
  bool first = true;
  auto label = [&](const Label& l) {
    out_.push_back(first ? '{' : ',');
    first = false;
    out_.append(l.first).append("=\"");
    appendLabelValue(out_, l.second);
    out_.push_back('"');
  };
  for (const Label& l : labels) label(l);
  if (!extra.first.empty()) label(extra);
  // first is still true when no label was written, and then there are no braces at all.
  if (!first) out_.push_back('}');
  out_.push_back(' ');
  out_.append(value).push_back('\n');
}

// The service's instruments.

namespace {

// In the order of PbxOperation, whose value is the index: HangupChannel is 3, "hangup_channel". A
// change to one needs the same change to the other.
constexpr std::string_view kOperations[] = {"originate",      "create_bridge",  "add_channel",
                                            "hangup_channel", "destroy_bridge", "get_channel"};
// The events the service acts on or logs by name, then "other".
constexpr std::string_view kEventTypes[] = {"StasisStart", "StasisEnd", "ChannelDestroyed",
                                            "ChannelStateChange", "other"};
// In the order of HTTPRoute. A call's id is not part of the label, so the number of series does
// not grow with the calls.
constexpr std::string_view kRoutes[] = {"/health",    "/call",    "/calls",
                                        "/call/{id}", "/metrics", "other"};
// In the order of CallbackOutcome.
constexpr std::string_view kCallbackOutcomes[] = {"delivered", "retried", "given_up", "dropped"};
// From a first attempt that succeeds to the last retry an hour later.
constexpr std::array<double, 13> kCallbackBounds = {0.05, 0.1, 0.25, 0.5, 1,    2.5, 5,
                                                    15,   60,  300,  900, 1800, 3600};
// From a call that waited for the pace's next start to one that waited the longest time-out.
constexpr std::array<double, 14> kQueueBounds = {0.1, 0.25, 0.5, 1,   2.5, 5,    10,
                                                 30,  60,   120, 300, 600, 1800, 3600};
// HTTP statuses 100 to 599.
constexpr unsigned kFirstStatus = 100, kStatuses = 500;

template <class E>
constexpr std::size_t at(E e) {
  return static_cast<std::size_t>(e);
}

// The arrays take their sizes from the name tables, so the loops of writeAll cover every slot.
// Indexing is unchecked: an enum value without a name in its table would reach past the end.
struct Instruments {
  Counter callsStarted;
  std::array<Counter, kEndReasons.size()> callsEnded;                      // by EndReason, less one
  std::array<std::array<Counter, 2>, std::size(kOperations)> pbxRequests;  // [op][ok, error]
  std::array<Histogram, std::size(kOperations)> pbxDurations;
  Gauge streamOpen;
  Counter streamReconnects;
  Counter storeErrors;
  Gauge storeBacklog;
  std::array<Counter, std::size(kEventTypes)> events;
  std::array<std::array<Counter, kStatuses>, std::size(kRoutes)> http;  // [route][status - 100]
  std::array<Counter, std::size(kCallbackOutcomes)> callbacks;
  Gauge callbackQueue;
  // The histogram keeps a span of these bounds, not a copy, so they must live as long as it does.
  Histogram callbackDelivery{kCallbackBounds};
  Gauge queueLength;
  Histogram queueWait{kQueueBounds};
  Counter refused;
};

// Constant-initialised: every member starts at zero before any code runs.
constinit Instruments instruments;

}  // namespace

void callStarted() noexcept {
  instruments.callsStarted.inc();
}

// None has no counter and is left out before the index is formed. The reason with value 1 uses
// slot 0, which writeAll labels with kEndReasons[0].
void callEnded(EndReason why) noexcept {
  if (why != EndReason::None) instruments.callsEnded[at(why) - 1].inc();
}

// Failed requests are timed too, in the same histogram as successful ones, so its count is that of
// both outcomes together.
void pbxRequest(PbxOperation op, bool ok, std::chrono::nanoseconds took) noexcept {
  instruments.pbxRequests[at(op)][ok ? 0 : 1].inc();
  instruments.pbxDurations[at(op)].observe(took);
}

// The search stops at the last entry without comparing it, so an unknown or empty type ends there:
// "StasisEnd" gives 1, an unlisted type gives 4, "other".
void eventReceived(std::string_view type) noexcept {
  std::size_t i = 0;
  while (i + 1 < std::size(kEventTypes) && kEventTypes[i] != type) ++i;
  instruments.events[i].inc();
}

// The gauge is a running sum, so each +1 needs its -1, or it stays off for the rest of the
// process.
void eventStreamOpen(int delta) noexcept {
  instruments.streamOpen.add(delta);
}

void eventStreamReconnect() noexcept {
  instruments.streamReconnects.inc();
}

void storeError() noexcept {
  instruments.storeErrors.inc();
}

void storeBacklog(std::int64_t records) noexcept {
  instruments.storeBacklog.set(records);
}

// A status outside 100 to 599 is not counted, as it has no slot; 404 goes to slot 304.
void httpRequest(HTTPRoute route, unsigned status) noexcept {
  if (status >= kFirstStatus && status < kFirstStatus + kStatuses)
    instruments.http[at(route)][status - kFirstStatus].inc();
}

void callback(CallbackOutcome outcome) noexcept {
  instruments.callbacks[at(outcome)].inc();
}

void callbackQueued(std::int64_t delta) noexcept {
  instruments.callbackQueue.add(delta);
}

void callbackDelivered(std::chrono::nanoseconds sinceChange) noexcept {
  instruments.callbackDelivery.observe(sinceChange);
}

void queueLength(std::int64_t calls) noexcept {
  instruments.queueLength.set(calls);
}

void queueWaited(std::chrono::nanoseconds waited) noexcept {
  instruments.queueWait.observe(waited);
}

void callRefused() noexcept {
  instruments.refused.inc();
}

// Each value is loaded on its own while recording goes on, so related families may differ by the
// events that arrive during the scrape.
void writeAll(Exposition& out, std::span<const StatusCount> callsByStatus) {
  out.family("callbridge_build_info", "gauge", "The service's version; always 1.");
  out.sample("callbridge_build_info", {{"version", serviceVersion()}}, 1);

  out.family("callbridge_calls_started_total", "counter", "Calls started.");
  out.sample("callbridge_calls_started_total", {}, instruments.callsStarted.value());

  out.family("callbridge_calls", "gauge", "Calls by their status now.");
  // With no statuses given, the family has only its HELP and TYPE lines.
  for (const auto& [status, n] : callsByStatus)
    out.sample("callbridge_calls", {{"status", status}}, n);

  out.family("callbridge_calls_ended_total", "counter",
             "Calls that stopped, by what stopped them first.");
  // Reasons that never occurred are written as 0, so their series exist from the first scrape.
  for (std::size_t i = 0; i < kEndReasons.size(); ++i)
    out.sample("callbridge_calls_ended_total", {{"reason", kEndReasons[i]}},
               instruments.callsEnded[i].value());

  out.family("callbridge_queue_length", "gauge",
             "Calls waiting for the pace or the limits to let them start.");
  out.sample("callbridge_queue_length", {}, instruments.queueLength.value());

  out.family("callbridge_queue_wait_seconds", "histogram",
             "Time calls waited in the queue, counted as each left it (started, timed out or "
             "hung up).");
  out.histogram("callbridge_queue_wait_seconds", {}, instruments.queueWait.snapshot());

  out.family("callbridge_calls_refused_total", "counter",
             "POST /call requests answered 429 because the queue was full.");
  out.sample("callbridge_calls_refused_total", {}, instruments.refused.value());

  out.family("callbridge_pbx_requests_total", "counter",
             "Requests to the PBX's REST interface by operation and outcome.");
  for (std::size_t i = 0; i < std::size(kOperations); ++i) {
    out.sample("callbridge_pbx_requests_total", {{"operation", kOperations[i]}, {"outcome", "ok"}},
               instruments.pbxRequests[i][0].value());
    out.sample("callbridge_pbx_requests_total",
               {{"operation", kOperations[i]}, {"outcome", "error"}},
               instruments.pbxRequests[i][1].value());
  }

  out.family("callbridge_pbx_request_duration_seconds", "histogram",
             "Time from the start of a PBX request to its outcome, by operation.");
  for (std::size_t i = 0; i < std::size(kOperations); ++i)
    out.histogram("callbridge_pbx_request_duration_seconds", {{"operation", kOperations[i]}},
                  instruments.pbxDurations[i].snapshot());

  out.family("callbridge_event_stream_connected", "gauge",
             "Whether the PBX's event stream is open (1) or not (0).");
  out.sample("callbridge_event_stream_connected", {}, instruments.streamOpen.value());

  out.family("callbridge_event_stream_reconnects_total", "counter",
             "Attempts to open the event stream after a loss or a failed attempt.");
  out.sample("callbridge_event_stream_reconnects_total", {}, instruments.streamReconnects.value());

  out.family("callbridge_events_total", "counter", "Events received from the PBX by type.");
  for (std::size_t i = 0; i < std::size(kEventTypes); ++i)
    out.sample("callbridge_events_total", {{"type", kEventTypes[i]}},
               instruments.events[i].value());

  out.family("callbridge_http_requests_total", "counter",
             "Control API requests answered, by route and status.");
  // Codes never answered are skipped, as six routes of 500 statuses would make 3000 lines. Slot
  // 102 becomes code "202". The string made for the code is a temporary that lives until the
  // sample call ends, so its label must not be kept in a variable beyond that.
  for (std::size_t r = 0; r < std::size(kRoutes); ++r)
    for (unsigned s = 0; s < kStatuses; ++s)
      if (const std::uint64_t n = instruments.http[r][s].value())
        out.sample("callbridge_http_requests_total",
                   {{"route", kRoutes[r]}, {"code", std::to_string(kFirstStatus + s)}}, n);

  out.family("callbridge_callbacks_total", "counter",
             "Status callbacks by outcome: delivered, retried (each retry), given up, dropped.");
  for (std::size_t i = 0; i < std::size(kCallbackOutcomes); ++i)
    out.sample("callbridge_callbacks_total", {{"outcome", kCallbackOutcomes[i]}},
               instruments.callbacks[i].value());

  out.family("callbridge_callback_queue", "gauge",
             "Status callbacks queued and not yet delivered or given up.");
  out.sample("callbridge_callback_queue", {}, instruments.callbackQueue.value());

  out.family("callbridge_callback_delivery_seconds", "histogram",
             "Time from a change of a call's status to the delivery of its callback.");
  out.histogram("callbridge_callback_delivery_seconds", {},
                instruments.callbackDelivery.snapshot());

  out.family("callbridge_store_errors_total", "counter",
             "Writes to the store on disk that failed; each is retried.");
  out.sample("callbridge_store_errors_total", {}, instruments.storeErrors.value());

  out.family("callbridge_store_backlog", "gauge", "Records whose changes wait to be written.");
  out.sample("callbridge_store_backlog", {}, instruments.storeBacklog.value());
}

}  // namespace metrics
