#include "pbx/ari.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>
#include <set>

#include "net/http_client.hpp"
#include "sim/fake_pbx.hpp"
#include "support/io_runner.hpp"
#include "support/test_env.hpp"

namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using sim::Scripted;

constexpr const char* kAutoAnswerBody =
    R"x({"variables":{"PJSIP_HEADER(add,Alert-Info)":"info=alert-autoanswer",)x"
    R"x("PJSIP_HEADER(add,Call-Info)":"answer-after=0"}})x";

Config pbxConfig(std::string ariHost) {
  Config c;
  c.ARIHost = std::move(ariHost);
  c.ARIUser = "asterisk";
  c.ARIPass = "asterisk";
  c.ARIApp = "dial";
  return c;
}

// The REST operations against a fake PBX through a real HTTP client.
class AriTest : public ::testing::Test {
 public:
  AriTest() { useHost(pbx.url()); }

  void useHost(std::string ariHost, std::string user = "asterisk", std::string pass = "asterisk") {
    auto cfg = pbxConfig(std::move(ariHost));
    cfg.ARIUser = std::move(user);
    cfg.ARIPass = std::move(pass);
    cm = std::make_unique<pbx::ARIClient>(cfg, client);
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    auto r = io.run(std::move(op));
    EXPECT_TRUE(r) << "the operation did not finish";
    return r ? std::move(*r) : T{};
  }
  void runVoid(asio::awaitable<void> op) { EXPECT_TRUE(io.run(std::move(op))); }

  sim::FakePbx pbx;
  testenv::IoRunner io;
  std::shared_ptr<net::HTTPClient> client = std::make_shared<net::HTTPClient>(
      io.executor(), 5s, net::HTTPClient::Options{.proxies = net::ProxyConfig()});
  std::unique_ptr<pbx::ARIClient> cm;
};

TEST_F(AriTest, OriginateSendsTheEncodedQueryAndTheAutoAnswerBody) {
  auto id = run(cm->originate("PJSIP/1001", "AI Agent <900>", true, 0, {}));
  ASSERT_FALSE(id.err) << *id.err;
  auto reqs = pbx.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/ari/channels?app=dial&callerId=AI+Agent+%3C900%3E&endpoint=PJSIP%2F1001");
  EXPECT_EQ(r.body, kAutoAnswerBody);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(std::string_view(kAutoAnswerBody).size()));
  EXPECT_EQ(r.header("Authorization"), "Basic YXN0ZXJpc2s6YXN0ZXJpc2s=");

  // The PBX decodes what was sent back to the texts given.
  auto ch = pbx.model().channel(id.value);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->state, "Down");
  EXPECT_EQ(ch->name.substr(0, 11), "PJSIP/1001-");
  EXPECT_EQ(ch->callerName, "AI Agent");
  EXPECT_EQ(ch->callerNumber, "900");
  EXPECT_EQ(ch->variables, (std::map<std::string, std::string>{
                               {"PJSIP_HEADER(add,Alert-Info)", "info=alert-autoanswer"},
                               {"PJSIP_HEADER(add,Call-Info)", "answer-after=0"}}));
}

TEST_F(AriTest, OriginateWithoutAutoAnswerSendsNoBodyAndNoContentType) {
  auto id = run(cm->originate("PJSIP/1001", "AI Agent <900>", false, 0, {}));
  ASSERT_FALSE(id.err) << *id.err;
  auto r = pbx.requests().at(0);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.header("Content-Type"));
  EXPECT_EQ(r.header("Authorization"), "Basic YXN0ZXJpc2s6YXN0ZXJpc2s=");
}

