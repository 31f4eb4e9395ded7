/*
 * Pins down how two JSON bodies, one starting a call and one transferring it, are decoded or
 * refused. The helpers decoded and transfer flatten a result into one line of text, so a table row
 * needs just a body and the exact line expected for it. Other helpers build bodies around a member
 * under test. The refusal texts are compared whole, so a reworded message in the decoder fails
 * these tests. No state is shared between the tests.
 */
#include "api/call_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// One text serves for faults of the body as a whole (not JSON, not an object, extension absent or
// empty) and for a wrong type in extension, agent or auto_answer. The options have texts of their
// own. The prefix "refused: " is put on by decoded and transfer; the decoder's own text is the
// rest.
const std::string kRefused = "refused: extension required";

// nestedArrays(2) gives "[[]]". The rows put it inside the body's object, which is one level more:
// 9999 arrays make 10000 levels and are accepted, 10000 make 10001 and are refused.
std::string nestedArrays(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The decoded request as "extension|agent|auto_answer", followed by the options that are set
// (" ring=5 max=60 caller=<text> headers=X-A:1,X-B:2"), or "refused: <text>".
std::string decoded(std::string_view body, int maxDuration = 0) {
  // A maxDuration of 0 sets no limit of its own: with this default a max_duration of 86400 is
  // still accepted.
  Result<CallRequest> r = decodeCallRequest(body, maxDuration);
  // The error is looked at before the value, so what a refused request holds in its value is
  // neither read nor tested.
  if (r.err) return "refused: " + *r.err;
  const CallRequest& c = r.value;
  // An agent that is absent, null or empty leaves nothing between the bars, as in "1||false"; the
  // tests can't tell these apart.
  std::string out = c.Extension + "|" + c.Agent + "|" + (c.AutoAnswer ? "true" : "false");
  const CallOptions& o = c.Options;
  // Zero stands for "not given". That is unambiguous because the accepted ranges of both numbers
  // start at 1, so a zero from the request is refused and never gets here.
  if (o.RingTimeout) out += " ring=" + std::to_string(o.RingTimeout);
  if (o.MaxDuration) out += " max=" + std::to_string(o.MaxDuration);
  // Empty means not given here too, since an empty caller_id is refused.
  if (!o.CallerID.empty()) out += " caller=" + o.CallerID;
  // The first header brings the label and the later ones a comma, so an empty list prints nothing:
  // sip_headers of {} and of null both end as "1||false".
  for (size_t i = 0; i < o.Headers.size(); ++i)
    out += (i ? "," : " headers=") + o.Headers[i].first + ":" + o.Headers[i].second;
  return out;
}

// {"extension":"1",<member>}
std::string with(const std::string& member) {
  // The extension is valid, so a refusal comes from the member under test. The member is raw JSON
  // text, name and quotes included, and may be several members joined by commas.
  return R"({"extension":"1",)" + member + "}";
}

// A sip_headers object of n members X-H0, X-H1...
std::string headers(int n) {
  // Gives a member, not a body, so it has to go through with(). headers(2) is
  // "sip_headers":{"X-H0":"v","X-H1":"v"}.
  std::string out = R"("sip_headers":{)";
  // The comma goes before each member but the first; one after the last would be a syntax error
  // and yield kRefused instead of the result about the count.
  for (int i = 0; i < n; ++i) out += (i ? ",\"X-H" : "\"X-H") + std::to_string(i) + "\":\"v\"";
  return out + "}";
}

// One table row: name is shown when the row fails, body goes to the decoder as it is, and want is
// the whole line that decoded or transfer must return.
struct Case {
  std::string name, body, want;
};

// Name matching is tried at its edges. U+017F (bytes C5 BF) folds to s and so names the field,
// while U+0130 (C4 B0) and U+0131 (C4 B1) don't fold to i. Those two rows put the extension "2"
// first: since the last member wins, a false match would show up as "1".
TEST(CallRequest, DecodesLikeAStructWithTaggedFields) {
  // A wrong type is remembered: an extension of 1 followed by "2" is refused although the later
  // one is good. Members naming no field are still parsed, so they must be valid JSON within the
  // depth limit, yet a number too large for a double, such as 1e999999, does no harm there.
  const Case cases[] = {
      {"full", R"({"extension":"100","agent":"sales","auto_answer":true})", "100|sales|true"},
      {"blanks around", " \r\n\t{\"extension\":\"100\"} \n", "100||false"},
      // Names match without regard to case, under Unicode simple folding.
      {"capitals", R"({"EXTENSION":"1","Agent":"a","AUTO_Answer":true})", "1|a|true"},
      {"long s", "{\"exten\xC5\xBFion\":\"1\"}", "1||false"},
      {"long s escaped", R"({"exten\u017fion":"1"})", "1||false"},
      {"dotted capital I is no i", "{\"extension\":\"2\",\"extens\xC4\xB0on\":\"1\"}", "2||false"},
      {"dotless i is no i", "{\"extension\":\"2\",\"extens\xC4\xB1on\":\"1\"}", "2||false"},
      {"near names",
       R"({"extension":"9","extension ":"1","extensio":"2","ext":"3","autoanswer":true})",
       "9||false"},
      // Null leaves the field as it was; the last member naming a field wins.
      {"agent null", R"({"extension":"1","agent":null})", "1||false"},
      {"null after value", R"({"extension":"1","extension":null})", "1||false"},
      {"null auto_answer", R"({"extension":"1","auto_answer":true,"auto_answer":null})", "1||true"},
      {"last wins", R"({"extension":"1","EXTENSION":"2"})", "2||false"},
      {"last bool wins", R"({"extension":"1","auto_answer":true,"auto_answer":false})", "1||false"},
      // Members naming no field are ignored whatever their value.
      {"unknown members",
       R"({"x":{"a":[1,{"b":null}]},"extension":"1","y":[true,"s"],"z":-0.5e-7})", "1||false"},
      {"deep unknown", R"({"extension":"1","x":)" + nestedArrays(9999) + "}", "1||false"},
      {"huge numbers", R"({"x":1e999999,"y":)" + std::string(400, '9') + R"(,"extension":"1"})",
       "1||false"},
      // Escapes resolved; bad text becomes U+FFFD.
      {"escapes", R"({"extension":"1\u00e9\t","agent":"\ud800x"})", "1é\t|\uFFFDx|false"},
      {"invalid UTF-8", "{\"extension\":\"1\xFF\"}", "1\uFFFD||false"},
      // Refused: no extension.
      {"empty object", "{}", kRefused},
      {"null", "null", kRefused},
      {"empty extension", R"({"extension":""})", kRefused},
      {"agent alone", R"({"agent":"sales"})", kRefused},
      // Refused: not exactly one JSON value.
      {"empty body", "", kRefused},
      {"blanks only", "  \n", kRefused},
      {"trailing text", R"({"extension":"1"} x)", kRefused},
      {"second value", R"({"extension":"1"}{})", kRefused},
      {"syntax error", R"({"extension":"1",})", kRefused},
      {"cut short", R"({"extension":"1")", kRefused},
      {"unknown member too deep", R"({"extension":"1","x":)" + nestedArrays(10000) + "}", kRefused},
      // Refused: neither object nor null.
      {"array", "[]", kRefused},
      {"string", R"("1")", kRefused},
      {"number", "1", kRefused},
      {"boolean", "true", kRefused},
      // Refused: a field's member of the wrong type, wherever it stands.
      {"extension number", R"({"extension":100})", kRefused},
      {"extension array", R"({"extension":["1"]})", kRefused},
      {"agent object", R"({"extension":"1","agent":{}})", kRefused},
      {"auto_answer text", R"({"extension":"1","auto_answer":"true"})", kRefused},
      {"auto_answer number", R"({"extension":"1","auto_answer":1})", kRefused},
      {"wrong type then good", R"({"extension":1,"extension":"2"})", kRefused},
      {"wrong type by folded name", R"({"Extension":"1","AGENT":false})", kRefused},
  };
  // EXPECT_EQ lets the loop go on after a failure, so one run reports each bad row by its name.
  for (const auto& c : cases) EXPECT_EQ(decoded(c.body), c.want) << c.name;
}

// The value is judged before it is narrowed to an int: 4294967301 is 2^32+5 and would become a
// valid 5 in 32 bits. Nor may it be rounded: 60000e-2 and 0.6e3 are exactly 600 and pass,
// 600.0000001 doesn't. The exponent 999999999999999999 is itself too large for 32 bits.
TEST(CallRequest, RingTimeoutAndMaxDurationAreWholeNumbersInTheirRange) {
  // The same text answers a wrong type, a fraction and a number out of range.
  const std::string ring = "refused: ring_timeout must be an integer from 1 to 600";
  const std::string max = "refused: max_duration must be an integer from 1 to 86400";
  // Null keeps what an earlier member set (5, then null, stays 5), but it isn't an error as other
  // non-numbers are. A bad value isn't made good by a later one: 0, then 5, is refused.
  const Case cases[] = {
      {"ring 1", with(R"("ring_timeout":1)"), "1||false ring=1"},
      {"ring 600", with(R"("ring_timeout":600)"), "1||false ring=600"},
      {"ring 0", with(R"("ring_timeout":0)"), ring},
      {"ring 601", with(R"("ring_timeout":601)"), ring},
      {"ring -1", with(R"("ring_timeout":-1)"), ring},
      {"ring -0", with(R"("ring_timeout":-0)"), ring},
      {"ring 0.0", with(R"("ring_timeout":0.0)"), ring},
      // A number counts by its value, worked out exactly.
      {"ring 5.0", with(R"("ring_timeout":5.0)"), "1||false ring=5"},
      {"ring 1e2", with(R"("ring_timeout":1e2)"), "1||false ring=100"},
      {"ring 6E+2", with(R"("ring_timeout":6E+2)"), "1||false ring=600"},
      {"ring 60000e-2", with(R"("ring_timeout":60000e-2)"), "1||false ring=600"},
      {"ring 0.6e3", with(R"("ring_timeout":0.6e3)"), "1||false ring=600"},
      {"ring 600.0000001", with(R"("ring_timeout":600.0000001)"), ring},
      {"ring 5.5", with(R"("ring_timeout":5.5)"), ring},
      {"ring 6.01e2", with(R"("ring_timeout":6.01e2)"), ring},
      {"ring 1e-400", with(R"("ring_timeout":1e-400)"), ring},
      {"ring 1e400", with(R"("ring_timeout":1e400)"), ring},
      {"ring 1e999999999999999999", with(R"("ring_timeout":1e999999999999999999)"), ring},
      {"ring 400 digits", with(R"("ring_timeout":)" + std::string(400, '9')), ring},
      {"ring 2^32+5", with(R"("ring_timeout":4294967301)"), ring},
      {"ring text", with(R"("ring_timeout":"5")"), ring},
      {"ring bool", with(R"("ring_timeout":true)"), ring},
      {"ring array", with(R"("ring_timeout":[5])"), ring},
      {"ring null", with(R"("ring_timeout":null)"), "1||false"},
      {"ring capitals, last wins", with(R"("RING_TIMEOUT":5,"ring_timeout":7)"), "1||false ring=7"},
      {"ring null after value", with(R"("ring_timeout":5,"ring_timeout":null)"), "1||false ring=5"},
      {"ring bad then good", with(R"("ring_timeout":0,"ring_timeout":5)"), ring},
      {"max 1", with(R"("max_duration":1)"), "1||false max=1"},
      {"max 86400", with(R"("max_duration":86400)"), "1||false max=86400"},
      {"max 8.64e4", with(R"("max_duration":8.64e4)"), "1||false max=86400"},
      {"max 0", with(R"("max_duration":0)"), max},
      {"max 86401", with(R"("max_duration":86401)"), max},
      {"max text", with(R"("max_duration":"60")"), max},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.body), c.want) << c.name;
}

