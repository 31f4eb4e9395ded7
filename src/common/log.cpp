#include "common/log.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace {

// Past this many bytes kept, the lines are written without waiting for the loop.
constexpr std::size_t kMostKept = 64 * 1024;
// A flush that finds lines added since it was handed to the loop (the loop is busy making more)
// waits one more turn, while the kept text is under this size and its first line this young.
constexpr std::size_t kBatch = 16 * 1024;
constexpr auto kOldest = std::chrono::milliseconds(20);

std::mutex logMu;
// All guarded by logMu.
LogSink testSink;
std::function<void(void (*)())> postFlush;  // empty: every line is written at once
std::string kept;
bool flushPosted = false;
std::size_t keptAtPost = 0;  // the size of kept when the flush was last handed to the loop
bool flushWaited = false;    // the flush handed to the loop has waited a turn already
std::chrono::steady_clock::time_point firstKept;

// The date and time prefix changes once a second; keep the last one formatted.
time_t cachedSecond = -1;
char cachedPrefix[21];  // "YYYY/MM/DD HH:MM:SS "

void writeAll(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, n);
    if (w < 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Writes the kept lines; called under logMu.
void writeKept() {
  writeAll(kept.data(), kept.size());
  kept.clear();
}

void flushPending() {
  std::function<void(void (*)())> post;
  {
    std::lock_guard lock(logMu);
    // The first look cannot tell whether more is ready on the loop: it always waits a turn.
    const bool busy = (kept.size() != keptAtPost || !flushWaited) && kept.size() < kBatch &&
                      std::chrono::steady_clock::now() - firstKept < kOldest;
    flushWaited = true;
    if (!busy || !postFlush) {
      writeKept();
      flushPosted = false;
      return;
    }
    keptAtPost = kept.size();
    post = postFlush;
  }
  post(flushPending);
}

// Appends the line of message, stamped now, to kept; called under logMu.
void keep(std::string_view message) {
  time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    tm t{};
    localtime_r(&now, &t);
    std::strftime(cachedPrefix, sizeof cachedPrefix, "%Y/%m/%d %H:%M:%S ", &t);
    cachedSecond = now;
  }
  kept.append(cachedPrefix, 20).append(message).push_back('\n');
}

extern "C" void onCrash(int sig) {
  // Best effort: a crash inside the logger itself could find the text half written.
  writeAll(kept.data(), kept.size());
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void logLine(std::string_view message) {
  std::function<void(void (*)())> post;
  {
    std::lock_guard lock(logMu);
    if (testSink) {
      testSink(message);
      return;
    }
    keep(message);
    if (!postFlush || kept.size() >= kMostKept) {
      writeKept();
      return;
    }
    if (flushPosted) return;
    flushPosted = true;
    keptAtPost = kept.size();
    flushWaited = false;
    firstKept = std::chrono::steady_clock::now();
    post = postFlush;
  }
  post(flushPending);
}

void logFatal(std::string_view message) {
  logLine(message);
  flushLog(true);
  std::_Exit(1);
}

void batchLogLines(std::function<void(void (*)())> post) {
  std::lock_guard lock(logMu);
  postFlush = std::move(post);
}

void flushLog(bool stop) {
  std::lock_guard lock(logMu);
  writeKept();
  flushPosted = false;
  if (stop) postFlush = nullptr;
}

void flushLogOnCrash() {
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::signal(sig, onCrash);
}

void setLogSink(LogSink sink) {
  std::lock_guard lock(logMu);
  testSink = std::move(sink);
}