// The ring time-out joins the query after the others; the given variables make the body, merged
// with the auto-answer ones in byte order of their names. The PBX reads them back.
TEST_F(AriTest, OriginateSendsTheRingTimeoutAndTheVariables) {
  const std::string query = "/ari/channels?app=dial&callerId=Sales+%3C200%3E&endpoint=PJSIP%2F1001";
  const pbx::ChannelVariables headers = {{"PJSIP_HEADER(add,X-Lang)", "de \"DE\"\r\n"},
                                         {"PJSIP_HEADER(add,X-Id)", "</42>"}};
  const std::string headersJSON = R"x("PJSIP_HEADER(add,X-Id)":"\u003c/42\u003e",)x"
                                  R"x("PJSIP_HEADER(add,X-Lang)":"de \"DE\"\r\n")x";
  struct Case {
    const char* name;
    bool autoAnswer;
    int ringTimeout;
    pbx::ChannelVariables variables;
    std::string target, body;
  } cases[] = {
      {"timeout alone", false, 45, {}, query + "&timeout=45", ""},
      {"timeout with auto-answer", true, 600, {}, query + "&timeout=600", kAutoAnswerBody},
      {"variables alone", false, 0, headers, query, R"({"variables":{)" + headersJSON + "}}"},
      {"variables merged with auto-answer", true, 1, headers, query + "&timeout=1",
       R"x({"variables":{"PJSIP_HEADER(add,Alert-Info)":"info=alert-autoanswer",)x"
       R"x("PJSIP_HEADER(add,Call-Info)":"answer-after=0",)x" +
           headersJSON + "}}"},
      {"a given name replaces an auto-answer one",
       true,
       0,
       {{"PJSIP_HEADER(add,Call-Info)", "answer-after=5"}},
       query,
       R"x({"variables":{"PJSIP_HEADER(add,Alert-Info)":"info=alert-autoanswer",)x"
       R"x("PJSIP_HEADER(add,Call-Info)":"answer-after=5"}})x"},
  };
  for (auto& c : cases) {
    const std::size_t before = pbx.requests().size();
    auto id =
        run(cm->originate("PJSIP/1001", "Sales <200>", c.autoAnswer, c.ringTimeout, c.variables));
    ASSERT_FALSE(id.err) << c.name << ": " << *id.err;
    ASSERT_EQ(pbx.requests().size(), before + 1) << c.name;
    const auto r = pbx.requests().back();
    EXPECT_EQ(r.target, c.target) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.header("Content-Type").has_value(), !c.body.empty()) << c.name;

    auto ch = pbx.model().channel(id.value);
    ASSERT_TRUE(ch) << c.name;
    EXPECT_EQ(ch->timeout, c.ringTimeout ? std::optional<int>(c.ringTimeout) : std::nullopt)
        << c.name;
    std::map<std::string, std::string> want;
    if (c.autoAnswer)
      want = {{"PJSIP_HEADER(add,Alert-Info)", "info=alert-autoanswer"},
              {"PJSIP_HEADER(add,Call-Info)", "answer-after=0"}};
    for (const auto& [name, value] : c.variables) want[name] = value;
    EXPECT_EQ(ch->variables, want) << c.name;
  }
}

// The five operations against the PBX's own answers, over one kept-alive connection.
TEST_F(AriTest, TheFiveOperationsDriveThePbx) {
  testenv::LogCapture log;
  auto bridge = run(cm->createBridge());
  ASSERT_FALSE(bridge.err) << *bridge.err;
  auto chan = run(cm->originate("PJSIP/1001", "AI Agent <900>", false, 0, {}));
  ASSERT_FALSE(chan.err) << *chan.err;
  ASSERT_TRUE(pbx.model().enterStasis(chan.value));
  auto added = run(cm->addChannelToBridge(bridge.value, chan.value));
  ASSERT_FALSE(added) << *added;
  auto b = pbx.model().bridge(bridge.value);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->channels, std::vector<std::string>{chan.value});
  runVoid(cm->hangupChannel(chan.value));
  runVoid(cm->destroyBridge(bridge.value));
  EXPECT_FALSE(pbx.model().channel(chan.value));
  EXPECT_FALSE(pbx.model().bridge(bridge.value));
  EXPECT_TRUE(log.lines().empty());

  auto reqs = pbx.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].target, "/ari/bridges?type=mixing");
  EXPECT_EQ(reqs[2].target, "/ari/bridges/" + bridge.value + "/addChannel?channel=" + chan.value);
  EXPECT_EQ(reqs[3].method, "DELETE");
  EXPECT_EQ(reqs[3].target, "/ari/channels/" + chan.value);
  EXPECT_EQ(reqs[4].method, "DELETE");
  EXPECT_EQ(reqs[4].target, "/ari/bridges/" + bridge.value);
  std::set<std::uint64_t> connections;
  for (const auto& r : reqs) {
    connections.insert(r.connection);
    EXPECT_EQ(r.body, "") << r.target;
    EXPECT_FALSE(r.header("Content-Type")) << r.target;
    EXPECT_EQ(r.header("Authorization"), "Basic YXN0ZXJpc2s6YXN0ZXJpc2s=") << r.target;
  }
  EXPECT_EQ(connections.size(), 1u);
}