// Two limits apply in turn. With a setting of 3600, 3600 itself passes, 3601 lies within 1 to
// 86400 but above the setting, and 86401 breaks both and gets the text of the range.
TEST(CallRequest, MaxDurationAboveTheSettingIsRefused) {
  EXPECT_EQ(decoded(with(R"("max_duration":3600)"), 3600), "1||false max=3600");
  EXPECT_EQ(decoded(with(R"("max_duration":3601)"), 3600),
            "refused: max_duration must be at most 3600");
  // Outside the member's own range the range is what is said.
  EXPECT_EQ(decoded(with(R"("max_duration":86401)"), 3600),
            "refused: max_duration must be an integer from 1 to 86400");
  // The setting only caps a max_duration that is given. It isn't filled in for an absent one, or "
  // max=3600" would appear here.
  EXPECT_EQ(decoded(with(R"("ring_timeout":5)"), 3600), "1||false ring=5");
}

// Controls are judged by character, not only by low bytes: U+0085 and U+009F are refused, whether
// escaped or as raw UTF-8, while U+00A0, the first character after that block, passes.
TEST(CallRequest, CallerIDIsShortTextWithoutControls) {
  const std::string bad =
      "refused: caller_id must be a string of 1 to 80 bytes without control characters";
  // In the raw literals \n stays a backslash and an n, so the line feed arises when the decoder
  // resolves the escape. A real line feed inside a JSON string would be a syntax error and give
  // kRefused.
  const Case cases[] = {
      {"name and number", with(R"("caller_id":"Sales <200>")"), "1||false caller=Sales <200>"},
      {"80 bytes", with(R"("caller_id":")" + std::string(80, 'a') + "\""),
       "1||false caller=" + std::string(80, 'a')},
      {"81 bytes", with(R"("caller_id":")" + std::string(81, 'a') + "\""), bad},
      {"empty", with(R"("caller_id":"")"), bad},
      {"line feed", with(R"("caller_id":"a\nb")"), bad},
      {"carriage return", with(R"("caller_id":"a\r")"), bad},
      {"NUL", with(R"("caller_id":"a\u0000")"), bad},
      {"tab", with(R"("caller_id":"a\tb")"), bad},
      {"DEL", with(R"("caller_id":"a\u007f")"), bad},
      {"C1 control", with(R"("caller_id":"a\u0085")"), bad},
      {"raw C1 control", with("\"caller_id\":\"a\xC2\x9F\""), bad},
      {"Latin-1 letter", with(R"("caller_id":"\u00a0\u00e9")"), "1||false caller=\u00a0é"},
      {"number", with(R"("caller_id":200)"), bad},
      {"null", with(R"("caller_id":null)"), "1||false"},
      {"capitals", with(R"("Caller_ID":"x")"), "1||false caller=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.body), c.want) << c.name;
  // Bytes of UTF-8 are counted, not characters: 40 e-acutes are 80 bytes.
  std::string e40;
  // Each e-acute is the two bytes C3 A9.
  for (int i = 0; i < 40; ++i) e40 += "\xC3\xA9";
  EXPECT_EQ(decoded(with(R"("caller_id":")" + e40 + "\"")), "1||false caller=" + e40);
  // 41 characters but 81 bytes: a limit counted in characters would let this through.
  EXPECT_EQ(decoded(with(R"("caller_id":")" + e40 + "a\"")), bad);
}

