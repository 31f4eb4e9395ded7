#include "api/http_message.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <charconv>
#include <cstring>
#include <ctime>

#include "api/http_session.hpp"
#include "common/percent.hpp"
#include "common/text.hpp"

namespace beast = boost::beast;
namespace http = beast::http;

namespace api {
namespace {

std::string_view reason(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
  }
  return "Unknown";
}

// "Date: Mon, 14 Dec 2026 06:18:14 GMT\r\n", formatted once a second per thread.
std::string_view dateLine() {
  // No clock reading equals -1, so a thread's first call formats the line.
  thread_local time_t last = -1;
  thread_local char line[64];
  thread_local size_t len = 0;
  time_t now = std::time(nullptr);
  if (now != last) {
    tm t{};
    gmtime_r(&now, &t);
    len = std::strftime(line, sizeof line, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &t);
    last = now;
  }
  // The view points into this thread's buffer, which a call in a later second overwrites, so
  // callers copy it at once, as responseHead does.
  return {line, len};
}

}  // namespace

// contentType is only a view, so it is given literals, which outlive every response. Dropping the
// source matters because bodySize() and serveConnection prefer a source to the body.
void writeJSON(Response& w, unsigned status, std::string json) {
  w.contentType = "application/json";
  w.nosniff = false;
  w.status = status;
  w.body = std::move(json);
  w.body.push_back('\n');
  w.source.reset();
}

void writeJSON(Response& w, unsigned status, std::unique_ptr<BodySource> source,
               std::optional<std::size_t> bytes) {
  w.contentType = "application/json";
  w.nosniff = false;
  w.status = status;
  w.body.clear();
  w.source = std::move(source);
  w.sourceBytes = bytes;
}

// The API's clients know its errors in this form: plain text with nosniff, also where the text
// is a JSON object such as {"error":"call not found"}.
void writeError(Response& w, unsigned status, std::string_view text) {
  w.contentType = "text/plain; charset=utf-8";
  w.nosniff = true;
  w.status = status;
  w.body.assign(text);
  w.body.push_back('\n');
  w.source.reset();
}

