// Micro-benchmarks of the hot pieces: the JSON writer, a record's JSON form, decoding a request
// body and decoding an event.
#include <benchmark/benchmark.h>

#include "api/call_request.hpp"
#include "calls/call.hpp"
#include "common/json_writer.hpp"
#include "pbx/event.hpp"

namespace {

Call sampleCall() {
  Call c;
  c.ID = StoredText("1b5a9383-194a-ef77-567997bea9e63f22");
  c.Extension = StoredText("1001");
  c.Agent = StoredText("vassist");
  c.AutoAnswer = true;
  c.Status = CallStatus::Bridged;
  c.PhoneChannelID = StoredText("1716200000.42");
  c.AIChannelID = StoredText("1716200000.43");
  c.BridgeID = StoredText("5f1f6a3c-8d7e-4e55-9a4b-0d7c3e2f1a99");
  c.CreatedAt = std::chrono::system_clock::now();
  return c;
}

void JsonWriterString(benchmark::State& state) {
  const std::string text = "PJSIP/elab-endpoint/sip:vassist@voice-agent.local;transport=tcp <&>";
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::appendString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(JsonWriterString);

void CallRecordJson(benchmark::State& state) {
  const Call c = sampleCall();
  std::string out;
  for (auto _ : state) {
    out.clear();
    appendCallJson(out, c);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(CallRecordJson);

void DecodeRequestBody(benchmark::State& state) {
  const std::string body = R"({"extension":"1001","agent":"sales","auto_answer":true})";
  for (auto _ : state) benchmark::DoNotOptimize(decodeCallRequest(body));
}
BENCHMARK(DecodeRequestBody);

void DecodeEvent(benchmark::State& state) {
  const std::string event =
      R"({"type":"StasisStart","timestamp":"2024-05-20T13:15:27.131+0000","args":[],)"
      R"("channel":{"id":"1716200000.42","name":"PJSIP/1001-0000002a","state":"Up",)"
      R"("protocol_id":"","caller":{"name":"AI Agent","number":"900"},)"
      R"("connected":{"name":"AI Agent","number":"900"},"accountcode":"",)"
      R"("dialplan":{"context":"default","exten":"s","priority":1,"app_name":"Stasis",)"
      R"("app_data":"dial"},"creationtime":"2024-05-20T13:15:26.628+0000","language":"en"},)"
      R"("asterisk_id":"42:01:0a:12:32:12","application":"dial"})";
  for (auto _ : state) benchmark::DoNotOptimize(decodeEvent(event));
}
BENCHMARK(DecodeEvent);

}  // namespace

BENCHMARK_MAIN();
