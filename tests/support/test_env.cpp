#include "support/test_env.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <regex>
#include <stdexcept>
#include <thread>

#include "common/log.hpp"

namespace testenv {

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  // The condition is tested before the clock, so it runs at least once even with a zero deadline.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::uint16_t freePort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // The acceptor closes on return, which lets the caller bind the port.
  return a.local_endpoint().port();
}

std::string jsonMember(const std::string& json, std::string_view name) {
  std::smatch m;
  // Matches the compact form without spaces: for id, {"id":"ch-1"} gives ch-1.
  const std::regex re("\"" + std::string(name) + "\":\"([^\"]*)\"");
  return std::regex_search(json, m, re) ? m[1].str() : "";
}

LogCapture::LogCapture() {
  setLogSink([this](std::string_view m) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(m);
  });
}

LogCapture::~LogCapture() {
  // The sink points to this object, so it must be removed before the members are destroyed.
  setLogSink(nullptr);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogCapture::contains(std::string_view line) const {
  std::lock_guard lock(mu_);
  return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

Config testConfig(const SettingTexts& more) {
  // The optional settings unset but for those given.
  SettingTexts texts{{"ARI_HOST", "http://127.0.0.1:9"},
                     {"ARI_WS_HOST", "ws://127.0.0.1:9"},
                     {"ARI_USER", "ari-user"},
                     {"ARI_PASS", "ari-pass"},
                     {"API_TOKEN", kToken},
                     {"API_PORT", "0"}};
  for (const auto& [name, text] : more) texts[name] = text;
  auto c = configFrom(texts);
  if (c.err) throw std::invalid_argument("test settings: " + *c.err);
  return c.value;
}

std::vector<Call> endedRecords(int n) {
  std::vector<Call> records;
  for (int i = 0; i < n; ++i) {
    Call c;
    c.ID = StoredText("call-" + std::to_string(i));
    c.Extension = StoredText("1001");
    c.Agent = StoredText("vassist");
    c.Status = CallStatus::Ended;
    c.CreatedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000 + i));
    c.EndedAt = c.CreatedAt + std::chrono::minutes(1);
    c.Reason = EndReason::PhoneHangup;
    records.push_back(c);
  }
  return records;
}

}  // namespace testenv
