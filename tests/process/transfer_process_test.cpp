// Transfers through the service and simulator binaries: the agent's own blind transfer, and the
// client's transfer through POST /call/{id}/transfer answered and busy. Each call's status
// callbacks reach a receiver here, in the order of its changes.
#include <gtest/gtest.h>

#include <mutex>

#include "common/json_value.hpp"
#include "sim/http_test_server.hpp"
#include "support/raw_http.hpp"
#include "support/service_process.hpp"
#include "support/test_env.hpp"

namespace transfer_process {

using namespace std::chrono_literals;
using testenv::jsonMember;
using testenv::RawResponse;
using testenv::ServiceProcess;

const std::string kToken = "api-token-transfer";
// Built from kToken, so it has to stay below it: constants of one file are initialised in the
// order they are written. The trailing CRLF makes it a whole header line, ready to be placed in a
// request.
const std::string kAuth = "Authorization: Bearer " + kToken + "\r\n";

// Receives the status callbacks: the type of each, per call, in the order they came.
class Receiver {
 public:
  // The handler files each body's "type" under its data.call_id. A body without "data" is not
  // recorded, but still gets the 204.
  Receiver()
      : server_(
            [this](const sim::ServerRequest& r) {
              auto doc = json::parse(r.body);
              const JSONValue* data = doc.value.find("data");
              std::lock_guard lock(mu_);
              if (data)
                types_[std::string(data->stringMember("call_id"))].emplace_back(
                    doc.value.stringMember("type"));
              sim::ServerReply reply;
              reply.status = 204;
              return reply;
            },
            {}) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/hook"; }
  // Returns a copy made under the lock, so a test can compare it while further callbacks come in.
  // A call that has had no callback yet gives an empty list.
  std::vector<std::string> types(const std::string& call) const {
    std::lock_guard lock(mu_);
    auto it = types_.find(call);
    return it == types_.end() ? std::vector<std::string>{} : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> types_;
  // Declared last on purpose: its handler uses mu_ and types_, so it must be built after them and
  // destroyed before them.
  sim::HTTPTestServer server_;
};

// GoogleTest builds a new fixture for each TEST_F, so each test has its own receiver, simulator
// and service, and must call start() before any other helper.
class Transfer : public ::testing::Test {
 protected:
  // The simulator with args, the service on it with its callbacks to the receiver.
  void start(std::vector<std::string> args) {
    // Port 0 lets the system pick a free port. The one chosen is read back from sim_.port, which
    // the service and pbx() then use.
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    sim_ = testenv::startSimulator(SIMULATOR_BINARY, args);
    ASSERT_NE(sim_.port, 0);
    apiPort_ = testenv::freePort();
    svc_ = testenv::startServiceOnSimulator(
        SERVICE_BINARY, sim_.port, apiPort_, kToken,
        {"CALLBACK_URL=" + receiver_.url(),
         "CADVSQNA_WVWGCP=zrmug_LoPR7x6PEBqjFjpXPC1DTJBDt9ElKaWx"});
    ASSERT_TRUE(testenv::waitConnected(*svc_, 1, 10s));
  }
  RawResponse api(const std::string& method, const std::string& target,
                  const std::string& body = "") {
    return testenv::roundTripWhenOpen(apiPort_, testenv::httpRequest(method, target, kAuth, body));
  }
  // Asks the simulator directly, past the service, so what the service reports can be checked
  // against what the PBX holds.
  RawResponse pbx(const std::string& method, const std::string& target) {
    return testenv::roundTripWhenOpen(
        sim_.port, testenv::httpRequest(method, target, testenv::kSimulatorAuth, ""));
  }
  std::string post(const std::string& extension) {
    const RawResponse r = api("POST", "/call", R"({"extension":")" + extension + "\"}");
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    // After a refusal the test goes on with whatever call_id the body gives.
    EXPECT_EQ(r.status, 202u) << r.body;
    return jsonMember(r.body, "call_id");
  }
  // The call's record once its status is want.
  std::string waitFor(const std::string& id, const std::string& want) {
    // Holds the last record polled, which serves both as the result and as the failure text. On a
    // timeout the test is marked failed, yet the caller still gets that last record.
    std::string body;
    const bool ok = testenv::waitFor(
        [&] {
          body = api("GET", "/call/" + id).body;
          return jsonMember(body, "status") == want;
        },
        15s);
    EXPECT_TRUE(ok) << "want " << want << ", have " << body;
    return body;
  }
  // The channels of the bridge, as the PBX holds them.
  std::vector<std::string> bridgeChannels(const std::string& bridge) {
    // Channels come in the order the PBX lists them, and the tests compare that order too. A
    // bridge that is not listed gives an empty list.
    auto doc = json::parse(pbx("GET", "/ari/bridges").body);
    std::vector<std::string> out;
    if (const JSONValue::Array* all = doc.value.asArray())
      for (const JSONValue& b : *all)
        if (b.stringMember("id") == bridge)
          for (const JSONValue& c : *b.find("channels")->asArray()) out.emplace_back(*c.asString());
    return out;
  }
  bool bridgeGone(const std::string& bridge) {
    return testenv::waitFor(
        [&] { return pbx("GET", "/ari/bridges").body.find(bridge) == std::string::npos; });
  }
  // The REST requests the simulator logged that name channel, from line `from` on.
  std::vector<std::string> requestsNaming(const std::string& channel, std::size_t from) {
    // `from` is a line count taken earlier: with 40 lines logged by then, the search begins at
    // lines[40], the first one written since. The name is matched as plain text, so a bridge id
    // works as well as a channel id.
    std::vector<std::string> out;
    const auto lines = sim_.proc->lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      const std::string m(testenv::logMessage(lines[i]));
      if (m.starts_with("[sim] ") && m.find(" /ari/") != std::string::npos &&
          m.find(channel) != std::string::npos)
        out.push_back(m);
    }
    return out;
  }
  // The whole list must match, order and repeats included. As the receiver only appends, a wrong
  // early entry can never be made good, and the wait runs to its 10 s deadline.
  bool callbacksBecome(const std::string& id, const std::vector<std::string>& want) {
    return testenv::waitFor([&] { return receiver_.types(id) == want; }, 10s);
  }

