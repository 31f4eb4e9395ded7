#pragma once
// A call record's form on disk: a list of (tag, value) pairs, so a member added to Call needs
// one line in forEachMember (record.cpp) and nothing else: no column, no migration. A reader
// skips tags it does not know, so an older build reads what a newer one wrote within a schema.
#include <optional>
#include <string>
#include <string_view>

#include "calls/call.hpp"

namespace store {

// Appends the record's bytes to out.
void encodeRecord(std::string& out, const Call& c);
// The record of bytes, or none when they are malformed.
std::optional<Call> decodeRecord(std::string_view bytes);

// Nanoseconds since the epoch, as the store's columns keep times.
std::int64_t toNanos(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point fromNanos(std::int64_t ns);

}  // namespace store
