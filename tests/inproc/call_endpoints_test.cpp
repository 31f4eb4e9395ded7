// The call endpoints over a real socket, against the fake PBX.
#include <gtest/gtest.h>

#include <regex>

#include "calls/call_list.hpp"
#include "common/text.hpp"
#include "sim/fake_pbx.hpp"
#include "support/metrics_samples.hpp"
#include "support/raw_http.hpp"
#include "support/service_fixture.hpp"
#include "support/test_env.hpp"

namespace {

using sim::FakePbx;
using testenv::RawResponse;
using testenv::roundTrip;

class CallEndpoints : public ::testing::Test {
 protected:
  FakePbx pbx;
  testenv::LogCapture log;
  testenv::ServiceFixture svc{[this] {
    Config c = testenv::testConfig();
    c.ARIHost = pbx.url();
    c.ARIUser = c.ARIPass = "asterisk";
    return c;
  }()};

  RawResponse request(const std::string& method, const std::string& target,
                      const std::string& body = "", const std::string& extra = "") {
    return roundTrip(svc.port(),
                     testenv::httpRequest(method, target, testenv::kBearerLine + extra, body));
  }
  // POSTs a call and returns its identifier after checking the 202.
  std::string post(const std::string& body) {
    auto r = request("POST", "/call", body);
    EXPECT_EQ(r.status, 202u) << body;
    std::smatch m;
    static const std::regex form(
        R"re(\{"call_id":"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{16})","status":"initiating"\}\n)re");
    EXPECT_TRUE(std::regex_match(r.body, m, form)) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    return m.size() > 1 ? m[1].str() : "";
  }
  Call settled(const std::string& id) {
    EXPECT_TRUE(testenv::waitFor([&] {
      auto c = svc.cm().registry().GetCall(id);
      return c && c->Status != CallStatus::Initiating;
    }));
    return svc.cm().registry().GetCall(id).value_or(Call{});
  }
};

TEST_F(CallEndpoints, BadBodiesAreRefusedAndStartNothing) {
  const char* bodies[] = {
      "",
      "{}",
      "null",
      "[]",
      R"({"extension":""})",
      R"({"extension":1001})",
      R"({"extension":"1001","auto_answer":"yes"})",
      R"({"extension":"1001"} x)",
      R"({"extension":"1001"}{})",
      R"({"extension":"1001",})",
      R"({"agent":"sales"})",
  };
  for (const char* body : bodies) {
    auto r = request("POST", "/call", body);
    EXPECT_EQ(r.status, 400u) << body;
    EXPECT_EQ(r.body, "{\"error\":\"extension required\"}\n") << body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(svc.cm().registry().ListCalls().empty());
  EXPECT_EQ(pbx.requestCount(), 0u);
}

// A body that passes today's rules but breaks an option's is refused with that rule, as one
// JSON text however the quoted name is spelt, and starts nothing.
TEST_F(CallEndpoints, BadOptionsAreRefusedWithTheirRule) {
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"extension":"1","ring_timeout":601})", "ring_timeout must be an integer from 1 to 600"},
      {R"({"extension":"1","ring_timeout":0.5})", "ring_timeout must be an integer from 1 to 600"},
      {R"({"extension":"1","max_duration":"60"})",
       "max_duration must be an integer from 1 to 86400"},
      {R"({"extension":"1","caller_id":"a\r\nb"})",
       "caller_id must be a string of 1 to 80 bytes without control characters"},
      {R"({"extension":"1","sip_headers":[]})",
       "sip_headers must be an object of at most 16 members"},
      {R"({"extension":"1","sip_headers":{"X-Bad Name":"v"}})",
       "sip_headers: X-Bad Name is not a valid header name"},
      {R"({"extension":"1","sip_headers":{"X-\"<a>\r\n":"v"}})",
       R"(sip_headers: X-\"\u003ca\u003e\r\n is not a valid header name)"},
      {R"({"extension":"1","sip_headers":{"X-A":"1\r\nVia: x"}})",
       "sip_headers: X-A must be a string of at most 256 bytes without control characters"},
      // Today's refusal comes first.
      {R"({"ring_timeout":0})", "extension required"},
  };
  for (const auto& c : cases) {
    auto r = request("POST", "/call", c.body);
    EXPECT_EQ(r.status, 400u) << c.body;
    EXPECT_EQ(r.body, R"({"error":")" + c.error + "\"}\n") << c.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(svc.cm().registry().ListCalls().empty());
  EXPECT_EQ(pbx.requestCount(), 0u);
}

