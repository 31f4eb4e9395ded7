#include <algorithm>
#include <mutex>

#include "calls/call_manager.hpp"
#include "net/http_client.hpp"
#include "pbx/ari.hpp"

CallManager::CallManager(Config c, std::shared_ptr<net::HTTPClient> client)
    : cfg(c),
      httpCl(client),
      pbx_(std::make_shared<pbx::ARIClient>(std::move(c), client)),
      flowEx_(client->executor()) {}

CallManager::CallManager(Config c, std::shared_ptr<pbx::PBX> pbx)
    : cfg(std::move(c)), pbx_(std::move(pbx)) {}

std::optional<Call> CallManager::GetCall(std::string_view id) const {
  std::shared_lock lock(mu);
  auto it = calls.find(id);
  if (it == calls.end()) return std::nullopt;
  return it->second;
}

namespace {

// Newest first: the later creation time, then the smaller identifier.
bool newer(const Call* a, const Call* b) {
  if (a->CreatedAt != b->CreatedAt) return a->CreatedAt > b->CreatedAt;
  return a->ID.view() < b->ID.view();
}

// Orders records by creation time (oldest first, or newest first), then by the smaller
// identifier. The times are sorted beside the pointers, so that most comparisons do not reach
// into the records.
void sortByCreation(std::vector<const Call*>& records, bool newestFirst) {
  struct Keyed {
    std::chrono::system_clock::rep at;
    const Call* call;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(records.size());
  for (const Call* c : records) keyed.push_back({c->CreatedAt.time_since_epoch().count(), c});
  std::sort(keyed.begin(), keyed.end(), [newestFirst](const Keyed& a, const Keyed& b) {
    if (a.at != b.at) return newestFirst ? a.at > b.at : a.at < b.at;
    return a.call->ID.view() < b.call->ID.view();
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) records[i] = keyed[i].call;
}

std::vector<Call> copies(const std::vector<const Call*>& records) {
  std::vector<Call> out;
  out.reserve(records.size());
  for (const Call* c : records) out.push_back(*c);
  return out;
}

}  // namespace

// Every record, oldest first; called with mu held.
std::vector<const Call*> CallManager::plainList() const {
  std::vector<const Call*> out;
  out.reserve(calls.size());
  for (const auto& [id, call] : calls) out.push_back(&call);
  // Oldest first, so that the list does not depend on the map's history: the same records give
  // the same list, before a restart and after it.
  sortByCreation(out, false);
  return out;
}

// The records that pass f, newest first; called with mu held.
std::vector<const Call*> CallManager::filteredList(const CallFilter& f) const {
  std::vector<const Call*> out;
  const bool bounded = f.limit < calls.size();
  if (bounded) out.reserve(f.limit + 1);
  for (const auto& [id, call] : calls) {
    if (f.statuses && !(f.statuses & (1u << static_cast<unsigned>(call.Status)))) continue;
    if (call.CreatedAt < f.since) continue;
    if (!bounded) {
      out.push_back(&call);
      continue;
    }
    // The newest `limit` so far as a heap whose top is the oldest of them.
    if (out.size() == f.limit && !newer(&call, out.front())) continue;
    out.push_back(&call);
    std::push_heap(out.begin(), out.end(), newer);
    if (out.size() > f.limit) {
      std::pop_heap(out.begin(), out.end(), newer);
      out.pop_back();
    }
  }
  sortByCreation(out, true);
  return out;
}

std::vector<Call> CallManager::ListCalls() const {
  std::shared_lock lock(mu);
  return copies(plainList());
}

std::vector<Call> CallManager::ListCalls(const CallFilter& f) const {
  std::shared_lock lock(mu);
  return copies(filteredList(f));
}

std::unique_ptr<CallList> CallManager::ListCallsJSON() const {
  std::shared_lock lock(mu);
  return std::make_unique<CallList>(mu, plainList());
}

std::unique_ptr<CallList> CallManager::ListCallsJSON(const CallFilter& f) const {
  std::shared_lock lock(mu);
  return std::make_unique<CallList>(mu, filteredList(f));
}

std::array<std::uint64_t, CallManager::kStatuses> CallManager::CountByStatus() const {
  std::shared_lock lock(mu);
  return byStatus_;
}

// The PBX operations: the flow's names for the PBX's.

CallManager::awaitable<Result<std::string>> CallManager::originate(
    std::string endpoint, std::string callerID, bool autoAnswer, int ringTimeout,
    pbx::ChannelVariables variables) {
  return pbx_->originate(std::move(endpoint), std::move(callerID), autoAnswer, ringTimeout,
                         std::move(variables));
}

void CallManager::applyOptions(Call& call, CallOptions& options) const {
  if (options.RingTimeout == 0) options.RingTimeout = cfg.ringTimeoutSeconds;
  if (options.MaxDuration == 0) options.MaxDuration = cfg.maxCallDurationSeconds;
  if (options.CallerID.empty()) options.CallerID = cfg.AICallerID;
  call.RingTimeout = static_cast<std::uint16_t>(options.RingTimeout);
  call.MaxDuration = static_cast<std::uint32_t>(options.MaxDuration);
  // Most calls keep the setting's caller id: it is not stored again for each of them.
  if (options.CallerID != cfg.AICallerID) call.CallerID = StoredText(options.CallerID);
  if (!options.Headers.empty()) call.SIPHeaders = StoredText(packHeaders(options.Headers));
}

pbx::ChannelVariables CallManager::aiVariables(const Call& call) const {
  SIPHeaders headers;
  {
    std::shared_lock lock(mu);
    if (call.SIPHeaders.empty()) return {};
    headers = unpackHeaders(call.SIPHeaders);
  }
  pbx::ChannelVariables out;
  out.reserve(headers.size());
  for (auto& [name, value] : headers)
    out.emplace_back("PJSIP_HEADER(add," + name + ")", std::move(value));
  return out;
}

CallManager::awaitable<Result<std::string>> CallManager::createBridge() {
  return pbx_->createBridge();
}

CallManager::awaitable<Error> CallManager::addChannelToBridge(std::string bridgeID,
                                                              std::string channelID) {
  return pbx_->addChannelToBridge(std::move(bridgeID), std::move(channelID));
}

CallManager::awaitable<void> CallManager::hangupChannel(std::string channelID) {
  return pbx_->hangupChannel(std::move(channelID));
}

CallManager::awaitable<void> CallManager::destroyBridge(std::string bridgeID) {
  return pbx_->destroyBridge(std::move(bridgeID));
}
