#include "api/call_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string nestedArrays(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The decoded request as "extension|agent|auto_answer", or "fail".
std::string decoded(std::string_view body) {
  std::optional<CallRequest> r = decodeCallRequest(body);
  if (!r) return "fail";
  return r->Extension + "|" + r->Agent + "|" + (r->AutoAnswer ? "true" : "false");
}

TEST(CallRequest, DecodesLikeAStructWithTaggedFields) {
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"full", R"({"extension":"100","agent":"sales","auto_answer":true})", "100|sales|true"},
      {"blanks around", " \r\n\t{\"extension\":\"100\"} \n", "100||false"},
      {"empty object", "{}", "||false"},
      {"null", "null", "||false"},
      {"empty extension", R"({"extension":""})", "||false"},
      // Names match without regard to case, under Unicode simple folding.
      {"capitals", R"({"EXTENSION":"1","Agent":"a","AUTO_Answer":true})", "1|a|true"},
      {"long s", "{\"exten\xC5\xBFion\":\"1\"}", "1||false"},
      {"long s escaped", R"({"exten\u017fion":"1"})", "1||false"},
      {"dotted capital I is no i", "{\"extens\xC4\xB0on\":\"1\"}", "||false"},
      {"dotless i is no i", "{\"extens\xC4\xB1on\":\"1\"}", "||false"},
      {"near names", R"({"extension ":"1","extensio":"2","ext":"3","autoanswer":true})", "||false"},
      // Null leaves the field as it was; the last member naming a field wins.
      {"agent null", R"({"extension":"1","agent":null})", "1||false"},
      {"null after value", R"({"extension":"1","extension":null})", "1||false"},
      {"null auto_answer", R"({"extension":"1","auto_answer":true,"auto_answer":null})", "1||true"},
      {"last wins", R"({"extension":"1","EXTENSION":"2"})", "2||false"},
      {"last bool wins", R"({"auto_answer":true,"auto_answer":false})", "||false"},
      // Members naming no field are ignored whatever their value.
      {"unknown members",
       R"({"x":{"a":[1,{"b":null}]},"extension":"1","y":[true,"s"],"z":-0.5e-7})", "1||false"},
      {"deep unknown", R"({"extension":"1","x":)" + nestedArrays(9999) + "}", "1||false"},
      {"huge numbers", R"({"x":1e999999,"y":)" + std::string(400, '9') + R"(,"extension":"1"})",
       "1||false"},
      // Escapes resolved; bad text becomes U+FFFD.
      {"escapes", R"({"extension":"1\u00e9\t","agent":"\ud800x"})", "1é\t|\uFFFDx|false"},
      {"invalid UTF-8", "{\"extension\":\"1\xFF\"}", "1\uFFFD||false"},
      // Failures: not exactly one JSON value.
      {"empty body", "", "fail"},
      {"blanks only", "  \n", "fail"},
      {"trailing text", R"({"extension":"1"} x)", "fail"},
      {"second value", R"({"extension":"1"}{})", "fail"},
      {"syntax error", R"({"extension":"1",})", "fail"},
      {"cut short", R"({"extension":"1")", "fail"},
      {"unknown member too deep", R"({"extension":"1","x":)" + nestedArrays(10000) + "}", "fail"},
      // Failures: neither object nor null.
      {"array", "[]", "fail"},
      {"string", R"("1")", "fail"},
      {"number", "1", "fail"},
      {"boolean", "true", "fail"},
      // Failures: a field's member of the wrong type, wherever it stands.
      {"extension number", R"({"extension":100})", "fail"},
      {"extension array", R"({"extension":["1"]})", "fail"},
      {"agent object", R"({"extension":"1","agent":{}})", "fail"},
      {"auto_answer text", R"({"extension":"1","auto_answer":"true"})", "fail"},
      {"auto_answer number", R"({"extension":"1","auto_answer":1})", "fail"},
      {"wrong type then good", R"({"extension":1,"extension":"2"})", "fail"},
      {"wrong type by folded name", R"({"Extension":"1","AGENT":false})", "fail"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.body), c.want) << c.name;
}

}  // namespace
