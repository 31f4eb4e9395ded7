#include <gtest/gtest.h>

#include <string>

#include "api/http_session.hpp"

namespace {

// The status line names each status the API answers with by its reason phrase.
TEST(ResponseHead, StatusLineHasTheReasonOfEveryStatusTheAPIAnswers) {
  const struct {
    unsigned status;
    const char* line;
  } cases[] = {
      {200, "HTTP/1.1 200 OK\r\n"},
      {202, "HTTP/1.1 202 Accepted\r\n"},
      {400, "HTTP/1.1 400 Bad Request\r\n"},
      {401, "HTTP/1.1 401 Unauthorized\r\n"},
      {404, "HTTP/1.1 404 Not Found\r\n"},
      {405, "HTTP/1.1 405 Method Not Allowed\r\n"},
      {409, "HTTP/1.1 409 Conflict\r\n"},
      {413, "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {422, "HTTP/1.1 422 Unprocessable Entity\r\n"},
      {429, "HTTP/1.1 429 Too Many Requests\r\n"},
  };
  for (const auto& c : cases) {
    api::Response w;
    api::writeError(w, c.status, R"({"error":"x"})");
    std::string head;
    api::detail::responseHead(head, w, true, false);
    EXPECT_TRUE(head.starts_with(c.line)) << head;
  }
}

}  // namespace
