#include "common/log.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace {

std::mutex logMu;
LogSink testSink;  // guarded by logMu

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

}  // namespace

void logLine(std::string_view message) {
  std::lock_guard lock(logMu);
  if (testSink) {
    testSink(message);
    return;
  }
  time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    tm t{};
    localtime_r(&now, &t);
    std::strftime(cachedPrefix, sizeof cachedPrefix, "%Y/%m/%d %H:%M:%S ", &t);
    cachedSecond = now;
  }
  std::string line;
  line.reserve(20 + message.size() + 1);
  line.append(cachedPrefix, 20).append(message).push_back('\n');
  writeAll(line.data(), line.size());
}

void logFatal(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

void setLogSink(LogSink sink) {
  std::lock_guard lock(logMu);
  testSink = std::move(sink);
}