// A look-up tells a channel the PBX holds from one it does not; any other answer is an error.
TEST_F(AriTest, ChannelLookUpTellsWhetherThePbxStillHoldsTheChannel) {
  pbx::ARIClient ari(pbxConfig(pbx.url()), client);
  auto chan = run(ari.originate("PJSIP/1001", "x", false, 0, {}));
  ASSERT_FALSE(chan.err) << *chan.err;
  auto held = run(ari.channelExists(chan.value));
  EXPECT_FALSE(held.err);
  EXPECT_TRUE(held.value);
  EXPECT_EQ(pbx.requests().back().method, "GET");
  EXPECT_EQ(pbx.requests().back().target, "/ari/channels/" + chan.value);

  runVoid(ari.hangupChannel(chan.value));
  auto gone = run(ari.channelExists(chan.value));
  EXPECT_FALSE(gone.err);
  EXPECT_FALSE(gone.value);

  pbx.scriptNext(Scripted{.status = 500, .body = R"({"message":"Internal Error"})"});
  auto failed = run(ari.channelExists(chan.value));
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(*failed.err,
            "ARI GET /channels/" + chan.value + R"(: 500 {"message":"Internal Error"})");
}

// A channel id chosen by the caller goes in the query; the channel has it, and a second live
// channel may not take it.
TEST_F(AriTest, OriginateWithAChosenChannelIdGivesTheChannelThatId) {
  pbx::ARIClient ari(pbxConfig(pbx.url()), client);
  auto chan = run(ari.originate("PJSIP/1001", "x", false, 30, {}, "cb-7.phone"));
  ASSERT_FALSE(chan.err) << *chan.err;
  EXPECT_EQ(chan.value, "cb-7.phone");
  EXPECT_EQ(pbx.requests().back().target,
            "/ari/channels?app=dial&callerId=x&channelId=cb-7.phone&endpoint=PJSIP%2F1001"
            "&timeout=30");
  EXPECT_TRUE(pbx.model().channel("cb-7.phone"));

  auto again = run(ari.originate("PJSIP/1002", "x", false, 0, {}, "cb-7.phone"));
  EXPECT_EQ(again.err,
            R"(ARI POST /channels: 409 {"message":"Channel with given unique ID already exists"})");
  // Once the channel is gone its id may be used again.
  runVoid(ari.hangupChannel("cb-7.phone"));
  auto reused = run(ari.originate("PJSIP/1002", "x", false, 0, {}, "cb-7.phone"));
  EXPECT_FALSE(reused.err) << reused.err.value_or("");
}

// The fake PBX's own refusals, as the real PBX words them, reach the caller whole.
TEST_F(AriTest, ThePbxOwnRefusalsReachTheCaller) {
  testenv::LogCapture log;
  auto bridge = run(cm->createBridge());
  auto chan = run(cm->originate("PJSIP/1001", "AI Agent <900>", false, 0, {}));
  ASSERT_FALSE(bridge.err || chan.err);
  EXPECT_EQ(run(cm->addChannelToBridge(bridge.value, chan.value)),
            "ARI POST /bridges/" + bridge.value +
                R"(/addChannel: 422 {"message":"Channel not in Stasis application"})");
  auto refused = run(cm->originate("SIP/1001", "x", false, 0, {}));
  EXPECT_EQ(refused.err, R"(ARI POST /channels: 500 {"error":"Allocation failed"})");
  runVoid(cm->hangupChannel(chan.value));
  runVoid(cm->hangupChannel(chan.value));
  runVoid(cm->destroyBridge("nope"));
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "[hangup] " + chan.value + ": ARI DELETE /channels/" + chan.value +
              R"(: 404 {"message":"Channel not found"})",
          R"([bridge-destroy] nope: ARI DELETE /bridges/nope: 404 {"message":"Bridge not found"})"}));
}

