#pragma once
// One status callback: its body, its identifier and its signature. Pure functions; the sending
// is notifier.hpp's.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "calls/call_listener.hpp"

namespace notify {

// The signing key held by a secret of the form "whsec_<base64>": the decoded bytes, or none
// when the secret has another form.
std::optional<std::string> signingKey(std::string_view secret);

// "v1," and the base64 of HMAC-SHA256(key, id "." timestamp "." body).
std::string signature(std::string_view key, std::string_view id, std::int64_t timestamp,
                      std::string_view body);

// A new message identifier: "msg_" and 32 hexadecimal digits of random bytes.
std::string newMessageID();

// The body for one change: {"type":"call.<status>","timestamp":"<at, RFC 3339 UTC>","data":
// <the record>}, compact.
std::string messageBody(const CallChange& change);

}  // namespace notify
