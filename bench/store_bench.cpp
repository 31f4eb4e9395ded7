// The store on disk without the network: how many record changes a second the writer absorbs,
// how long reading back and taking up 1,000,000 records takes, and the resident set before and
// after the retention sweep removed them.
//
//   store_bench changes DIR N     N changes: N/5 records changed five times, then N new records
//   store_bench load DIR N        N records written, then read back into a registry
//   store_bench sweep N           N ended records taken up, then swept
//   store_bench fill FILE N       N records that ended two days ago written into FILE
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "calls/call_registry.hpp"
#include "calls/retention.hpp"
#include "common/text.hpp"
#include "store/call_store.hpp"
#include "store/record.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// An ended record shaped like the service's: a 35-character id, three channel and bridge ids.
Call record(std::size_t i, std::chrono::system_clock::time_point ended) {
  char id[64];
  std::snprintf(id, sizeof id, "%08zx-0000-4000-8000-%016zx", i, i * 2654435761u);
  Call c;
  c.ID = StoredText(id);
  c.Extension = StoredText("1001");
  c.Agent = StoredText("vassist");
  c.Status = CallStatus::Ended;
  c.PhoneChannelID = StoredText(cat("1765692000.", 2 * i));
  c.AIChannelID = StoredText(cat("1765692000.", 2 * i + 1));
  c.BridgeID = StoredText(cat("7d3e9f2a-1b4c-4d5e-8f6a-", i));
  c.CreatedAt = ended - 60s;
  c.AnsweredAt = ended - 55s;
  c.EndedAt = ended;
  c.Reason = EndReason::PhoneHangup;
  c.HangupCause = 16;
  return c;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

long rssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

std::unique_ptr<store::CallStore> openStore(const std::string& path) {
  auto s = store::CallStore::open(path);
  if (s.err) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), s.err->c_str());
    std::exit(1);
  }
  return std::move(s.value);
}

// Feeds the changes as fast as one thread can while the writer runs; the time until the last is
// on disk.
double absorb(store::CallStore& s, const std::vector<Call>& changes) {
  const auto start = Clock::now();
  for (const Call& c : changes) s.callChanged({c, true, {}});
  // Waits for the writer to take the rest; writePending then finds nothing or the remainder.
  while (!s.writePending() || s.backlog() != 0) {
  }
  return seconds(Clock::now() - start);
}

// How long single changes take to be readable in the file by another connection, the writer
// running: the longest and the median of `samples`, a change every 7 ms.
void latency(store::CallStore& s, const std::string& path, int samples) {
  auto reader = store::Database::open(path);
  auto look = reader.value.prepare("SELECT ended_at FROM calls WHERE call_id = ?1");
  if (reader.err || look.err) return;
  std::vector<double> took;
  const auto base = std::chrono::system_clock::now();
  for (int i = 0; i < samples; ++i) {
    Call c = record(0, base + std::chrono::milliseconds(i));
    const std::int64_t want = store::toNanos(c.EndedAt);
    const auto start = Clock::now();
    s.callChanged({c, true, {}});
    for (;;) {
      look.value.bind(1, c.ID.view());
      auto row = look.value.step();
      const bool seen = row.value && look.value.integer(0) == want;
      look.value.reset();
      if (seen) break;
      std::this_thread::sleep_for(100us);
    }
    took.push_back(seconds(Clock::now() - start) * 1000);
    std::this_thread::sleep_for(7ms);
  }
  std::sort(took.begin(), took.end());
  std::printf("a change readable in the file after %.1f ms at most, %.1f ms median (%d changes)\n",
              took.back(), took[took.size() / 2], samples);
}

int changes(const std::string& dir, std::size_t n) {
  const auto now = std::chrono::system_clock::now();
  {
    auto s = openStore(dir + "/changes.db");
    s->start();
    std::vector<Call> all;
    all.reserve(n);
    const std::size_t records = n / 5;
    for (int round = 0; round < 5; ++round)
      for (std::size_t i = 0; i < records; ++i) {
        Call c = record(i, now);
        c.Status = static_cast<CallStatus>(round);
        all.push_back(c);
      }
    const double t = absorb(*s, all);
    std::printf("changes %zu of %zu records: %.2f s, %.0f changes/s\n", n, records, t, n / t);
  }
  {
    auto s = openStore(dir + "/new.db");
    s->start();
    std::vector<Call> all;
    all.reserve(n);
    for (std::size_t i = 0; i < n; ++i) all.push_back(record(i, now));
    const double t = absorb(*s, all);
    std::printf("changes %zu, each a new record: %.2f s, %.0f changes/s\n", n, t, n / t);
    latency(*s, dir + "/new.db", 200);
  }
  return 0;
}

// Writes n records that ended at `ended` into the file at path.
void write(const std::string& path, std::size_t n, std::chrono::system_clock::time_point ended) {
  auto s = openStore(path);
  for (std::size_t i = 0; i < n; ++i) {
    s->callChanged({record(i, ended), true, {}});
    if (i % 100'000 == 99'999) s->writePending();
  }
  s->writePending();
  std::printf("file: %.1f MiB for %zu records\n",
              static_cast<double>(std::filesystem::file_size(path)) / (1 << 20), n);
}

int load(const std::string& dir, std::size_t n) {
  const std::string path = dir + "/load.db";
  write(path, n, std::chrono::system_clock::now());
  const auto start = Clock::now();
  auto s = openStore(path);
  auto records = s->load();
  const auto read = Clock::now();
  CallRegistry registry;
  registry.restore(std::move(records.value));
  const auto done = Clock::now();
  std::printf("load %zu records: open and read %.2f s, taken up %.2f s, total %.2f s\n",
              registry.ListCalls({.limit = 1}).empty() ? 0 : n, seconds(read - start),
              seconds(done - read), seconds(done - start));
  return 0;
}

int sweep(std::size_t n) {
  CallRegistry registry;
  const long idle = rssKiB();
  const auto ended = std::chrono::system_clock::now() - 48h;
  {
    std::vector<Call> records;
    records.reserve(n);
    for (std::size_t i = 0; i < n; ++i) records.push_back(record(i, ended));
    registry.restore(std::move(records));
  }
  malloc_trim(0);
  const long full = rssKiB();
  const auto start = Clock::now();
  std::size_t removed = 0;
  for (;;) {
    const std::size_t k = registry.removeEndedBefore(ended + 1s, CallRegistry::kSweepSlice);
    removed += k;
    if (k < CallRegistry::kSweepSlice) break;
  }
  registry.shrink();
  giveBackMemory();
  const auto done = Clock::now();
  const long after = rssKiB();
  std::printf(
      "sweep %zu records: RSS idle %ld KiB, with them %ld KiB, after the sweep %ld KiB "
      "(%+ld KiB over idle); sweep %.2f s\n",
      removed, idle, full, after, after - idle, seconds(done - start));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "changes" && argc == 4) return changes(argv[2], std::stoul(argv[3]));
  if (mode == "load" && argc == 4) return load(argv[2], std::stoul(argv[3]));
  if (mode == "sweep" && argc == 3) return sweep(std::stoul(argv[2]));
  if (mode == "fill" && argc == 4) {
    write(argv[2], std::stoul(argv[3]), std::chrono::system_clock::now() - 48h);
    return 0;
  }
  std::fprintf(stderr, "usage: store_bench changes DIR N | load DIR N | sweep N | fill FILE N\n");
  return 2;
}