// MAX_CALL_DURATION is the most a call may ask for.
TEST(CallEndpointsWithSettings, MaxDurationAboveTheSettingIsRefused) {
  FakePbx pbx;
  testenv::LogCapture log;
  Config c = testenv::testConfig();
  c.ARIHost = pbx.url();
  c.ARIUser = c.ARIPass = "asterisk";
  c.maxCallDurationSeconds = 3600;
  testenv::ServiceFixture svc(c);
  auto post = [&](const std::string& body) {
    return roundTrip(svc.port(), testenv::httpRequest("POST", "/call", testenv::kBearerLine, body));
  };
  auto refused = post(R"({"extension":"1","max_duration":3601})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, "{\"error\":\"max_duration must be at most 3600\"}\n");
  EXPECT_EQ(post(R"({"extension":"1","max_duration":3600})").status, 202u);
  EXPECT_EQ(post(R"({"extension":"1"})").status, 202u);
  ASSERT_TRUE(testenv::waitFor([&] { return svc.cm().registry().ListCalls().size() == 2; }));
  for (const Call& call : svc.cm().registry().ListCalls()) EXPECT_EQ(call.MaxDuration, 3600u);
}

// The options reach the phone leg's originate; the record keeps them.
TEST_F(CallEndpoints, OptionsReachThePhoneLeg) {
  std::string id =
      post(R"({"extension":"1001","ring_timeout":45,"max_duration":60,"caller_id":"Sales <200>",)"
           R"("sip_headers":{"X-Id":"42"}})");
  Call call = settled(id);
  EXPECT_EQ(call.RingTimeout, 45u);
  EXPECT_EQ(call.MaxDuration, 60u);
  EXPECT_EQ(call.CallerID, "Sales <200>");
  EXPECT_EQ(unpackHeaders(call.SIPHeaders), (SIPHeaders{{"X-Id", "42"}}));
  auto reqs = pbx.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The channel's identifier is chosen by the service: the call's and the leg's role.
  EXPECT_EQ(reqs[0].target, "/ari/channels?app=dial&callerId=Sales+%3C200%3E&channelId=" + id +
                                ".phone&endpoint=PJSIP%2F1001&timeout=45");
  EXPECT_EQ(call.PhoneChannelID, id + ".phone");
  EXPECT_EQ(reqs[0].body, "");
}

TEST_F(CallEndpoints, AcceptedBodiesStartCallsWithTheirValues) {
  struct Case {
    std::string body, extension, agent;
    bool autoAnswer;
  } cases[] = {
      {R"({"extension":"1001"})", "1001", "vassist", false},
      {R"( {"EXTENSION":"1002","Agent":"sales","AUTO_answer":true} )", "1002", "sales", true},
      {R"({"extension":"1","extension":null})", "1", "vassist", false},
      {R"({"extension":"1","extension":"2"})", "2", "vassist", false},
      {R"({"extension":"1003","agent":null,"x":{"y":[1,2,{"z":1e400}]}})", "1003", "vassist",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string id = post(c.body);
    Call call = settled(id);
    EXPECT_EQ(call.Extension, c.extension);
    EXPECT_EQ(call.Agent, c.agent);
    EXPECT_EQ(call.AutoAnswer, c.autoAnswer);
    EXPECT_EQ(call.Status, CallStatus::Ringing);
  }
}

TEST_F(CallEndpoints, AutoAnswerSendsTheHeadersBody) {
  settled(post(R"({"extension":"1001","auto_answer":true})"));
  settled(post(R"({"extension":"1002"})"));
  auto reqs = pbx.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(
      reqs[0].body,
      R"js({"variables":{"PJSIP_HEADER(add,Alert-Info)":"info=alert-autoanswer","PJSIP_HEADER(add,Call-Info)":"answer-after=0"}})js");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_FALSE(reqs[1].header("content-type").has_value());
}

TEST_F(CallEndpoints, EachPostMakesItsOwnCall) {
  std::string a = post(R"({"extension":"1001"})"), b = post(R"({"extension":"1001"})");
  EXPECT_NE(a, b);
  settled(a);
  settled(b);
  EXPECT_EQ(svc.cm().registry().ListCalls().size(), 2u);
}

TEST_F(CallEndpoints, ChunkedAndContinuedBodiesAreReadWhole) {
  testenv::RawClient c(svc.port());
  c.send(testenv::httpRequest("POST", "/call",
                              testenv::kBearerLine + "Transfer-Encoding: chunked\r\n") +
         "5\r\n{\"ext\r\nf\r\nension\":\"1001\"}\r\n0\r\n\r\n");
  EXPECT_EQ(c.read().status, 202u);

  const std::string body = R"({"extension":"1002"})";
  c.send(testenv::httpRequest("POST", "/call",
                              testenv::kBearerLine + "Expect: 100-continue\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n"));
  EXPECT_EQ(c.read().status, 100u);
  c.send(body);
  EXPECT_EQ(c.read().status, 202u);
  EXPECT_TRUE(testenv::waitFor([&] { return svc.cm().registry().ListCalls().size() == 2; }));
}

TEST_F(CallEndpoints, GetShowsTheRecordAndListShowsAll) {
  std::string id = post(R"({"extension":"1001"})");
  Call c = settled(id);
  for (const std::string& target : {"/call/" + id, "/call/" + id + "/extra"}) {
    auto r = request("GET", target);
    EXPECT_EQ(r.status, 200u);
    std::string want;
    appendCallJSON(want, c);
    EXPECT_EQ(r.body, want + "\n");
    EXPECT_TRUE(r.body.starts_with(
        R"({"call_id":")" + id +
        R"(","extension":"1001","agent":"vassist","auto_answer":false,"status":"ringing","phone_channel_id":")"))
        << r.body;
  }
  std::string other = post(R"({"extension":"1002"})");
  settled(other);
  auto list = request("GET", "/calls");
  EXPECT_EQ(list.status, 200u);
  EXPECT_TRUE(list.body.starts_with("[{") && list.body.ends_with("}]\n"));
  EXPECT_NE(list.body.find(id), std::string::npos);
  EXPECT_NE(list.body.find(other), std::string::npos);
}

// A list too long to be made at once goes in chunks, which a client reads as the records' array;
// the connection then serves the next request. An HTTP/1.0 client, which knows no chunks, gets
// the same bytes ended by the connection's close; a short list keeps its length.
TEST_F(CallEndpoints, LongListIsSentInChunksThatReadAsTheWholeArray) {
  std::vector<Call> records = testenv::endedRecords(3000);
  svc.cm().restore(records);
  auto array = [](const std::vector<Call>& list) {
    std::string out = "[";
    for (const Call& c : list) {
      if (out.size() > 1) out.push_back(',');
      appendCallJSON(out, c);
    }
    return out + "]\n";
  };
  const std::string all = array(svc.cm().registry().ListCalls());
  ASSERT_GT(all.size(), CallList::kWhole + CallList::kSlice);

  testenv::RawClient c(svc.port());
  c.send("GET /calls HTTP/1.1\r\nHost: x\r\n" + testenv::kBearerLine + "\r\n");
  auto list = c.read();
  EXPECT_EQ(list.status, 200u);
  EXPECT_EQ(list.header("transfer-encoding"), "chunked");
  EXPECT_FALSE(list.has("content-length"));
  EXPECT_EQ(list.header("content-type"), "application/json");
  EXPECT_EQ(list.body, all);
  c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read().body, "{\"status\":\"ok\"}\n");

  // The chunks as sent: lengths in hexadecimal, each chunk's bytes, the last chunk, no more.
  testenv::RawClient raw(svc.port());
  raw.send("GET /calls HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + testenv::kBearerLine +
           "\r\n");
  boost::system::error_code ec;
  const std::string wire = raw.readToEnd(ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
  std::size_t at = wire.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos);
  at += 4;
  std::string body;
  int chunks = 0;
  for (;;) {
    const std::size_t eol = wire.find("\r\n", at);
    ASSERT_NE(eol, std::string::npos);
    const std::string sizeText = wire.substr(at, eol - at);
    ASSERT_EQ(sizeText.find_first_not_of("0123456789abcdef"), std::string::npos) << sizeText;
    const std::size_t size = std::stoul(sizeText, nullptr, 16);
    at = eol + 2;
    if (size == 0) break;
    ASSERT_LE(at + size + 2, wire.size());
    body.append(wire, at, size);
    EXPECT_EQ(wire.substr(at + size, 2), "\r\n");
    at += size + 2;
    ++chunks;
  }
  EXPECT_EQ(wire.substr(at), "\r\n");
  EXPECT_EQ(body, all);
  EXPECT_GT(chunks, 2);

  testenv::RawClient old(svc.port());
  old.send("GET /calls HTTP/1.0\r\nConnection: keep-alive\r\n" + testenv::kBearerLine + "\r\n");
  const std::string reply = old.readToEnd(ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
  at = reply.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos);
  const std::string head = reply.substr(0, at + 2);
  EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_EQ(reply.substr(at + 4), all);

  auto few = request("GET", "/calls?limit=10");
  EXPECT_EQ(few.header("content-length"), std::to_string(few.body.size()));
  EXPECT_FALSE(few.has("transfer-encoding"));
  EXPECT_EQ(few.body, array(svc.cm().registry().ListCalls(CallFilter{.limit = 10})));
}

