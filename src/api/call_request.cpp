#include "api/call_request.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/json_value.hpp"
#include "common/utf8.hpp"

namespace {

enum class Field {
  None,
  Extension,
  Agent,
  AutoAnswer,
  RingTimeout,
  MaxDuration,
  CallerID,
  SIPHeaders,
  OnFail
};

constexpr int kMaxRingTimeout = 600;
constexpr int kMaxDuration = 86400;
constexpr std::size_t kMaxCallerID = 80;
constexpr std::size_t kMaxHeaders = 16;
constexpr std::size_t kMaxHeaderName = 64;  // "X-" and 62 more
constexpr std::size_t kMaxHeaderValue = 256;
constexpr std::size_t kMaxShownName = 100;  // of a refused name, in its error text

constexpr std::string_view kBadRingTimeout = "ring_timeout must be an integer from 1 to 600";
constexpr std::string_view kBadCallerID =
    "caller_id must be a string of 1 to 80 bytes without control characters";

// Whether name equals upper, an upper-case ASCII field name, under simple case folding: ASCII
// letters match either case, and the only non-ASCII letters whose folding class holds an ASCII
// letter are U+017F LATIN SMALL LETTER LONG S (with 's') and U+212A KELVIN SIGN (with 'k').
bool foldEquals(std::string_view name, std::string_view upper) {
  size_t i = 0;
  for (char want : upper) {
    if (i == name.size()) return false;
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == want) {
      ++i;
    } else if (want == 'S' && name.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'K' && name.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == name.size();
}

Field fieldOf(std::string_view name) {
  if (foldEquals(name, "EXTENSION")) return Field::Extension;
  if (foldEquals(name, "AGENT")) return Field::Agent;
  if (foldEquals(name, "AUTO_ANSWER")) return Field::AutoAnswer;
  if (foldEquals(name, "RING_TIMEOUT")) return Field::RingTimeout;
  if (foldEquals(name, "MAX_DURATION")) return Field::MaxDuration;
  if (foldEquals(name, "CALLER_ID")) return Field::CallerID;
  if (foldEquals(name, "SIP_HEADERS")) return Field::SIPHeaders;
  if (foldEquals(name, "ON_FAIL")) return Field::OnFail;
  return Field::None;
}

// The value of a JSON number literal (as the strict reader accepted it) when it is a whole
// number from 0 to 10^10; none for a fraction, a negative number other than -0, or a larger one.
// Worked out on the digits, so 5.0, 5e0 and 500e-2 are 5 exactly and 1e400 is simply too large.
std::optional<std::int64_t> wholeNumber(std::string_view literal) {
  const bool negative = literal.starts_with('-');
  if (negative) literal.remove_prefix(1);
  const std::size_t e = literal.find_first_of("eE");
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view text = literal.substr(e + 1);
    const bool down = text.starts_with('-');
    if (down || text.starts_with('+')) text.remove_prefix(1);
    // Saturated: anything beyond a million is out of range either way.
    for (char c : text) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000);
    if (down) exponent = -exponent;
  }
  const std::string_view mantissa = literal.substr(0, e);
  std::string digits(mantissa.substr(0, mantissa.find('.')));
  if (const std::size_t dot = mantissa.find('.'); dot != std::string_view::npos) {
    digits.append(mantissa.substr(dot + 1));
    exponent -= static_cast<std::int64_t>(mantissa.size() - dot - 1);
  }
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  digits.erase(0, first);
  while (digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  if (negative || exponent < 0 || static_cast<std::int64_t>(digits.size()) + exponent > 10)
    return std::nullopt;
  std::int64_t v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  for (std::int64_t i = 0; i < exponent; ++i) v *= 10;
  return v;
}

// The number of seconds value gives when it is a whole number from 1 to most.
std::optional<int> seconds(const JSONValue& value, int most) {
  const JSONValue::Number* n = value.asNumber();
  if (!n) return std::nullopt;
  std::optional<std::int64_t> v = wholeNumber(n->text);
  if (!v || *v < 1 || *v > most) return std::nullopt;
  return static_cast<int>(*v);
}

// Whether s holds a control character: C0, DEL, or C1 (U+0080 to U+009F, C2 80 to C2 9F in
// UTF-8; the reader has made every string valid UTF-8).
bool hasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// A string of at most most bytes (and at least one when nonEmpty) without control characters.
const std::string* plainText(const JSONValue& value, std::size_t most, bool nonEmpty) {
  const std::string* s = value.asString();
  if (!s || s->size() > most || (nonEmpty && s->empty()) || hasControl(*s)) return nullptr;
  return s;
}

bool validHeaderName(std::string_view name) {
  if (!name.starts_with("X-") || name.size() < 3 || name.size() > kMaxHeaderName) return false;
  return std::all_of(name.begin() + 2, name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool sameHeader(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// A name as an error text shows it: whole when short, else its first bytes (whole characters)
// and an ellipsis, so that a refusal stays small whatever the body held.
std::string shownName(std::string_view name) {
  if (name.size() <= kMaxShownName) return std::string(name);
  std::size_t n = 0;
  while (n < kMaxShownName) {
    const std::size_t len = utf8::seqLen(name.substr(n));
    if (len == 0 || n + len > kMaxShownName) break;
    n += len;
  }
  return std::string(name.substr(0, n)) + "\xE2\x80\xA6";
}

// Reads the sip_headers object into headers, or tells the refusal.
Error readHeaders(const JSONValue& value, SIPHeaders& headers) {
  const JSONValue::Object* members = value.asObject();
  if (!members || members->size() > kMaxHeaders)
    return "sip_headers must be an object of at most 16 members";
  SIPHeaders read;
  for (const auto& member : *members) {
    // Named, not a structured binding: clang 14 does not let the lambda below capture one.
    const std::string& name = member.first;
    const JSONValue& v = member.second;
    if (!validHeaderName(name))
      return "sip_headers: " + shownName(name) + " is not a valid header name";
    const std::string* text = plainText(v, kMaxHeaderValue, false);
    if (!text)
      return "sip_headers: " + name +
             " must be a string of at most 256 bytes without control characters";
    auto same = std::find_if(read.begin(), read.end(),
                             [&](const auto& h) { return sameHeader(h.first, name); });
    if (same == read.end())
      read.emplace_back(name, *text);
    else
      *same = {name, *text};
  }
  std::sort(read.begin(), read.end());
  headers = std::move(read);
  return std::nullopt;
}

// Applies the members of today's three fields; false when one has the wrong type.
bool readBasics(const JSONValue::Object& members, CallRequest& req) {
  for (const auto& [name, value] : members) {
    Field f = fieldOf(name);
    if (value.isNull()) continue;
    if (f == Field::AutoAnswer) {
      const bool* b = value.asBool();
      if (!b) return false;
      req.AutoAnswer = *b;
    } else if (f == Field::Extension || f == Field::Agent) {
      const std::string* s = value.asString();
      if (!s) return false;
      (f == Field::Extension ? req.Extension : req.Agent) = *s;
    }
  }
  return true;
}

// Applies the members of the options, refusing the first that breaks its rule.
Error readOptions(const JSONValue::Object& members, int ceiling, CallOptions& opts) {
  for (const auto& [name, value] : members) {
    if (value.isNull()) continue;
    switch (fieldOf(name)) {
      case Field::RingTimeout: {
        auto s = seconds(value, kMaxRingTimeout);
        if (!s) return std::string(kBadRingTimeout);
        opts.RingTimeout = *s;
        break;
      }
      case Field::MaxDuration: {
        auto s = seconds(value, kMaxDuration);
        if (!s) return "max_duration must be an integer from 1 to 86400";
        if (ceiling > 0 && *s > ceiling)
          return "max_duration must be at most " + std::to_string(ceiling);
        opts.MaxDuration = *s;
        break;
      }
      case Field::CallerID: {
        const std::string* s = plainText(value, kMaxCallerID, true);
        if (!s) return std::string(kBadCallerID);
        opts.CallerID = *s;
        break;
      }
      case Field::SIPHeaders:
        if (Error err = readHeaders(value, opts.Headers)) return err;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<CallRequest> decodeCallRequest(std::string_view body, int maxDuration) {
  using R = Result<CallRequest>;
  Result<JSONValue> doc = json::parse(body);
  if (!doc) return R::fail(std::string(kExtensionRequired));
  CallRequest req;
  if (doc.value.isNull()) return R::fail(std::string(kExtensionRequired));
  const JSONValue::Object* members = doc.value.asObject();
  // Members apply in document order, so the last of several naming one field wins; a wrong type
  // anywhere fails the whole body, even when a later member would have set the field.
  if (!members || !readBasics(*members, req) || req.Extension.empty())
    return R::fail(std::string(kExtensionRequired));
  if (Error err = readOptions(*members, maxDuration, req.Options)) return R::fail(std::move(*err));
  return R{std::move(req), std::nullopt};
}

Result<TransferOptions> decodeTransferRequest(std::string_view body) {
  using R = Result<TransferOptions>;
  Result<JSONValue> doc = json::parse(body);
  const JSONValue::Object* members = doc ? doc.value.asObject() : nullptr;
  if (!members) return R::fail(std::string(kExtensionRequired));
  TransferOptions req;
  for (const auto& [name, value] : *members)
    if (fieldOf(name) == Field::Extension && !value.isNull()) {
      const std::string* s = value.asString();
      if (!s) return R::fail(std::string(kExtensionRequired));
      req.Extension = *s;
    }
  if (req.Extension.empty()) return R::fail(std::string(kExtensionRequired));
  for (const auto& [name, value] : *members) {
    if (value.isNull()) continue;
    switch (fieldOf(name)) {
      case Field::RingTimeout: {
        auto s = seconds(value, kMaxRingTimeout);
        if (!s) return R::fail(std::string(kBadRingTimeout));
        req.RingTimeout = *s;
        break;
      }
      case Field::CallerID: {
        const std::string* s = plainText(value, kMaxCallerID, true);
        if (!s) return R::fail(std::string(kBadCallerID));
        req.CallerID = *s;
        break;
      }
      case Field::OnFail: {
        const std::string* s = value.asString();
        if (!s || (*s != "return" && *s != "hangup"))
          return R::fail(R"(on_fail must be "return" or "hangup")");
        req.HangupOnFail = *s == "hangup";
        break;
      }
      default:
        break;
    }
  }
  return R{std::move(req), std::nullopt};
}
