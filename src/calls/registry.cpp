#include <mutex>

#include "calls/call_manager.hpp"

CallManager::CallManager(Config c, std::shared_ptr<pbx::HttpClient> client)
    : cfg(std::move(c)), httpCl(std::move(client)) {}

std::optional<Call> CallManager::GetCall(std::string_view id) const {
  std::shared_lock lock(mu);
  auto it = calls.find(id);
  if (it == calls.end()) return std::nullopt;
  return it->second;
}

std::vector<Call> CallManager::ListCalls() const {
  std::shared_lock lock(mu);
  std::vector<Call> out;
  out.reserve(calls.size());
  for (const auto& [id, call] : calls) out.push_back(call);
  return out;
}