TEST_F(CallEndpoints, DeleteEndsTheCallAfterItsPbxRequests) {
  std::string id = post(R"({"extension":"1001"})");
  Call c = settled(id);
  const std::string ended = R"({"call_id":")" + id +
                            R"(","status":"ended"})"
                            "\n";
  auto r = request("DELETE", "/call/" + id);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, ended);
  // The answer came after the hang-up request reached the PBX.
  auto reqs = pbx.requests();
  EXPECT_EQ(reqs.back().method + " " + std::string(reqs.back().path()),
            "DELETE /ari/channels/" + c.PhoneChannelID);
  EXPECT_EQ(svc.cm().registry().GetCall(id)->Status, CallStatus::Ended);
  // Again: the same answer, nothing more sent.
  size_t before = pbx.requestCount();
  EXPECT_EQ(request("DELETE", "/call/" + id).body, ended);
  EXPECT_EQ(pbx.requestCount(), before);

  // A failed call answers "ended" too, and keeps "failed" in its record.
  pbx.scriptRoute("POST", "/ari/channels", sim::Scripted{.status = 500, .body = "{}"});
  std::string failed = post(R"({"extension":"1001"})");
  EXPECT_EQ(settled(failed).Status, CallStatus::Failed);
  EXPECT_EQ(request("DELETE", "/call/" + failed).body, R"({"call_id":")" + failed +
                                                           R"(","status":"ended"})"
                                                           "\n");
  EXPECT_EQ(svc.cm().registry().GetCall(failed)->Status, CallStatus::Failed);
}

}  // namespace