TEST(CallRequest, SIPHeadersAreCheckedNamesWithPlainValues) {
  // Stands for a value that isn't an object as well as for a 17th member.
  const std::string tooMany = "refused: sip_headers must be an object of at most 16 members";
  // The name is quoted with its escapes resolved, so a name holding a carriage return and line
  // feed brings them into the message unchanged.
  auto badName = [](const std::string& name) {
    return "refused: sip_headers: " + name + " is not a valid header name";
  };
  // A null value gets this text too. Within sip_headers null is a wrong type, unlike null for
  // sip_headers itself, which means not given.
  auto badValue = [](const std::string& name) {
    return "refused: sip_headers: " + name +
           " must be a string of at most 256 bytes without control characters";
  };
  // 2 + 62 = 64 bytes, the longest name accepted; the row that appends a b makes it 65.
  const std::string name62 = "X-" + std::string(62, 'a');
  // The headers come out sorted as text, not in document order or by number, hence X-H10 before
  // X-H2. An empty value is allowed. A repeated sip_headers replaces the earlier object instead of
  // merging with it, so X-A is gone in the last row.
  const Case cases[] = {
      {"one", with(R"("sip_headers":{"X-Customer-Id":"42"})"), "1||false headers=X-Customer-Id:42"},
      {"sorted by name", with(R"("sip_headers":{"X-b":"2","X-A":"1","X-9":""})"),
       "1||false headers=X-9:,X-A:1,X-b:2"},
      {"empty object", with(R"("sip_headers":{})"), "1||false"},
      {"null", with(R"("sip_headers":null)"), "1||false"},
      {"16 members", with(headers(16)),
       "1||false headers=X-H0:v,X-H1:v,X-H10:v,X-H11:v,X-H12:v,X-H13:v,X-H14:v,X-H15:v,X-H2:v,"
       "X-H3:v,X-H4:v,X-H5:v,X-H6:v,X-H7:v,X-H8:v,X-H9:v"},
      {"17 members", with(headers(17)), tooMany},
      {"array", with(R"("sip_headers":[])"), tooMany},
      {"text", with(R"("sip_headers":"X-A: 1")"), tooMany},
      {"64-byte name", with(R"("sip_headers":{")" + name62 + R"(":"v"})"),
       "1||false headers=" + name62 + ":v"},
      {"65-byte name", with(R"("sip_headers":{")" + name62 + R"(b":"v"})"), badName(name62 + "b")},
      {"X- alone", with(R"("sip_headers":{"X-":"v"})"), badName("X-")},
      {"lower-case x", with(R"("sip_headers":{"x-a":"v"})"), badName("x-a")},
      {"other prefix", with(R"("sip_headers":{"Y-A":"v"})"), badName("Y-A")},
      {"underscore", with(R"("sip_headers":{"X-A_B":"v"})"), badName("X-A_B")},
      {"space", with(R"("sip_headers":{"X-Bad Name":"v"})"), badName("X-Bad Name")},
      {"colon", with(R"("sip_headers":{"X-A:":"v"})"), badName("X-A:")},
      {"line feed in name", with(R"("sip_headers":{"X-A\r\nVia: x":"v"})"),
       badName("X-A\r\nVia: x")},
      {"non-ASCII letter", with(R"("sip_headers":{"X-\u00e9":"v"})"), badName("X-é")},
      {"256-byte value", with(R"("sip_headers":{"X-A":")" + std::string(256, 'v') + "\"}"),
       "1||false headers=X-A:" + std::string(256, 'v')},
      {"257-byte value", with(R"("sip_headers":{"X-A":")" + std::string(257, 'v') + "\"}"),
       badValue("X-A")},
      {"CRLF in value", with(R"("sip_headers":{"X-A":"1\r\nVia: evil"})"), badValue("X-A")},
      {"NUL in value", with(R"("sip_headers":{"X-A":"1\u0000"})"), badValue("X-A")},
      {"number value", with(R"("sip_headers":{"X-A":1})"), badValue("X-A")},
      {"null value", with(R"("sip_headers":{"X-A":null})"), badValue("X-A")},
      {"object value", with(R"("sip_headers":{"X-A":{}})"), badValue("X-A")},
      // Header names compare without regard to case: the later member counts, as it is spelt.
      {"same header twice", with(R"("sip_headers":{"X-Ab":"1","X-B":"2","X-AB":"3"})"),
       "1||false headers=X-AB:3,X-B:2"},
      {"first fault counts", with(R"("sip_headers":{"X-A":1,"Y":"2"})"), badValue("X-A")},
      {"later member replaces all", with(R"("sip_headers":{"X-A":"1"},"SIP_HEADERS":{"X-B":"2"})"),
       "1||false headers=X-B:2"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.body), c.want) << c.name;

  // A name over 100 bytes is shown cut short, at a character's end, with an ellipsis.
  const std::string name100 = "X-" + std::string(98, 'a');
  // 2 + 98 = 100 bytes: refused as too long for a header name, yet still shown in full.
  EXPECT_EQ(decoded(with(R"("sip_headers":{")" + name100 + R"(":"v"})")), badName(name100));
  // The e-acute takes bytes 100 and 101, so a plain cut after 100 bytes would split it. The name
  // is cut back to 99 bytes, and the three bytes of the ellipsis follow.
  const std::string longName = "X-" + std::string(97, 'a') + "\xC3\xA9" + std::string(1000, 'b');
  EXPECT_EQ(decoded(with(R"("sip_headers":{")" + longName + R"(":"v"})")),
            badName("X-" + std::string(97, 'a') + "\xE2\x80\xA6"));
}

