/*
 * Checks decodeEvent, which turns a JSON message into an ARIEvent, in both of its forms: one
 * returns a Result, the other fills an event the caller passes in. The first tests join decoded
 * members with bars and compare them with texts written out in tables. The later ones have no
 * expected texts: they describe the decoder's outcome and that of a reference decoder as strings
 * and require the two to be equal, first for chosen payloads, then for cuts and byte changes of
 * one full event. The last test decodes several messages into the same event.
 */
#include "pbx/event.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/event_reference.hpp"

namespace {

// The decoded event as "type|id|name|state", or "error".
std::string decodedEvent(std::string_view payload) {
  // A member that is absent or of the wrong kind shows as nothing between its bars, so "|||" is a
  // successful decoding with four empty members, which is not the same as "error". The error's
  // text is dropped here; ErrorsSayWhatWasWrong checks it.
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
  // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the case's name
  // tells which one it was.
  for (const auto& c : cases) EXPECT_EQ(decodedEvent(c.payload), c.want) << c.name;
}

// The accepted range is 0 to 32767, written as plain digits. The notation counts, not just the
// value: 16.0 and 1e1 are whole numbers, yet they leave no cause. Zero is a cause of its own,
// which is why the member is optional and not a plain number with 0 for none.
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
    // The cause goes in as raw JSON text, so "\"16\"" arrives as a string and 16 as a number. An
    // empty text leaves out the comma and the name as well, which tests an absent member. The
    // conditional needs its parentheses because + binds tighter than ?:.
    const std::string payload = R"({"type":"ChannelDestroyed","channel":{"id":"c1"})" +
                                (c.cause.empty() ? std::string() : R"(,"cause":)" + c.cause) + "}";
    Result<ARIEvent> r = decodeEvent(payload);
    // An unusable cause must not reject the event, so decoding has to succeed in every case here.
    // ASSERT ends the test otherwise, before the value of a failed result is compared.
    ASSERT_TRUE(r) << payload;
    EXPECT_EQ(r.value.cause, c.want) << payload;
  }
}

// A complete document of the wrong kind is reported by that kind, while one that breaks off is
// reported as a syntax error.
TEST(Event, ErrorsSayWhatWasWrong) {
  EXPECT_EQ(decodeEvent("[1]").err, "cannot decode a JSON array as an event object");
  EXPECT_EQ(decodeEvent("\"x\"").err, "cannot decode a JSON string as an event object");
  EXPECT_EQ(decodeEvent("{").err, "unexpected end of JSON input");
}

// A transfer's events as the PBX builds them: the StasisStart of the channel that replaces the
// agent's leg, and the BridgeBlindTransfer that names the target.
TEST(Event, TransfersNameTheReplacedChannelTheTargetAndTheBridge) {
  // The same member points in opposite directions in the two events. In the StasisStart,
  // replace_channel is the old leg (.41) and channel the new one (.47); in the
  // BridgeBlindTransfer, channel is the old leg and replace_channel the new one. The transferee
  // (.40) must not show up in any of the six parts. With wrong types all six stay empty, which
  // gives five bars.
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
    // The case with wrong types must decode too: its unusable members are left empty and cause no
    // error.
    ASSERT_TRUE(r) << c.name;
    const ARIEvent& e = r.value;
    EXPECT_EQ(e.channelID + "|" + e.replaceChannelID + "|" + e.replaceChannelName + "|" + e.exten +
                  "|" + e.result + "|" + e.bridgeID,
              c.want)
        << c.name;
  }
}

}  // namespace

