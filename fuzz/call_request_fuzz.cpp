// decodeCallRequest and decodeTransferRequest never crash. Whether it refuses a body for its basic
// fields agrees with a plain model of those rules (for member names in ASCII); an accepted request
// holds valid UTF-8 and options within their limits, and no CR, LF, NUL or other control character
// reaches the PBX's query or the SIP headers. A last "EXTENSION" member always decides the field.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "api/call_request.hpp"
#include "common/json_value.hpp"
#include "common/json_writer.hpp"
#include "common/utf8.hpp"
#include "pbx/ari_url.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool validUTF8(std::string_view s) {
  return utf8::sanitize(s) == s;
}

bool noControls(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) return false;
  }
  return true;
}

bool noLineBreaks(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool sameBasics(const CallRequest& a, const CallRequest& b) {
  return a.Extension == b.Extension && a.Agent == b.Agent && a.AutoAnswer == b.AutoAnswer;
}

bool sameOptions(const CallOptions& a, const CallOptions& b) {
  return a.RingTimeout == b.RingTimeout && a.MaxDuration == b.MaxDuration &&
         a.CallerID == b.CallerID && a.Headers == b.Headers;
}

bool lowerEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}

// The basic rules applied the simple way: the request's extension, agent and auto_answer, or
// nullopt when the body is refused for them. False when a name has a non-ASCII byte (then the
// model does not say).
bool model(std::string_view body, std::optional<CallRequest>& want) {
  want.reset();
  Result<JSONValue> doc = json::parse(body);
  if (!doc || doc.value.isNull()) return true;
  const JSONValue::Object* members = doc.value.asObject();
  if (!members) return true;
  CallRequest req;
  for (const auto& [name, value] : *members) {
    std::string lower;
    for (char c : name) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
      lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (lower != "extension" && lower != "agent" && lower != "auto_answer") continue;
    if (value.isNull()) continue;
    if (lower == "auto_answer") {
      if (!value.asBool()) return true;
      req.AutoAnswer = *value.asBool();
    } else {
      if (!value.asString()) return true;
      (lower == "extension" ? req.Extension : req.Agent) = *value.asString();
    }
  }
  if (!req.Extension.empty()) want = req;
  return true;
}

// What an accepted request may hold, and what it sends the PBX.
void checkAccepted(const CallRequest& r, int ceiling) {
  check(!r.Extension.empty() && validUTF8(r.Extension) && validUTF8(r.Agent));
  const CallOptions& o = r.Options;
  check(o.RingTimeout >= 0 && o.RingTimeout <= 600);
  check(o.MaxDuration >= 0 && o.MaxDuration <= (ceiling ? ceiling : 86400));
  check(o.CallerID.size() <= 80 && validUTF8(o.CallerID) && noControls(o.CallerID));
  check(o.Headers.size() <= 16);
  for (std::size_t i = 0; i < o.Headers.size(); ++i) {
    const auto& [name, value] = o.Headers[i];
    check(name.size() >= 3 && name.size() <= 64 && name.starts_with("X-"));
    for (char c : name.substr(2))
      check((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    check(value.size() <= 256 && validUTF8(value) && noControls(value));
    // In byte order, no header twice under any spelling.
    if (i > 0) check(o.Headers[i - 1].first < name && !lowerEquals(o.Headers[i - 1].first, name));
  }
  // The phone leg's query and the AI leg's variables as the PBX gets them.
  std::vector<std::pair<std::string, std::string>> query = {
      {"endpoint", "PJSIP/" + r.Extension}, {"app", "dial"}, {"callerId", o.CallerID}};
  if (o.RingTimeout) query.emplace_back("timeout", std::to_string(o.RingTimeout));
  auto url = pbx::ariURL("http://127.0.0.1:8088", "/channels", std::move(query));
  check(!url.err && noLineBreaks(url.value.buffer()));
  std::string variables;
  for (const auto& [name, value] : o.Headers) {
    json::appendKey(variables, "PJSIP_HEADER(add," + name + ")", variables.empty());
    json::appendString(variables, value);
  }
  check(noLineBreaks(variables));
}

// The transfer's body: what it accepts may reach the PBX's query; it refuses with the call's
// texts or on_fail's; a body the call takes for its extension the transfer takes too.
void checkTransfer(std::string_view body, bool callAccepted) {
  Result<TransferOptions> t = decodeTransferRequest(body);
  if (t.err) {
    check(!callAccepted || *t.err != kExtensionRequired);
    check(*t.err == kExtensionRequired || t.err->starts_with("ring_timeout ") ||
          t.err->starts_with("caller_id ") || t.err->starts_with("on_fail "));
    return;
  }
  const TransferOptions& o = t.value;
  check(!o.Extension.empty() && validUTF8(o.Extension));
  check(o.RingTimeout >= 0 && o.RingTimeout <= 600);
  check(o.CallerID.size() <= 80 && validUTF8(o.CallerID) && noControls(o.CallerID));
  auto url = pbx::ariURL("http://127.0.0.1:8088", "/channels",
                         {{"endpoint", "PJSIP/" + o.Extension}, {"callerId", o.CallerID}});
  check(!url.err && noLineBreaks(url.value.buffer()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  Result<CallRequest> got = decodeCallRequest(body);
  const bool basicRefusal = got.err && *got.err == kExtensionRequired;
  if (!got.err) checkAccepted(got.value, 0);
  // Every other refusal names a member of the options.
  if (got.err && !basicRefusal)
    check(got.err->starts_with("ring_timeout ") || got.err->starts_with("max_duration ") ||
          got.err->starts_with("caller_id ") || got.err->starts_with("sip_headers"));
  checkTransfer(body, !got.err);
  std::optional<CallRequest> want;
  if (model(body, want)) {
    check(basicRefusal == !want.has_value());
    if (!got.err) check(sameBasics(got.value, *want));
  }

  // With a ceiling on max_duration the same body decodes the same or is refused for it.
  Result<CallRequest> capped = decodeCallRequest(body, 60);
  if (!capped.err) {
    checkAccepted(capped.value, 60);
    check(!got.err && sameBasics(capped.value, got.value) &&
          sameOptions(capped.value.Options, got.value.Options));
  } else if (!got.err) {
    check(*capped.err == "max_duration must be at most 60");
  }

  // A member "EXTENSION" added at the end of an object wins over every earlier extension member
  // and leaves the rest as it was.
  size_t last = body.find_last_not_of(" \t\r\n");
  if (last == std::string_view::npos || body[last] != '}') return 0;
  Result<JSONValue> doc = json::parse(body);
  if (!doc || !doc.value.isObject()) return 0;
  std::string extended(body.substr(0, last));
  if (!doc.value.asObject()->empty()) extended += ',';
  extended += R"("EXTENSION":"x\u00e9"})";
  Result<CallRequest> more = decodeCallRequest(extended);
  if (!got.err) {
    check(!more.err && more.value.Extension == "x\xC3\xA9" && more.value.Agent == got.value.Agent &&
          more.value.AutoAnswer == got.value.AutoAnswer &&
          sameOptions(more.value.Options, got.value.Options));
  } else if (!basicRefusal) {
    check(more.err == got.err);
  }
  return 0;
}
