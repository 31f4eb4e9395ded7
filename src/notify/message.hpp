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

// One message: its identifier, given when it is queued and the same on every attempt and after a
// restart; the change it tells of; its body, made when it is first sent unless given. A message
// read back from the store has its body, and of its change only the call's identifier and the
// time.
struct Message {
  std::string id;
  CallChange change;
  std::string body;
};

// Whoever keeps the messages beyond the process (the store on disk): told of every message
// queued and of every one finished (delivered or given up), under the notifier's lock, so it
// must only take them in.
class MessageKeeper {
 public:
  virtual ~MessageKeeper() = default;
  virtual void messageQueued(const Message& m) = 0;
  virtual void messageFinished(const std::string& id) = 0;
};

// A new message identifier: "msg_" and 32 hexadecimal digits, 16 of them random for the process,
// 16 a count of its messages.
std::string newMessageID();

// The body for one change: {"type":"call.<status>","timestamp":"<at, RFC 3339 UTC>","data":
// <the record>}, compact.
std::string messageBody(const CallChange& change);

}  // namespace notify