// The innermost array is empty, so the nesting is exactly the given depth: 3 gives "[[[]]]". An
// object around it adds one level, so 9999 arrays inside {"x":...} make 10000 levels, and inside a
// channel's member, two objects down, 9998 do.
std::string deepArrays(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The one-pass decoder gives what decoding the parsed document gives, error texts included.
TEST(Event, DecodesAsTheParsedDocumentDoes) {
  // The payloads carry no expected result, as the reference decoder supplies it; a new case needs
  // only its text. The nesting cases come in pairs, one at the limit and one a level beyond it,
  // for skipped members as well as for those the decoder keeps.
  const std::string cases[] = {
      // The last member of a name wins, whatever its kind.
      R"({"type":"A","type":"B"})",
      R"({"type":"A","type":5})",
      R"({"type":5,"type":"A"})",
      R"({"type":{"type":"A"}})",
      R"({"channel":{"id":"a","name":"n","state":"Up"},"channel":{"name":"m"}})",
      R"({"channel":{"id":"a"},"channel":"x"})",
      R"({"channel":"x","channel":{"id":"a"}})",
      R"({"channel":{"id":"a"},"channel":null})",
      R"({"channel":{"id":"a","id":1}})",
      R"({"channel":{"id":1,"id":"b"}})",
      R"({"channel":{"channel":{"id":"deep"},"type":"inner"},"type":"outer"})",
      R"({"channel":[{"id":"a"}],"replace_channel":{"id":"r","name":"q","state":"s"}})",
      R"({"replace_channel":{"id":"r"},"replace_channel":{"name":"q"}})",
      R"({"bridge":{"id":"b"},"bridge":{"id":["c"]}})",
      R"({"bridge":{"technology":"x"},"exten":"1","exten":null,"result":"S","result":"F"})",
      // Causes: whole numbers in range only; a later one that is not leaves none.
      R"({"cause":16,"cause":"16"})",
      R"({"cause":"16","cause":17})",
      R"({"cause":-0})",
      R"({"cause":-1})",
      R"({"cause":0.0})",
      R"({"cause":1e2})",
      R"({"cause":32767})",
      R"({"cause":32768})",
      R"({"cause":2147483648})",
      R"({"cause":99999999999999999999999})",
      R"({"cause":{"a":[1,2]}})",
      R"({"cause":007})",
      R"({"cause":-})",
      // Names and texts with escapes, surrogates and bytes outside UTF-8.
      R"({"ty\u0070e":"A","ch\u0061nnel":{"\u0069d":"c\u00e9\ud83d\ude00","name":"\ud800"}})",
      "{\"type\xFF\":\"A\",\"type\":\"x\xC3\\n\"}",
      R"({"type\u0000":"A","typ":"B","types":"C","Type":"D"})",
      R"({"type":"\"\\\/\b\f\n\r\t"})",
      // Blanks wherever the grammar allows them.
      " \t\r\n{ \"type\" : \"A\" , \"channel\" : { \"id\" : \"c\" } , \"cause\" : 1 } \n",
      "null",
      " null ",
      "{}",
      "{ }",
      // Not an object, or not JSON.
      "[]",
      R"([{"type":"A"}])",
      R"("StasisStart")",
      "-1.5e3",
      "true",
      "false",
      "",
      " ",
      "nul",
      "nulx",
      "[1,]",
      R"({"type":"A"} x)",
      R"({"type":"A"}})",
      "null null",
      "[] x",
      // Errors inside kept members, skipped members and names.
      R"({"type":"A)",
      R"({"type":"\q"})",
      R"({"type":"\u12G4"})",
      "{\"type\":\"a\x01\"}",
      R"({"channel":{"id":tru}})",
      R"({"channel":{"id" "c"}})",
      R"({"channel":{"id":"c",}})",
      R"({"channel":{"id":"c"]})",
      R"({"channel":{"id":"c"})",
      R"({"x":[1,{"a":01}]})",
      R"({"x":{"a":1 "b":2}})",
      R"({"x":[1 2]})",
      R"({"x":"\x"})",
      R"({"\x":1})",
      R"({"type":"A",})",
      R"({"type":"A" "b":1})",
      R"({"type" "A"})",
      R"({type:"A"})",
      R"({"type":})",
      R"({"cause":1.})",
      R"({"cause":1e})",
      R"({"cause":--1})",
      // Nesting: 10000 levels in all, counted from the document's top.
      R"({"x":)" + deepArrays(9999) + "}",
      R"({"x":)" + deepArrays(10000) + "}",
      R"({"channel":{"x":)" + deepArrays(9998) + "}}",
      R"({"channel":{"x":)" + deepArrays(9999) + "}}",
      R"({"channel":{"id":)" + deepArrays(9998) + "}}",
      R"({"channel":{"id":)" + deepArrays(9999) + "}}",
      R"({"channel":)" + deepArrays(9999) + "}",
      R"({"channel":)" + deepArrays(10000) + "}",
      R"({"type":)" + deepArrays(9999) + "}",
      R"({"type":)" + deepArrays(10000) + "}",
      R"({"cause":)" + deepArrays(9999) + "}",
      R"({"cause":)" + deepArrays(10000) + "}",
      deepArrays(10000),
      deepArrays(10001),
      std::string(10001, '['),
  };
  // The message shows only the first 80 bytes because the deeply nested payloads run to about
  // 20000.
  for (const std::string& c : cases)
    EXPECT_EQ(testenv::describeEvent(decodeEvent(c)),
              testenv::describeEvent(testenv::referenceDecodeEvent(c)))
        << c.substr(0, 80);
}

