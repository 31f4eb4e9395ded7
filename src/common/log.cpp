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

std::mutex logMu;
// All guarded by logMu.
LogSink testSink;
std::function<void(void (*)())> postFlush;  // empty: every line is written at once
std::string kept;
bool flushPosted = false;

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
  flushLog();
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
