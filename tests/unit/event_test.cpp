#include "pbx/event.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// The decoded event as "type|id|name|state", or "error".
std::string decodedEvent(std::string_view payload) {
  Result<ARIEvent> r = decodeEvent(payload);
  if (!r) return "error";
  const ARIEvent& e = r.value;
  return e.type + "|" + e.channelID + "|" + e.channelName + "|" + e.channelState;
}

TEST(Event, TakesTheUsedMembersAndCountsOthersAsEmpty) {
  struct Case {
    std::string name, payload, want;
  } cases[] = {
      {"stasis start",
       R"({"type":"StasisStart","timestamp":"2024-01-01T00:00:00.000+0000","args":[],
           "channel":{"id":"1700000000.1","name":"PJSIP/100-00000001","state":"Up",
                      "caller":{"name":"","number":"100"},"dialplan":{"priority":1}},
           "application":"bridge","asterisk_id":"42:01:0a:12:32:12"})",
       "StasisStart|1700000000.1|PJSIP/100-00000001|Up"},
      {"type case kept", R"({"type":"stasisstart"})", "stasisstart|||"},
      {"no channel", R"({"type":"StasisEnd"})", "StasisEnd|||"},
      {"no type", R"({"channel":{"id":"c1"}})", "|c1||"},
      {"null", "null", "|||"},
      {"empty object", " {} ", "|||"},
      {"wrong types", R"({"type":5,"channel":{"id":1,"name":null,"state":["Up"]}})", "|||"},
      {"channel a string", R"({"type":"StasisEnd","channel":"c1"})", "StasisEnd|||"},
      {"channel an array", R"({"type":"StasisEnd","channel":[{"id":"c1"}]})", "StasisEnd|||"},
      {"channel null", R"({"type":"StasisEnd","channel":null})", "StasisEnd|||"},
      {"last member wins", R"({"type":"A","channel":{"id":"c1"},"type":"B","channel":"x"})",
       "B|||"},
      {"escapes and bad text", R"({"type":"T","channel":{"id":"c\u00e9","name":"\udc00"}})",
       "T|cé|\uFFFD|"},
      // Not an object or null, or not JSON at all.
      {"array", "[]", "error"},
      {"string", R"("StasisStart")", "error"},
      {"number", "1", "error"},
      {"boolean", "false", "error"},
      {"empty", "", "error"},
      {"syntax", R"({"type":"StasisStart")", "error"},
      {"trailing text", R"({"type":"StasisStart"} {})", "error"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodedEvent(c.payload), c.want) << c.name;
}

TEST(Event, CauseIsAWholeNumberOrNone) {
  struct Case {
    std::string cause;  // the member's JSON text, empty for none
    std::optional<int> want;
  } cases[] = {
      {"16", 16},
      {"0", 0},
      {"32767", 32767},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"32768", std::nullopt},
      {"16.0", std::nullopt},
      {"1e1", std::nullopt},
      {"\"16\"", std::nullopt},
      {"null", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string payload = R"({"type":"ChannelDestroyed","channel":{"id":"c1"})" +
                                (c.cause.empty() ? std::string() : R"(,"cause":)" + c.cause) + "}";
    Result<ARIEvent> r = decodeEvent(payload);
    ASSERT_TRUE(r) << payload;
    EXPECT_EQ(r.value.cause, c.want) << payload;
  }
}

TEST(Event, ErrorsSayWhatWasWrong) {
  EXPECT_EQ(decodeEvent("[1]").err, "cannot decode a JSON array as an event object");
  EXPECT_EQ(decodeEvent("\"x\"").err, "cannot decode a JSON string as an event object");
  EXPECT_EQ(decodeEvent("{").err, "unexpected end of JSON input");
}

// A transfer's events as the PBX builds them: the StasisStart of the channel that replaces the
// agent's leg, and the BridgeBlindTransfer that names the target.
TEST(Event, TransfersNameTheReplacedChannelTheTargetAndTheBridge) {
  struct Case {
    std::string name, payload;
    // "id|replace id|replace name|exten|result|bridge"
    std::string want;
  } cases[] = {
      {"stasis start replacing a leg",
       R"({"type":"StasisStart","timestamp":"2024-05-20T13:16:02.305+0000","args":[],
           "channel":{"id":"1716200031.47","name":"Local/1000@default-0000000b;1","state":"Down",
            "dialplan":{"context":"default","exten":"1000","priority":1}},
           "replace_channel":{"id":"1716200000.41","name":"PJSIP/ai-agent-00000029",
            "state":"Up"},"asterisk_id":"42:01:0a:12:32:12","application":"voiceapp"})",
       "1716200031.47|1716200000.41|PJSIP/ai-agent-00000029|||"},
      {"blind transfer",
       R"({"type":"BridgeBlindTransfer","timestamp":"2024-05-20T13:16:02.318+0000",
           "channel":{"id":"1716200000.41","name":"PJSIP/ai-agent-00000029","state":"Up"},
           "exten":"1000","context":"default","result":"Success","is_external":true,
           "transferee":{"id":"1716200000.40","name":"PJSIP/1001-00000028"},
           "replace_channel":{"id":"1716200031.47","name":"Local/1000@default-0000000b;1"},
           "bridge":{"id":"b7d3c2a0","technology":"simple_bridge",
            "channels":["1716200000.40","1716200000.41"]},
           "application":"voiceapp"})",
       "1716200000.41|1716200031.47|Local/1000@default-0000000b;1|1000|Success|b7d3c2a0"},
      {"invalid transfer without bridge",
       R"({"type":"BridgeBlindTransfer","channel":{"id":"a"},"exten":"1000","result":"Invalid"})",
       "a|||1000|Invalid|"},
      {"wrong types",
       R"({"type":"BridgeBlindTransfer","replace_channel":"x","exten":1000,"result":null,
           "bridge":["b"]})",
       "|||||"},
  };
  for (const auto& c : cases) {
    Result<ARIEvent> r = decodeEvent(c.payload);
    ASSERT_TRUE(r) << c.name;
    const ARIEvent& e = r.value;
    EXPECT_EQ(e.channelID + "|" + e.replaceChannelID + "|" + e.replaceChannelName + "|" + e.exten +
                  "|" + e.result + "|" + e.bridgeID,
              c.want)
        << c.name;
  }
}

}  // namespace