enum class Op { Originate, CreateBridge, AddChannel, Hangup, DestroyBridge };

struct ReplyCase {
  const char* name;
  Op op;
  unsigned status;
  std::string body;
  std::string want;  // "id <id>", "ok", "error <text>" or "log <line>"
};

// What an operation made of the reply, as one text.
std::string outcome(AriTest& t, pbx::ARIClient& cm, Op op, testenv::LogCapture& log) {
  switch (op) {
    case Op::Originate: {
      auto r = t.run(cm.originate("PJSIP/1001", "AI Agent <900>", true, 0, {}));
      return r.err ? "error " + *r.err : "id " + r.value;
    }
    case Op::CreateBridge: {
      auto r = t.run(cm.createBridge());
      return r.err ? "error " + *r.err : "id " + r.value;
    }
    case Op::AddChannel: {
      auto err = t.run(cm.addChannelToBridge("b1", "c1"));
      return err ? "error " + *err : "ok";
    }
    case Op::Hangup:
      t.runVoid(cm.hangupChannel("c1"));
      break;
    case Op::DestroyBridge:
      t.runVoid(cm.destroyBridge("b1"));
      break;
  }
  auto lines = log.lines();
  if (lines.empty()) return "ok";
  std::string out;
  for (const auto& l : lines) out += "log " + l;
  return out;
}

TEST_F(AriTest, RepliesAndWhatTheOperationsMakeOfThem) {
  const std::string notJson = "ARI JSON decode: " + *json::parse("not json").err;
  const ReplyCase cases[] = {
      {"channel", Op::Originate, 200, R"({"id":"1716200000.42","name":"PJSIP/1001-0000002a"})",
       "id 1716200000.42"},
      {"pretty-printed channel", Op::Originate, 200,
       "{\n  \"id\": \"7.1\",\n  \"state\": \"Down\"\n}", "id 7.1"},
      {"other 2xx", Op::CreateBridge, 201, R"({"id":"b-9"})", "id b-9"},
      {"null to originate", Op::Originate, 200, "null",
       "error originate: no channel id in response"},
      {"null to createBridge", Op::CreateBridge, 200, "null",
       "error createBridge: no bridge id in response"},
      {"null to addChannel", Op::AddChannel, 200, "null", "ok"},
      {"null to hangup", Op::Hangup, 200, "null", "ok"},
      {"empty 200 to originate", Op::Originate, 200, "",
       "error originate: no channel id in response"},
      {"numeric id", Op::Originate, 200, R"({"id":42})",
       "error originate: no channel id in response"},
      {"empty id", Op::Originate, 200, R"({"id":""})",
       "error originate: no channel id in response"},
      {"no id", Op::CreateBridge, 200, R"({"name":"b"})",
       "error createBridge: no bridge id in response"},
      {"numeric bridge id", Op::CreateBridge, 200, R"({"id":7})",
       "error createBridge: no bridge id in response"},
      {"array", Op::Originate, 200, "[]",
       "error ARI JSON decode: cannot decode a JSON array as a reply object"},
      {"array to addChannel", Op::AddChannel, 200, R"([{"id":"x"}])",
       "error ARI JSON decode: cannot decode a JSON array as a reply object"},
      {"string to destroyBridge", Op::DestroyBridge, 200, R"("done")",
       "log [bridge-destroy] b1: ARI JSON decode: cannot decode a JSON string as a reply object"},
      {"not JSON to createBridge", Op::CreateBridge, 200, "not json", "error " + notJson},
      {"not JSON to hangup", Op::Hangup, 200, "not json", "log [hangup] c1: " + notJson},
      {"204 to hangup", Op::Hangup, 204, "", "ok"},
      {"204 to addChannel", Op::AddChannel, 204, "", "ok"},
      {"allocation failure", Op::Originate, 500, R"({"error":"Allocation failed"})",
       R"(error ARI POST /channels: 500 {"error":"Allocation failed"})"},
      {"not in Stasis", Op::AddChannel, 422, R"({"message":"Channel not in Stasis application"})",
       R"(error ARI POST /bridges/b1/addChannel: 422 {"message":"Channel not in Stasis application"})"},
      {"unknown channel", Op::Hangup, 404, R"({"message":"Channel not found"})",
       R"(log [hangup] c1: ARI DELETE /channels/c1: 404 {"message":"Channel not found"})"},
      {"404 without body", Op::DestroyBridge, 404, "",
       "log [bridge-destroy] b1: ARI DELETE /bridges/b1: 404 "},
      {"body kept as it is", Op::CreateBridge, 503, "line one\r\nline two\n",
       "error ARI POST /bridges: 503 line one\r\nline two\n"},
  };
  for (const auto& c : cases) {
    testenv::LogCapture log;
    pbx.scriptNext({.status = c.status, .body = c.body});
    EXPECT_EQ(outcome(*this, *cm, c.op, log), c.want) << c.name;
  }
}

