#include "notify/message.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <atomic>
#include <ctime>
#include <stdexcept>

#include "common/base64.hpp"
#include "common/json_writer.hpp"
#include "common/text.hpp"

namespace notify {

std::optional<std::string> signingKey(std::string_view secret) {
  constexpr std::string_view kPrefix = "whsec_";
  if (!secret.starts_with(kPrefix)) return std::nullopt;
  return base64Decode(secret.substr(kPrefix.size()));
}

std::string signature(std::string_view key, std::string_view id, std::int64_t timestamp,
                      std::string_view body) {
  const std::string signed_ = cat(id, '.', timestamp, '.', body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signed_.data()), signed_.size(), mac, &n);
  return "v1," + base64Encode({reinterpret_cast<const char*>(mac), n});
}

std::string newMessageID() {
  // 64 random bits drawn once per process, then a count: unique within the process without a
  // draw per message (which took most of a change's cost under the registry's lock), and across
  // processes but for a chance of 2^-64 per pair of starts.
  static const std::uint64_t process = [] {
    std::uint64_t bits = 0;
    // The generator fails only when it cannot be seeded at all, which nothing here can mend.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&bits), sizeof bits) != 1)
      throw std::runtime_error("no random bytes");
    return bits;
  }();
  static std::atomic<std::uint64_t> count{0};
  const std::uint64_t parts[] = {process, count.fetch_add(1, std::memory_order_relaxed)};
  constexpr char kDigits[] = "0123456789abcdef";
  std::string id = "msg_";
  id.reserve(36);
  for (std::uint64_t part : parts)
    for (int shift = 60; shift >= 0; shift -= 4) id.push_back(kDigits[(part >> shift) & 15]);
  return id;
}

std::string messageBody(const CallChange& change) {
  std::string out = "{";
  json::appendKey(out, "type", true);
  json::appendString(out, cat("call.", statusText(change.record.Status)));
  json::appendKey(out, "timestamp", false);
  json::appendString(out, formatRFC3339UTC(change.at));
  json::appendKey(out, "data", false);
  appendCallJSON(out, change.record);
  out.push_back('}');
  return out;
}

}  // namespace notify
