#pragma once
// The control API's HTTP messages as its handlers see them, and what is read of the wire before
// a request reaches them: the limits of a request, its decoded path.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace api {

// The largest request head (request line and header lines) that is read; larger ones get 431.
inline constexpr size_t kMaxHeadBytes = (1u << 20) + 4096;
// The largest request body that is read; larger ones get 413 and the connection is closed.
inline constexpr size_t kMaxBodyBytes = 1u << 20;

// What the API reads of a request.
struct Request {
  std::string_view method;         // the method token exactly as sent
  std::string_view path;           // percent-decoded, without the query
  std::string_view authorization;  // first Authorization value, empty when absent
  std::string_view body;
  std::string_view query;  // what follows the first '?' of the target, as sent
};

// The response being written: the HTTP server frames it.
struct Response {
  unsigned status = 200;
  std::string_view contentType;
  bool nosniff = false;  // adds "X-Content-Type-Options: nosniff"
  std::string body;
};

// JSON response: json is one value made by the JSON writer; a line feed follows it.
void writeJSON(Response& w, unsigned status, std::string json);
// Error response: plain text, nosniff, the text followed by a line feed.
void writeError(Response& w, unsigned status, std::string_view text);

// Decodes the path of a request target: the part before '?', percent-decoded. Absolute-form
// targets give their path, "*" gives "*". Fails on a malformed target or escape.
Result<std::string> requestPath(std::string_view target);

}  // namespace api