TEST_F(AriTest, FailuresOfTheConnectionAreTheClientsErrors) {
  testenv::LogCapture log;
  useHost("http://127.0.0.1:1");
  auto r = run(cm->originate("PJSIP/1001", "x", false, 0, {}));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err,
            "POST http://127.0.0.1:1/ari/channels: connect to 127.0.0.1:1: Connection refused");
  runVoid(cm->hangupChannel("c1"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[hangup] c1: DELETE http://127.0.0.1:1/ari/"
                                                  "channels/c1: connect to 127.0.0.1:1: "
                                                  "Connection refused"});
}

TEST_F(AriTest, WrongCredentialsGetThePbxRefusalWithoutTheCredentials) {
  useHost(pbx.url(), "ari-user", "s3cret:pw");
  auto r = run(cm->createBridge());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, R"(ARI POST /bridges: 401 {"message":"Authentication required"})");
  EXPECT_EQ(pbx.requests().at(0).header("Authorization"), "Basic YXJpLXVzZXI6czNjcmV0OnB3");
}

TEST_F(AriTest, UrlIsTheHostThenAriThenThePathAsTheyAre) {
  testenv::LogCapture log;
  useHost(pbx.url() + "/");
  runVoid(cm->hangupChannel("c1"));
  useHost(pbx.url() + "/prefix");
  runVoid(cm->destroyBridge("b 1"));
  auto reqs = pbx.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "//ari/channels/c1");
  EXPECT_EQ(reqs[1].target, "/prefix/ari/bridges/b%201");
}

TEST_F(AriTest, UnusableUrlsAreErrorsAndSendNothing) {
  const std::string bad = "http://bad host:1";
  useHost(bad);
  auto parsed = run(cm->createBridge());
  ASSERT_TRUE(parsed.err);
  EXPECT_EQ(*parsed.err, boost::urls::parse_uri(bad + "/ari/bridges").error().message());

  useHost("ftp://127.0.0.1:" + std::to_string(pbx.port()));
  auto scheme = run(cm->createBridge());
  ASSERT_TRUE(scheme.err);
  EXPECT_EQ(*scheme.err, "POST ftp://127.0.0.1:" + std::to_string(pbx.port()) +
                             "/ari/bridges: unsupported protocol scheme \"ftp\"");
  EXPECT_EQ(pbx.requestCount(), 0u);
}

// Operations from several threads at once share the client and its few connections.
TEST(AriConcurrency, OperationsFromManyTasksAtOnce) {
  sim::FakePbx pbx({.threads = 2});
  testenv::IoRunner io(3);
  auto client = std::make_shared<net::HTTPClient>(
      io.executor(), 10s, net::HTTPClient::Options{.proxies = net::ProxyConfig()});
  pbx::ARIClient cm(pbxConfig(pbx.url()), client);
  std::vector<std::future<Result<std::string>>> futures;
  for (int i = 0; i < 30; ++i)
    futures.push_back(asio::co_spawn(
        io.executor(),
        cm.originate("PJSIP/" + std::to_string(1000 + i), "AI Agent <900>", i % 2, 0, {}),
        asio::use_future));
  std::set<std::string> ids;
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r.err) << *r.err;
    ids.insert(r.value);
  }
  EXPECT_EQ(ids.size(), 30u);
  EXPECT_EQ(pbx.model().channelCount(), 30u);
  EXPECT_LE(pbx.connectionsAccepted(), 32u);
}

}  // namespace