// A fault that gives kRefused beats a bad option even when the option stands first, so an option's
// refusal can't be final until the whole object has been read. Among bad options the first in the
// document is named: caller_id before ring_timeout.
TEST(CallRequest, RefusalsFollowTheOldRuleFirstThenDocumentOrder) {
  const Case cases[] = {
      {"bad option, no extension", R"({"ring_timeout":0})", kRefused},
      {"bad option, extension of wrong type", R"({"ring_timeout":0,"extension":1})", kRefused},
      {"bad option, bad auto_answer", with(R"("caller_id":"","auto_answer":"y")"), kRefused},
      {"first bad option", with(R"("caller_id":"","ring_timeout":0)"),
       "refused: caller_id must be a string of 1 to 80 bytes without control characters"},
      {"unknown member beside options",
       with(R"("ring":0,"ring_timeout":30,"max_duration":60,"caller_id":"c")"),
       "1||false ring=30 max=60 caller=c"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.body), c.want) << c.name;
}

// The decoded transfer as "extension ring=<n> caller=<text> on_fail=<return|hangup>", or
// "refused: <text>".
std::string transfer(std::string_view body) {
  // No limit is passed along as in decoded, for a transfer takes no duration.
  Result<TransferOptions> r = decodeTransferRequest(body);
  if (r.err) return "refused: " + *r.err;
  const TransferOptions& t = r.value;
  // Unlike decoded, this prints each part even when it isn't set: "ring=0" and an empty caller
  // mean not given, and "return" is also what an absent or null on_fail yields.
  return t.Extension + " ring=" + std::to_string(t.RingTimeout) + " caller=" + t.CallerID +
         " on_fail=" + (t.HangupOnFail ? "hangup" : "return");
}