  // Members are destroyed in reverse order: the service first, then the simulator, and last the
  // receiver, so the callback address outlives the service that posts to it.
  Receiver receiver_;
  testenv::SimulatorProcess sim_;
  std::unique_ptr<ServiceProcess> svc_;
  uint16_t apiPort_ = 0;
};

TEST_F(Transfer, TheAgentsOwnTransferKeepsThePhoneWithTheHuman) {
  // 1001 matches "1*" and is answered by rule. 2001 matches no rule and so gets the default phone.
  start({"--agent-transfer", "2s=2001", "--rule", "1*=answer"});
  const std::string id = post("1001");
  const std::string bridged = waitFor(id, "bridged");
  const std::string phone = jsonMember(bridged, "phone_channel_id");
  const std::string bridge = jsonMember(bridged, "bridge_id");
  // Taken once the call is bridged, so the requests that set it up lie before the mark and only
  // those made during the transfer count.
  const std::size_t mark = sim_.proc->lines().size();

  // The status turns to transferred before the human has answered, so the result is awaited
  // separately below.
  waitFor(id, "transferred");
  // The human (the default phone: it rings 2 s) answers.
  std::string record;
  EXPECT_TRUE(testenv::waitFor([&] {
    record = api("GET", "/call/" + id).body;
    return record.find(R"("result":"answered")") != std::string::npos;
  }));
  auto doc = json::parse(record);
  const JSONValue* t = doc.value.find("transfer");
  // Fatal, since t is dereferenced next. It points into doc, which therefore has to stay alive as
  // long as t is used.
  ASSERT_TRUE(t) << record;
  EXPECT_EQ(t->stringMember("by"), "agent");
  EXPECT_EQ(t->stringMember("target"), "2001");
  const std::string human(t->stringMember("channel_id"));
  EXPECT_EQ(bridgeChannels(bridge), (std::vector<std::string>{phone, human}));
  // Through the agent's transfer and its leaving, nothing was asked of the phone or the bridge.
  EXPECT_EQ(requestsNaming(phone, mark), std::vector<std::string>{});
  // Both request checks must come before the DELETE, as ending the call may itself send requests
  // that name the phone or the bridge.
  EXPECT_EQ(requestsNaming(bridge, mark), std::vector<std::string>{});

  EXPECT_EQ(api("DELETE", "/call/" + id).status, 200u);
  EXPECT_TRUE(bridgeGone(bridge));
  EXPECT_TRUE(callbacksBecome(
      id, {"call.initiating", "call.ringing", "call.bridged", "call.transferred", "call.ended"}))
      << testing::PrintToString(receiver_.types(id));
  // An exact empty array: no channel may be left over, the human's included.
  EXPECT_TRUE(testenv::waitFor([&] { return pbx("GET", "/ari/channels").body == "[]"; }));
}