namespace detail {

void responseHead(std::string& h, const Response& w, bool keepAlive, bool http10) {
  // Made through one pointer into room for the longest head, then cut to what was written: a
  // head is made for every answer, and each append of its own would check the room again.
  const std::string_view reasonText = reason(w.status), date = dateLine();
  h.resize(192 + reasonText.size() + w.contentType.size() + date.size() + w.headers.size());
  char* p = h.data();
  const auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  const auto number = [&p](std::size_t n) { p = std::to_chars(p, p + 20, n).ptr; };
  put("HTTP/1.1 ");
  number(w.status);
  *p++ = ' ';
  put(reasonText);
  put("\r\n");
  if (!keepAlive) put("Connection: close\r\n");
  if (keepAlive && http10) put("Connection: keep-alive\r\n");
  // A body of unknown length goes in chunks; to an HTTP/1.0 client, which does not know them, it
  // ends where the connection does (and keepAlive is false).
  if (const auto size = w.bodySize()) {
    put("Content-Length: ");
    number(*size);
    put("\r\n");
  } else if (!http10) {
    put("Transfer-Encoding: chunked\r\n");
  }
  if (!w.contentType.empty()) {
    put("Content-Type: ");
    put(w.contentType);
    put("\r\n");
  }
  put(date);
  if (w.nosniff) put("X-Content-Type-Options: nosniff\r\n");
  put(w.headers);
  put("\r\n");
  h.resize(static_cast<std::size_t>(p - h.data()));
}

ChunkLine::ChunkLine(std::size_t n) {
  char* p = std::to_chars(buf_, buf_ + sizeof buf_ - 2, n, 16).ptr;
  *p++ = '\r';
  *p++ = '\n';
  len_ = static_cast<std::size_t>(p - buf_);
}

// Carries no Content-Length: the body ends where the connection does, so the caller must close
// after sending it. For 431 the text "431 Request Header Fields Too Large" is both the end of the
// status line and the body.
std::string failureReply(unsigned status) {
  const std::string statusLine = cat(std::to_string(status), " ", reason(status));
  // A refused transfer coding is not named back: the name is the client's text.
  const std::string_view text =
      status == 501 ? std::string_view("Unsupported transfer encoding") : statusLine;
  return cat("HTTP/1.1 ", statusLine, "\r\nContent-Type: text/plain; charset=utf-8\r\n",
             "Connection: close\r\n\r\n", text);
}

// Success and socket errors belong to other categories and give false. The two excluded codes mean
// that the peer stopped sending, between requests or within one, so there is nothing to answer.
bool malformed(const boost::system::error_code& ec) {
  static const auto& httpErrors = make_error_code(http::error::bad_target).category();
  return ec.category() == httpErrors && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

unsigned RequestParser::framingRefusal(const ec_t& ec) const {
  // The parser stops at a Transfer-Encoding line that follows a Content-Length line or a
  // chunked Transfer-Encoding line.
  if (ec == http::error::bad_transfer_encoding) return hasContentLength ? 400 : 501;
  // Other failures are answered by what reads the head; a body over the limit is known only once
  // the head was read whole.
  if ((ec && ec != http::error::body_limit) || transferEncodings == 0) return 0;
  if (hasContentLength) return 400;
  const std::string_view coding = trim(transferEncoding);
  return transferEncodings == 1 && beast::iequals(coding, "chunked") ? 0 : 501;
}

// The views last only for this call, so the text is copied. The method is kept beside verb because
// an unrecognised token has no verb of its own.
void RequestParser::on_request_impl(http::verb v, beast::string_view m, beast::string_view t,
                                    int ver, ec_t&) {
  verb = v;
  method.assign(m.data(), m.size());
  target.assign(t.data(), t.size());
  version = ver;
}

// The base class requires this override, but a request parser does not call it.
void RequestParser::on_response_impl(int, beast::string_view, int, ec_t&) {}

void RequestParser::on_field_impl(http::field f, beast::string_view name, beast::string_view value,
                                  ec_t&) {
  switch (f) {
    case http::field::unknown:
      if (beast::iequals(name, "Idempotency-Key") && idempotencyKeys++ == 0)
        idempotencyKey.assign(value.data(), value.size());
      break;
    case http::field::authorization:
      if (!hasAuthorization) authorization.assign(value.data(), value.size());
      hasAuthorization = true;
      break;
    case http::field::host:
      ++hosts;
      break;
    case http::field::expect:
      expectContinue = beast::iequals(value, "100-continue");
      break;
    case http::field::transfer_encoding:
      if (transferEncodings++ == 0) transferEncoding.assign(value.data(), value.size());
      break;
    case http::field::content_length:
      hasContentLength = true;
      break;
    default:
      break;
  }
}

void RequestParser::on_header_impl(ec_t&) {}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, ec_t&) {
  // Chunked bodies announce no length and grow as they arrive.
  if (length) body.reserve(static_cast<size_t>(*length));
}

// Called once for each piece that arrives. The returned count tells the parser how much was
// consumed, so it must be the whole piece.
size_t RequestParser::on_body_impl(beast::string_view b, ec_t&) {
  body.append(b.data(), b.size());
  return b.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, beast::string_view, ec_t&) {}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view b, ec_t&) {
  // Chunk sizes and extensions do not come through here, so body ends up as the plain content, as
  // with a Content-Length.
  body.append(b.data(), b.size());
  return b.size();
}

void RequestParser::on_finish_impl(ec_t&) {}

}  // namespace detail

Result<std::string> requestPath(std::string_view target) {
  if (target == "*") return {"*", {}};
  std::string_view raw = target;
  if (!target.starts_with('/')) {
    // Absolute form: scheme "://" authority, then the path.
    size_t p = target.find("://");
    if (p == std::string_view::npos || p == 0) return Result<std::string>::fail("bad target");
    std::string_view rest = target.substr(p + 3);
    size_t slash = rest.find_first_of("/?");
    raw = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  raw = raw.substr(0, raw.find('?'));
  // Most paths hold neither an escape nor a control character, and are taken as they stand.
  if (std::none_of(raw.begin(), raw.end(), [](char c) {
        return c == '%' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
      }))
    return {std::string(raw), {}};
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return Result<std::string>::fail("control character in target");
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    int hi = i + 2 < raw.size() ? hexDigitValue(raw[i + 1]) : -1;
    int lo = hi >= 0 ? hexDigitValue(raw[i + 2]) : -1;
    if (lo < 0) return Result<std::string>::fail("invalid escape in target");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return {std::move(out), {}};
}

}  // namespace api
