#pragma once
// Helpers shared by the tests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "calls/call.hpp"
#include "config/config.hpp"

namespace testenv {

inline constexpr const char* kToken = "secret-token";
// The header line that presents kToken.
inline const std::string kBearerLine = std::string("Authorization: Bearer ") + kToken + "\r\n";

// A configuration with the required settings set and the optional ones unset but for those in
// more (read as the loader reads them, a malformed one an error of the test); ARIHost/ARIWSHost
// point nowhere unless a test sets them.
Config testConfig(const SettingTexts& more = {});

// Polls cond until it holds or the deadline passes; returns whether it held.
bool waitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds deadline = std::chrono::seconds(10));

// A loopback port that was free a moment ago.
std::uint16_t freePort();

// The text of string member name of a JSON object text (first occurrence), or empty.
std::string jsonMember(const std::string& json, std::string_view name);

// Captures the process log while alive (log lines without their date prefix).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(std::string_view line) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// n records of calls that ended, "call-0" to "call-<n-1>", each created a second after the one
// before it and ended a minute after its creation by the phone's hang-up.
std::vector<Call> endedRecords(int n);

}  // namespace testenv