// With an Idempotency-Key, and with the admission's limits: a call that must wait is answered
// 202 "queued", a full queue 429 with when to try again, a repeat the first answer.
namespace call_endpoint_queue_tests {

TEST_F(CallEndpoints, IdempotencyKeysAnswerRepeatsWithTheFirstAnswer) {
  const std::string body = R"({"extension":"1001"})";
  auto first = request("POST", "/call", body, "Idempotency-Key: order-17:a\r\n");
  ASSERT_EQ(first.status, 202u);
  EXPECT_FALSE(first.has("idempotent-replayed"));
  auto again = request("POST", "/call", body, "idempotency-key: order-17:a\r\n");
  EXPECT_EQ(again.status, 202u);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.header("idempotent-replayed"), "true");
  EXPECT_EQ(again.header("content-type"), "application/json");

  auto other =
      request("POST", "/call", R"({"extension":"1002"})", "Idempotency-Key: order-17:a\r\n");
  EXPECT_EQ(other.status, 422u);
  EXPECT_EQ(other.body, "{\"error\":\"Idempotency-Key was used with another request\"}\n");
  const std::string badKey =
      "{\"error\":\"Idempotency-Key must be 1 to 255 letters, digits, _ - . or :\"}\n";
  for (const std::string& extra :
       {std::string("Idempotency-Key: has space\r\n"), std::string("Idempotency-Key:\r\n"),
        "Idempotency-Key: " + std::string(256, 'k') + "\r\n",
        std::string("Idempotency-Key: a\r\nIdempotency-Key: b\r\n")}) {
    auto r = request("POST", "/call", body, extra);
    EXPECT_EQ(r.status, 400u) << extra;
    EXPECT_EQ(r.body, badKey) << extra;
  }
  // One call was made of all of these.
  EXPECT_TRUE(testenv::waitFor([&] { return pbx.model().channelCount() == 1; }));
  EXPECT_EQ(svc.cm().registry().ListCalls().size(), 1u);
}

