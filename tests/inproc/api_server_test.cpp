// The control API over a real socket: routing, the token check, the response forms and what the
// HTTP server itself answers.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <vector>

#include "support/raw_http.hpp"
#include "support/service_fixture.hpp"

namespace {

using testenv::httpRequest;
using testenv::RawClient;
using testenv::roundTrip;

// Drives the HTTP server of a running service through its port and compares what comes back byte
// for byte or by status. Plain cases send one request and read one reply, while those about
// connection reuse, pipelining and closing hold one client and read from it several times, so what
// is left on the connection after a reply is checked as well. The framing test reads until the
// server closes and then either compares the raw bytes or splits them with a response parser. The
// fixture's service is the state shared within a test, so a call created by one request would show
// in a later list.
class ApiServer : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so every test starts with a service of
  // its own. That is why an empty call list can be expected here although the framing test posts a
  // call.
  testenv::ServiceFixture svc;
};

// The table fixes the order of the checks as well as the routes. A path outside it is 404 with or
// without the token. On a listed path other than /health the token comes before the method: PUT
// /calls gives 401 without it and 405 with it. Paths are matched after unescaping, so /%63alls is
// /calls, and by case, so /Health is not /health. No case creates a call, which keeps the list at
// "[]" throughout.
TEST_F(ApiServer, RoutesByTheTable) {
  const std::string json = "application/json";
  const std::string text = "text/plain; charset=utf-8";
  const std::string unauthorized = "{\"error\":\"unauthorized\"}\n";
  const std::string notFound = "404 page not found\n";
  const std::string notAllowed = "{\"error\":\"method not allowed\"}\n";
  // The headers field is pasted into the request as it stands, so it is either empty or whole
  // lines ending in CRLF.
  struct Case {
    std::string method, target, headers;
    unsigned status;
    std::string body, type;
  } cases[] = {
      {"GET", "/health", "", 200, "{\"status\":\"ok\"}\n", json},
      {"POST", "/health", "", 200, "{\"status\":\"ok\"}\n", json},
      {"DELETE", "/health", testenv::kBearerLine, 200, "{\"status\":\"ok\"}\n", json},
      {"GET", "/health?x=1", "", 200, "{\"status\":\"ok\"}\n", json},
      {"GET", "/health/", "", 404, notFound, text},
      {"GET", "/Health", "", 404, notFound, text},
      {"GET", "/", "", 404, notFound, text},
      {"GET", "/call", "", 404, notFound, text},
      {"GET", "/call", testenv::kBearerLine, 404, notFound, text},
      {"GET", "/calls/", testenv::kBearerLine, 404, notFound, text},
      {"GET", "/calls", testenv::kBearerLine, 200, "[]\n", json},
      {"GET", "/%63alls", testenv::kBearerLine, 200, "[]\n", json},
      {"GET", "/calls?limit=1", testenv::kBearerLine, 200, "[]\n", json},
      {"GET", "/calls", "", 401, unauthorized, text},
      {"GET", "/calls", "Authorization: Basic dTpw\r\n", 401, unauthorized, text},
      {"GET", "/calls", "Authorization: bearer secret-token\r\n", 401, unauthorized, text},
      {"GET", "/calls", "Authorization: Bearer secret-toke\r\n", 401, unauthorized, text},
      {"GET", "/calls", "Authorization: Bearer secret-tokeN\r\n", 401, unauthorized, text},
      {"GET", "/calls", "Authorization: Bearer  secret-token\r\n", 401, unauthorized, text},
      {"GET", "/calls", "authorization: Bearer secret-token\r\n", 200, "[]\n", json},
      {"GET", "/calls", "Authorization:   Bearer secret-token  \r\n", 200, "[]\n", json},
      {"PUT", "/calls", "", 401, unauthorized, text},
      {"PUT", "/calls", testenv::kBearerLine, 405, notAllowed, text},
      {"DELETE", "/calls", testenv::kBearerLine, 405, notAllowed, text},
      {"POST", "/call", "", 401, unauthorized, text},
      {"GET", "/call/abc", "", 401, unauthorized, text},
      {"GET", "/call/", testenv::kBearerLine, 400, "{\"error\":\"call_id required\"}\n", text},
      {"GET", "/call//x", testenv::kBearerLine, 400, "{\"error\":\"call_id required\"}\n", text},
      {"DELETE", "/call/", testenv::kBearerLine, 400, "{\"error\":\"call_id required\"}\n", text},
      {"GET", "/call/abc", testenv::kBearerLine, 404, "{\"error\":\"call not found\"}\n", text},
      {"GET", "/call/abc/anything", testenv::kBearerLine, 404, "{\"error\":\"call not found\"}\n",
       text},
      {"DELETE", "/call/abc", testenv::kBearerLine, 404, "{\"error\":\"call not found\"}\n", text},
      {"PUT", "/call/abc", testenv::kBearerLine, 405, notAllowed, text},
      {"PUT", "/call/", testenv::kBearerLine, 405, notAllowed, text},
      {"get", "/calls", testenv::kBearerLine, 405, notAllowed, text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.headers);
    auto r = roundTrip(svc.port(), httpRequest(c.method, c.target, c.headers));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-type"), c.type);
    // The header goes with the text/plain replies alone. The error bodies written as JSON are
    // among them, since the type expected for them is text/plain too.
    EXPECT_EQ(r.has("x-content-type-options"), c.type == text);
    if (c.type == text) {
      EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    }
    EXPECT_FALSE(r.has("allow"));
    EXPECT_TRUE(r.has("date"));
    // The length counts the closing newline: "[]\n" must announce 3.
    EXPECT_EQ(r.header("content-length"), std::to_string(c.body.size()));
  }
}