TEST_F(Transfer, TheClientsTransferAnsweredOrBusy) {
  // The delays before 2001 answers (1 s) and 2002 turns busy (500 ms) keep the first transfer
  // pending long enough for the second request to meet it.
  start({"--rule", "1*=answer", "--rule", "2001=answer:1s", "--rule", "2002=busy:500ms"});
  // In the busy case the call falls back to its agent, so call.bridged appears twice: once at the
  // start and again after call.transferring.
  struct Case {
    std::string target, after;  // the status once the transfer is done
    std::string result;
    std::vector<std::string> callbacks;
  } cases[] = {
      {"2001",
       "transferred",
       "answered",
       {"call.initiating", "call.ringing", "call.bridged", "call.transferring", "call.transferred",
        "call.ended"}},
      {"2002",
       "bridged",
       "busy",
       {"call.initiating", "call.ringing", "call.bridged", "call.transferring", "call.bridged",
        "call.ended"}},
  };
  // Both cases run on the same simulator and service. Each posts a new call, and callbacks are
  // kept per call id, so the lists don't mix.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string id = post("1001");
    const std::string bridged = waitFor(id, "bridged");
    const std::string phone = jsonMember(bridged, "phone_channel_id");
    const std::string agent = jsonMember(bridged, "ai_channel_id");
    const std::string bridge = jsonMember(bridged, "bridge_id");
    const RawResponse r =
        api("POST", "/call/" + id + "/transfer", R"({"extension":")" + c.target + "\"}");
    EXPECT_EQ(r.status, 202u);
    EXPECT_EQ(r.body, R"({"call_id":")" + id + R"(","status":"transferring"})" + "\n");
    // A second transfer while this one rings is refused.
    const RawResponse again = api("POST", "/call/" + id + "/transfer", R"({"extension":"2001"})");
    EXPECT_EQ(again.status, 409u);
    EXPECT_EQ(again.body, "{\"error\":\"call is not bridged\"}\n");
    std::string record;
    // The status alone would not do: for 2002 it is "bridged" both before and after the transfer,
    // and only the result tells that the attempt is over. Fatal, because the transfer member is
    // read from this record next.
    ASSERT_TRUE(testenv::waitFor(
        [&] {
          record = api("GET", "/call/" + id).body;
          return record.find(R"("result":")" + c.result + "\"") != std::string::npos &&
                 jsonMember(record, "status") == c.after;
        },
        10s))
        << record;
    // The parsed document is a temporary that lasts to the end of this statement, so the id is
    // copied into a string here.
    const std::string human =
        std::string(json::parse(record).value.find("transfer")->stringMember("channel_id"));
    if (c.after == "transferred") {
      // The human joined the phone, and then the agent was let go.
      EXPECT_TRUE(testenv::waitFor([&] {
        // Polled, because the agent may still be in the bridge when the record already says
        // transferred. The match needs the agent gone and the human second.
        return bridgeChannels(bridge) == std::vector<std::string>{phone, human};
      })) << testing::PrintToString(bridgeChannels(bridge));
      EXPECT_TRUE(
          testenv::waitFor([&] { return pbx("GET", "/ari/channels/" + agent).status == 404; }));
    } else {
      // After a busy target the bridge must hold the same two channels as before, with the agent
      // still in its place.
      EXPECT_EQ(bridgeChannels(bridge), (std::vector<std::string>{phone, agent}));
    }
    EXPECT_EQ(api("DELETE", "/call/" + id).status, 200u);
    EXPECT_TRUE(bridgeGone(bridge));
    EXPECT_TRUE(callbacksBecome(id, c.callbacks)) << testing::PrintToString(receiver_.types(id));
  }
  EXPECT_TRUE(testenv::waitFor([&] { return pbx("GET", "/ari/channels").body == "[]"; }));
}

}  // namespace transfer_process
