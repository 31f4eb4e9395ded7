#include "store/record.hpp"

#include <cstdint>
#include <type_traits>

namespace store {

namespace {

// Every member of the record with its tag. A tag, once used, keeps its meaning for good: add
// new members with new tags, and never reuse the tag of one removed.
template <class C, class F>
void forEachMember(C& c, F&& f) {
  f(1, c.ID);
  f(2, c.Extension);
  f(3, c.Agent);
  f(4, c.AutoAnswer);
  f(5, c.Status);
  f(6, c.PhoneChannelID);
  f(7, c.AIChannelID);
  f(8, c.BridgeID);
  f(9, c.CreatedAt);
  f(10, c.Error);
  f(11, c.AnsweredAt);
  f(12, c.EndedAt);
  f(13, c.Reason);
  f(14, c.HangupCause);
  f(15, c.PhoneCause);
  f(16, c.AICause);
  f(17, c.Rang);
  f(18, c.RingTimeout);
  f(19, c.MaxDuration);
  f(20, c.CallerID);
  f(21, c.SIPHeaders);
  f(22, c.Transfer.By);
  f(23, c.Transfer.Target);
  f(24, c.Transfer.ChannelID);
  f(25, c.Transfer.StartedAt);
  f(26, c.Transfer.AnsweredAt);
  f(27, c.Transfer.Result);
  f(28, c.Transfer.HangupOnFail);
  f(29, c.QueuedAt);
  f(30, c.StartedAt);
  f(31, c.IdempotencyKey);
  f(32, c.RequestDigest);
  f(33, c.Transfer.AgentLeft);
  f(34, c.Transfer.Cause);
}

void putVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

bool getVarint(std::string_view& in, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    const auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
std::int64_t unzigzag(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

// Each member is a number (integers, enumerations, flags, times) or a text. A number is
// written as its tag times two and the zigzag varint; a text as its tag times two plus one, its
// length and its bytes.
template <class T>
std::int64_t asNumber(const T& v) {
  if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>)
    return toNanos(v);
  else
    return static_cast<std::int64_t>(v);
}

template <class T>
void setNumber(T& v, std::int64_t n) {
  if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>)
    v = fromNanos(n);
  else
    v = static_cast<T>(n);
}

}  // namespace

std::int64_t toNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point fromNanos(std::int64_t ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ns)));
}

void encodeRecord(std::string& out, const Call& c) {
  forEachMember(c, [&out](unsigned tag, const auto& v) {
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<T, StoredText>) {
      // An empty text is the default: left out.
      if (v.empty()) return;
      putVarint(out, tag * 2 + 1);
      putVarint(out, v.size());
      out.append(v.view());
    } else {
      putVarint(out, tag * 2);
      putVarint(out, zigzag(asNumber(v)));
    }
  });
}

std::optional<Call> decodeRecord(std::string_view in) {
  Call c;
  while (!in.empty()) {
    std::uint64_t key, v;
    if (!getVarint(in, key) || !getVarint(in, v)) return std::nullopt;
    std::string_view text;
    if (key & 1) {
      if (v > in.size()) return std::nullopt;
      text = in.substr(0, v);
      in.remove_prefix(v);
    }
    bool typeMatches = true;
    forEachMember(c, [&](unsigned tag, auto& member) {
      if (tag != key / 2) return;
      using T = std::decay_t<decltype(member)>;
      if constexpr (std::is_same_v<T, StoredText>) {
        if (key & 1)
          member = StoredText(text);
        else
          typeMatches = false;
      } else {
        if (key & 1)
          typeMatches = false;
        else
          setNumber(member, unzigzag(v));
      }
    });
    if (!typeMatches) return std::nullopt;
  }
  // A record without its identifier, or with a status or reason this build does not know.
  if (c.ID.empty() || static_cast<std::size_t>(c.Status) >= kCallStatusCount ||
      static_cast<std::size_t>(c.Reason) > kEndReasons.size() ||
      c.Transfer.By > TransferBy::Client || c.Transfer.Result > TransferResult::Failed)
    return std::nullopt;
  return c;
}

}  // namespace store