// The same for every prefix of a full event and for each of its bytes replaced by one that
// matters to the grammar: an error or a result at every place where one can arise.
TEST(Event, DecodesEveryCutAndChangedEventAsTheParsedDocumentDoes) {
  // The event holds strings, numbers, true, false, null, an escape, and empty and filled objects
  // and arrays, in skipped members as well as kept ones, so that cuts and changes fall inside all
  // of these.
  const std::string event =
      R"({"type":"StasisStart","timestamp":"2024-05-20T13:16:02.305+0000","args":["a",1,-2.5e3,)"
      R"(true,false,null,{},[]],"channel":{"id":"1716200031.47","name":"Local/1000@default;1",)"
      R"("state":"Down","caller":{"name":"\u00e9","number":""},"dialplan":{"priority":1}},)"
      R"("replace_channel":{"id":"1716200000.41","name":"PJSIP/ai-00000029"},"cause":16,)"
      R"("exten":"1000","result":"Success","bridge":{"id":"b7","channels":["x"]}})";
  // These are the structural characters, the quote and the backslash, a blank, a letter, a digit,
  // and a control character, which JSON forbids unescaped in a string. An array of characters is
  // used because a string literal would add its closing NUL to the loop.
  const char replacements[] = {'"', '\\', '{', '}', '[', ']', ',', ':', ' ', 'x', '1', '\x01'};
  size_t mismatches = 0;
  auto compare = [&](const std::string& payload) {
    const std::string got = testenv::describeEvent(decodeEvent(payload));
    const std::string want = testenv::describeEvent(testenv::referenceDecodeEvent(payload));
    // The count goes up only when the texts differ, as && skips its right side otherwise. Just the
    // first five mismatches are printed, since one mistake in the decoder could show up in a great
    // many payloads; the rest are still counted.
    if (got != want && ++mismatches <= 5) ADD_FAILURE() << payload << "\n" << got << "\n" << want;
  };
  // The bounds take in both ends: the empty payload at 0 and the whole, valid event at its full
  // size.
  for (size_t n = 0; n <= event.size(); ++n) compare(event.substr(0, n));
  for (size_t i = 0; i < event.size(); ++i) {
    for (char r : replacements) {
      // Each change starts from a fresh copy, so a payload differs from the event in one byte at
      // most. Where the replacement equals the byte already there, the unchanged event is simply
      // compared again.
      std::string changed = event;
      changed[i] = r;
      compare(changed);
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// The stream decodes every message into one event: nothing of a message stays for the next.
TEST(Event, AnEventDecodedAgainKeepsNothingOfTheLastMessage) {
  // Sets the cause and every text that the tests above read from an event, so that anything left
  // over from it can be noticed.
  const std::string full =
      R"({"type":"BridgeBlindTransfer","channel":{"id":"a","name":"n","state":"Up"},"cause":16,)"
      R"("replace_channel":{"id":"r","name":"q"},"exten":"1","result":"Success","bridge":{"id":"b"}})";
  const std::string later[] = {"{}", "null", R"({"type":"StasisEnd","channel":{"id":"c"}})"};
  for (const std::string& next : later) {
    ARIEvent ev;
    ASSERT_EQ(decodeEvent(full, ev), std::nullopt);
    // A failed decoding in between must not spoil the event for later use. What the event holds
    // right after the failure is not checked. The text also shows that an unfinished array is
    // reported as broken syntax and not as a wrong kind.
    ASSERT_EQ(decodeEvent("[", ev), "unexpected end of JSON input");
    // The event is filled again because the failure may have changed it; the next decoding then
    // surely has old values to clear.
    ASSERT_EQ(decodeEvent(full, ev), std::nullopt);
    ASSERT_EQ(decodeEvent(next, ev), std::nullopt) << next;
    // A decoding into a new event is the measure. After the StasisEnd message, for example, only
    // the type and the id "c" may remain, and the name "n", the state "Up" and the cause 16 must
    // be gone.
    EXPECT_EQ(testenv::describeEvent({ev, std::nullopt}), testenv::describeEvent(decodeEvent(next)))
        << next;
  }
}