// The lines are neither merged nor searched for one that fits: the same two headers give 200 or
// 401 depending on which comes first.
TEST_F(ApiServer, OnlyTheFirstAuthorizationHeaderCounts) {
  const std::string good = testenv::kBearerLine, bad = "Authorization: Bearer nope\r\n";
  EXPECT_EQ(roundTrip(svc.port(), httpRequest("GET", "/calls", good + bad)).status, 200u);
  EXPECT_EQ(roundTrip(svc.port(), httpRequest("GET", "/calls", bad + good)).status, 401u);
}

TEST_F(ApiServer, HeadSendsHeadersWithoutBody) {
  RawClient c(svc.port());
  c.send(httpRequest("HEAD", "/health"));
  // The head announces 16 bytes that never follow, so the client has to be told to stop after the
  // headers; reading a whole response would wait for that body.
  auto head = c.read(/*headOnly=*/true);
  EXPECT_EQ(head.status, 200u);
  // The length is that of the body a GET would return: 15 characters of {"status":"ok"} and the
  // newline.
  EXPECT_EQ(head.header("content-length"), "16");
  EXPECT_EQ(head.header("content-type"), "application/json");
  // Had a body followed the head, it would be read here instead of the next response.
  c.send(httpRequest("GET", "/calls", testenv::kBearerLine));
  auto next = c.read();
  EXPECT_EQ(next.status, 200u);
  EXPECT_EQ(next.body, "[]\n");
}

// All four requests go out in one write before any answer is read. Each expected answer differs
// from its neighbours, so a swapped or dropped one shows, and the 404 in the middle must not end
// the connection.
TEST_F(ApiServer, PipelinedRequestsAnswerInOrderOnOneConnection) {
  RawClient c(svc.port());
  c.send(httpRequest("GET", "/health") + httpRequest("GET", "/nope") +
         httpRequest("GET", "/calls", testenv::kBearerLine) + httpRequest("GET", "/calls"));
  EXPECT_EQ(c.read().status, 200u);
  EXPECT_EQ(c.read().status, 404u);
  EXPECT_EQ(c.read().body, "[]\n");
  EXPECT_EQ(c.read().status, 401u);
}