// The checks on extension, ring_timeout and caller_id give the same texts as for a call. Members
// that only a call knows are skipped even with types that would refuse a call, such as an agent of
// 5.
TEST(TransferRequest, TakesTheCallsRulesForItsMembersAndOnFail) {
  // The member's name matches in any case, but its value doesn't: ON_FAIL is recognised, while
  // "Hangup" is refused.
  const std::string kOnFail = R"(refused: on_fail must be "return" or "hangup")";
  const std::string kRing = "refused: ring_timeout must be an integer from 1 to 600";
  const std::string kCaller =
      "refused: caller_id must be a string of 1 to 80 bytes without control characters";
  // Order matters as for a call: a numeric extension after a bad on_fail still gives kRefused, and
  // with a good extension the first bad member is named, here caller_id before on_fail.
  const Case cases[] = {
      {"extension only", R"({"extension":"2001"})", "2001 ring=0 caller= on_fail=return"},
      {"all",
       R"({"extension":"2001","ring_timeout":20,"caller_id":"Sales <200>",)"
       R"("on_fail":"hangup"})",
       "2001 ring=20 caller=Sales <200> on_fail=hangup"},
      {"capitals and nulls", R"({"Extension":"7","ON_FAIL":null,"Ring_Timeout":2e1})",
       "7 ring=20 caller= on_fail=return"},
      {"last wins", R"({"extension":"1","on_fail":"hangup","on_fail":"return"})",
       "1 ring=0 caller= on_fail=return"},
      // The call's own members mean nothing here and are not checked.
      {"call members ignored",
       R"({"extension":"1","agent":5,"auto_answer":"x","max_duration":-1,"sip_headers":[]})",
       "1 ring=0 caller= on_fail=return"},
      {"empty body", "", kRefused},
      {"null", "null", kRefused},
      {"array", R"(["2001"])", kRefused},
      {"no extension", R"({"on_fail":"hangup"})", kRefused},
      {"empty extension", R"({"extension":""})", kRefused},
      {"number extension", R"({"extension":2001})", kRefused},
      // The extension is checked first, then the members in the order given.
      {"extension before options", R"({"on_fail":"x","extension":2001})", kRefused},
      {"on_fail other word", R"({"extension":"1","on_fail":"Hangup"})", kOnFail},
      {"on_fail not a string", R"({"extension":"1","on_fail":true})", kOnFail},
      {"ring_timeout too long", R"({"extension":"1","ring_timeout":601})", kRing},
      {"ring_timeout not whole", R"({"extension":"1","ring_timeout":2.5})", kRing},
      {"caller_id with a line break", R"({"extension":"1","caller_id":"a\nb"})", kCaller},
      {"caller_id empty", R"({"extension":"1","caller_id":""})", kCaller},
      {"first bad member named", R"({"extension":"1","caller_id":"","on_fail":"x"})", kCaller},
      {"trailing text", R"({"extension":"1"} x)", kRefused},
  };
  for (const Case& c : cases) EXPECT_EQ(transfer(c.body), c.want) << c.name;
}

}  // namespace
