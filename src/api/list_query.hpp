#pragma once
// The query of GET /calls: status (one status or a comma list), since (RFC 3339: created at or
// after) and limit (1 to 10,000).
#include <chrono>
#include <optional>
#include <string_view>

#include "calls/call.hpp"
#include "common/error.hpp"

namespace api {

inline constexpr std::size_t kMaxListLimit = 10'000;

// The filter of query, none when it names none of the three parameters (the list is then the
// plain one), or the error text of the first bad value. Other parameters are ignored.
Result<std::optional<CallFilter>> parseListQuery(std::string_view query);

// An RFC 3339 date and time ("2026-12-14T23:47:24.5Z", "...+01:00"), or none.
std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text);

}  // namespace api