TEST_F(ApiServer, PersistentConnectionsFollowTheHttpVersion) {
  {  // HTTP/1.1 stays open between requests.
    RawClient c(svc.port());
    for (int i = 0; i < 3; ++i) {
      c.send(httpRequest("GET", "/health"));
      auto r = c.read();
      EXPECT_EQ(r.status, 200u);
      // Staying open is the default in HTTP/1.1, so the reply says nothing about it.
      EXPECT_FALSE(r.has("connection"));
    }
  }
  {  // HTTP/1.0 closes unless asked to keep alive.
    RawClient c(svc.port());
    // A request without Host is accepted in HTTP/1.0; the same omission in HTTP/1.1 is answered
    // with 400.
    c.send("GET /health HTTP/1.0\r\n\r\n");
    auto r = c.read();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    RawClient c(svc.port());
    c.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    // Since closing is the default in HTTP/1.0, the server has to confirm that it keeps the
    // connection.
    EXPECT_EQ(c.read().header("connection"), "keep-alive");
    c.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    // The second answer on the same client shows that the connection was really kept, beyond what
    // the header said.
    EXPECT_EQ(c.read().status, 200u);
  }
  {  // An HTTP/1.1 client that says close gets its answer, then the connection ends.
    RawClient c(svc.port());
    c.send(httpRequest("GET", "/health", "Connection: close\r\n"));
    EXPECT_EQ(c.read().header("connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
}

// After a head that cannot be parsed there is no telling where the next request would begin, so
// each refusal must also end the connection. The oversized head carries a filler of 1,048,576 +
// 4,096 bytes.
TEST_F(ApiServer, RefusesWhatItCannotParseAndCloses) {
  struct Case {
    std::string name, request;
    unsigned status;
  } cases[] = {
      {"invalid escape", "GET /he%zzlth HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"truncated escape", "GET /health% HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"no host", "GET /health HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"garbage", "HELLO\r\n\r\n", 400},
      {"head too large",
       "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1u << 20) + 4096, 'a') +
           "\r\n\r\n",
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(svc.port());
    client.send(c.request);
    auto r = client.read();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(client.closedByPeer());
  }
}

// The statuses of the responses that bytes holds one after another; 0 for bytes that do not end
// in a whole response.
std::vector<unsigned> statuses(std::string_view bytes) {
  namespace http = boost::beast::http;
  std::vector<unsigned> out;
  while (!bytes.empty()) {
    http::response_parser<http::string_body> p;
    // Without eager the parser returns after the header and leaves the body for another call; with
    // it, one put takes in the whole response.
    p.eager(true);
    boost::system::error_code ec;
    // Parsing stops at the end of one message, so n is the size of that response and whatever
    // follows stays in bytes for the next round.
    size_t n = p.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    // Once a response is broken or cut short the start of the next is unknown, so the loop ends
    // with a single 0. A response that gives no length and ends with the connection also counts as
    // unfinished here, because the parser is never told of the end.
    if (ec || !p.is_done()) {
      out.push_back(0);
      break;
    }
    out.push_back(p.get().result_int());
    bytes.remove_prefix(n);
  }
  return out;
}

// How a request's body is framed: only a Content-Length or a single chunked coding is read.
// Anything else is refused before its body is read, so the body can never pass for a request of
// its own (here a call list with the token) whatever a proxy in front made of it.
TEST_F(ApiServer, ReadsOnlyUnambiguouslyFramedBodies) {
  // These two replies carry no Content-Length and end where the connection does. They are
  // therefore compared as exact bytes; statuses() would report 0 for them.
  const std::string k400 =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n400 Bad Request";
  const std::string k501 =
      "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\nUnsupported transfer encoding";
  // A complete, authorized request used as a body. If the server took it for the next request, a
  // list response would follow the refusal and the exact comparison would fail.
  const std::string smuggled = httpRequest("GET", "/calls", testenv::kBearerLine);
  // Headers must be whole lines, as the blank line that ends the head is added right after them.
  // The token is always sent, so a post to /call gets past the token check.
  auto post = [](std::string_view target, std::string_view headers, std::string_view body,
                 std::string_view version = "HTTP/1.1") {
    return "POST " + std::string(target) + " " + std::string(version) + "\r\nHost: x\r\n" +
           testenv::kBearerLine + std::string(headers) + "\r\n" + std::string(body);
  };
  // Accepted requests leave the connection open, and the test reads until it closes, so an
  // accepted case must end with a request that asks for the close.
  const std::string closing = httpRequest("GET", "/health", "Connection: close\r\n");
  // An empty reply selects the comparison by statuses. The "chunked" case expects {202, 200}:
  // chunks of 13 (hex d) and 8 bytes join into one JSON body that creates a call, and the health
  // request behind them is still found at the right place.
  struct Case {
    std::string name, request;
    std::string reply;                    // the exact bytes, when set
    std::vector<unsigned> statuses = {};  // otherwise the statuses of the responses
  } cases[] = {
      // Codings other than one chunked.
      {"identity", post("/health", "Transfer-Encoding: identity\r\n", smuggled), k501},
      {"gzip", post("/health", "Transfer-Encoding: gzip\r\n", smuggled), k501},
      {"empty", post("/health", "Transfer-Encoding:\r\n", smuggled), k501},
      {"quoted", post("/health", "Transfer-Encoding: \"chunked\"\r\n", smuggled), k501},
      {"chunked twice", post("/health", "Transfer-Encoding: chunked, chunked\r\n", smuggled), k501},
      {"chunked then identity",
       post("/health", "Transfer-Encoding: chunked, identity\r\n", smuggled), k501},
      {"gzip then chunked", post("/health", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"),
       k501},
      {"two lines, chunked last",
       post("/health", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
       k501},
      {"two chunked lines",
       post("/health", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
       k501},
      {"HTTP/1.0", post("/health", "Transfer-Encoding: gzip\r\n", smuggled, "HTTP/1.0"), k501},
      {"refused before 100 Continue",
       post("/health", "Expect: 100-continue\r\nTransfer-Encoding: gzip\r\n", ""), k501},
      // One chunked coding: the body is read across its chunks and the next request follows.
      {"chunked",
       post("/call", "Transfer-Encoding: chunked\r\n",
            "d\r\n{\"extension\":\r\n8\r\n\"1001\"}\n\r\n0\r\n\r\n") +
           closing,
       "",
       {202, 200}},
      {"chunked in capitals between blanks",
       post("/health", "Transfer-Encoding:   CHUNKED  \r\n", "5\r\nhello\r\n0\r\n\r\n") +
           httpRequest("GET", "/nope", "Connection: close\r\n"),
       "",
       {200, 404}},
      // Lengths that disagree, and bodies or heads that cannot be read.
      {"length then chunked",
       post("/health", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), k400},
      {"chunked then length",
       post("/health", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"), k400},
      {"length and gzip",
       post("/health", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello"), k400},
      {"two different lengths", post("/health", "Content-Length: 1\r\nContent-Length: 2\r\n", "ab"),
       k400},
      {"bad chunk size",
       post("/health", "Transfer-Encoding: chunked\r\n", "zz\r\nhello\r\n0\r\n\r\n"), k400},
      {"CR in a header", post("/health", "X-A: b\rc\r\n", ""), k400},
      {"NUL in a header", post("/health", std::string("X-A: b\0c\r\n", 9), ""), k400},
      {"space before the colon", post("/health", "X-A : b\r\n", ""), k400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(svc.port());
    client.send(c.request);
    boost::system::error_code ec;
    // An orderly end is reported as eof; a reset would give another error and could have cost the
    // client part of the answer.
    const std::string reply = client.readToEnd(ec);
    // The server closed the connection, and nothing followed the answers.
    EXPECT_EQ(ec, boost::asio::error::eof) << ec.message();
    if (!c.reply.empty()) {
      EXPECT_EQ(reply, c.reply);
    } else {
      EXPECT_EQ(statuses(reply), c.statuses) << reply;
    }
  }
}

// The filler alone is 1,048,576 bytes, so the whole head is somewhat over 1 MiB and still
// accepted. Together with the 431 case, which has 4,096 bytes more filler, this brackets the
// limit.
TEST_F(ApiServer, ReadsAHeadJustUnderTheLimit) {
  std::string filler((1u << 20), 'a');
  auto r = roundTrip(svc.port(), httpRequest("GET", "/health", "X-Big: " + filler + "\r\n"));
  EXPECT_EQ(r.status, 200u);
}

// The request declares 1,048,577 bytes, one over 1 MiB, and sends none of them, so the refusal has
// to come from the declared length alone. A server that waited for the body first would never
// answer.
TEST_F(ApiServer, RefusesABodyOverTheLimit) {
  RawClient c(svc.port());
  c.send(httpRequest(
      "POST", "/call",
      testenv::kBearerLine + "Content-Length: " + std::to_string((1u << 20) + 1) + "\r\n"));
  auto r = c.read();
  EXPECT_EQ(r.status, 413u);
  EXPECT_EQ(r.body, "{\"error\":\"request body too large\"}\n");
  // The declared body is still outstanding, so the connection cannot be used for another request.
  EXPECT_TRUE(c.closedByPeer());
  // The refusal must come before the call route acts, so the registry holds no call.
  EXPECT_TRUE(svc.cm().registry().ListCalls().empty());
}

}  // namespace
