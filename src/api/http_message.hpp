#pragma once
// The control API's HTTP messages as its handlers see them, and what is read of the wire before
// a request reaches them: the limits of a request, its decoded path.
#include <cstddef>
#include <memory>
#include <optional>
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
  // The first Idempotency-Key value, and how many such lines came.
  std::string_view idempotencyKey = {};
  int idempotencyKeys = 0;
};

// A body made as it is written, a part at a time.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next part into out, replacing what it holds; false once all of it was given.
  virtual bool next(std::string& out) = 0;
  // Whether the part last given was the last, so that what ends the body goes with it.
  virtual bool done() const = 0;
};

// The response being written: the HTTP server frames it.
struct Response {
  unsigned status = 200;
  std::string_view contentType;
  bool nosniff = false;  // adds "X-Content-Type-Options: nosniff"
  // Further header lines, each "Name: value\r\n", after the others.
  std::string headers;
  std::string body;
  // When set, the body instead, written as the source makes it: sourceBytes bytes when they are
  // known before the first is sent; otherwise the server frames it in chunks (or, to an HTTP/1.0
  // client, ends it by closing the connection).
  std::unique_ptr<BodySource> source;
  std::optional<std::size_t> sourceBytes;

  // The body's length, when it is known before the body is sent.
  std::optional<std::size_t> bodySize() const {
    return source ? sourceBytes : std::optional<std::size_t>(body.size());
  }
};

// JSON response: json is one value made by the JSON writer; a line feed follows it.
void writeJSON(Response& w, unsigned status, std::string json);
// JSON response made as it is written: source gives one value made by the JSON writer and a
// line feed, bytes in all when that is known beforehand.
void writeJSON(Response& w, unsigned status, std::unique_ptr<BodySource> source,
               std::optional<std::size_t> bytes);
// Error response: plain text, nosniff, the text followed by a line feed.
void writeError(Response& w, unsigned status, std::string_view text);

// Decodes the path of a request target: the part before '?', percent-decoded. Absolute-form
// targets give their path, "*" gives "*". Fails on a malformed target or escape.
Result<std::string> requestPath(std::string_view target);

}  // namespace api