// With limits: a call that must wait is answered 202 "queued"; a full queue 429 with when to try
// again; a DELETE ends a waiting call at once, and the call behind it takes its place.
TEST(QueuedCallEndpoints, QueuedRefusedAndHungUpWhileWaiting) {
  FakePbx pbx;
  Config c =
      testenv::testConfig({{"MAX_ACTIVE_CALLS", "1"}, {"QUEUE_MAX", "1"}, {"QUEUE_TIMEOUT", "2m"}});
  c.ARIHost = pbx.url();
  c.ARIUser = c.ARIPass = "asterisk";
  testenv::ServiceFixture svc(c);
  auto scrape = [&] {
    return testenv::parseSamples(
        roundTrip(svc.port(), std::string("GET /metrics HTTP/1.1\r\nHost: x\r\n") +
                                  testenv::kBearerLine + "\r\n")
            .body);
  };
  const testenv::Samples before = scrape();
  auto post = [&] {
    return roundTrip(svc.port(), std::string("POST /call HTTP/1.1\r\nHost: x\r\n") +
                                     testenv::kBearerLine +
                                     "Content-Length: 20\r\n\r\n{\"extension\":\"1001\"}");
  };
  auto first = post();
  ASSERT_EQ(first.status, 202u);
  EXPECT_NE(first.body.find(R"("status":"initiating"})"), std::string::npos);
  auto second = post();
  ASSERT_EQ(second.status, 202u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(second.body, m,
                               std::regex(R"re(\{"call_id":"([^"]+)","status":"queued"\}\n)re")))
      << second.body;
  const std::string queued = m[1].str();
  auto refused = post();
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, "{\"error\":\"too many calls waiting\"}\n");
  EXPECT_EQ(refused.header("retry-after"), "120");
  const testenv::Samples full = scrape();
  EXPECT_EQ(full.at("callbridge_queue_length"), 1);
  EXPECT_EQ(full.at("callbridge_calls{status=\"queued\"}"), 1);
  EXPECT_EQ(testenv::delta(before, full, "callbridge_calls_refused_total"), 1);

  auto deleted = roundTrip(svc.port(), "DELETE /call/" + queued + " HTTP/1.1\r\nHost: x\r\n" +
                                           testenv::kBearerLine + "\r\n");
  EXPECT_EQ(deleted.status, 200u);
  auto record = svc.cm().registry().GetCall(queued);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Status, CallStatus::Ended);
  EXPECT_EQ(record->Reason, EndReason::ClientHangup);
  // Only the first call reached the PBX (its originate may still be on its way); the queue has
  // room again, and the call that left it counts among the waits.
  EXPECT_TRUE(testenv::waitFor([&] { return pbx.model().channelCount() != 0; }));
  EXPECT_EQ(pbx.model().channelCount(), 1u);
  const testenv::Samples after = scrape();
  EXPECT_EQ(after.at("callbridge_queue_length"), 0);
  EXPECT_EQ(testenv::delta(full, after, "callbridge_queue_wait_seconds_count"), 1);
  EXPECT_EQ(post().status, 202u);
}

}  // namespace call_endpoint_queue_tests
