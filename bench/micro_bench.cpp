// Micro-benchmarks of the hot pieces: the JSON writer, a record's JSON form, decoding a request
// body and decoding an event; a status callback's queueing and signing; and the metrics: what
// recording costs each request and event, and what a scrape costs with many call records.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <vector>

#include "api/api_server.hpp"
#include "api/call_request.hpp"
#include "calls/call.hpp"
#include "calls/call_admission.hpp"
#include "calls/call_limits.hpp"
#include "calls/call_manager.hpp"
#include "common/json_writer.hpp"
#include "common/metrics.hpp"
#include "notify/message.hpp"
#include "notify/outbox.hpp"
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
    appendCallJSON(out, c);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(CallRecordJson);

// What a change of status costs the call flow when callbacks are on: queued behind the calls'
// other messages, then handed out and finished, with a thousand calls' messages waiting.
void CallbackQueueChange(benchmark::State& state) {
  notify::Outbox box(100'000, 64);
  std::vector<CallChange> changes(1000);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    changes[i].record = sampleCall();
    changes[i].record.ID = StoredText("call-" + std::to_string(i));
    changes[i].statusChanged = true;
    box.push({notify::newMessageID(), changes[i], {}});
  }
  std::size_t i = 0;
  for (auto _ : state) {
    box.push({notify::newMessageID(), changes[i++ % changes.size()], {}});
    auto out = box.take();
    box.finish(out->change.record.ID.view());
  }
}
BENCHMARK(CallbackQueueChange);

// What each attempt of a callback costs before it is sent: the body (once per message) and the
// signature (once per attempt).
void CallbackBodyAndSignature(benchmark::State& state) {
  CallChange change;
  change.record = sampleCall();
  change.at = std::chrono::system_clock::now();
  const std::string key(32, 'k');
  for (auto _ : state) {
    const std::string body = notify::messageBody(change);
    benchmark::DoNotOptimize(
        notify::signature(key, "msg_4f1c0e9b2a7d45c3b8e61f0a9d2c7e35", 1716210927, body));
  }
}
BENCHMARK(CallbackBodyAndSignature);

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

// What each control API answer adds; with two threads, both on the same counter.
void MetricsCountHttpAnswer(benchmark::State& state) {
  for (auto _ : state) metrics::httpRequest(metrics::HTTPRoute::Health, 200);
}
BENCHMARK(MetricsCountHttpAnswer)->Threads(1)->Threads(2);

// What each event adds, for a type found last ("other").
void MetricsCountEvent(benchmark::State& state) {
  for (auto _ : state) metrics::eventReceived("Dial");
}
BENCHMARK(MetricsCountEvent);

void MetricsCountPbxRequest(benchmark::State& state) {
  for (auto _ : state)
    metrics::pbxRequest(metrics::PbxOperation::Originate, true, std::chrono::milliseconds(3));
}
BENCHMARK(MetricsCountPbxRequest);

// A PBX that answers every request at once: originates succeed, so each call rests "ringing".
class InstantPBX final : public pbx::PBX {
 public:
  awaitable<Result<std::string>> originate(std::string, std::string, bool, int,
                                           pbx::ChannelVariables, std::string) override {
    co_return Result<std::string>{"ch-" + std::to_string(++channels_), std::nullopt};
  }
  awaitable<Result<std::string>> createBridge() override { co_return Result<std::string>{}; }
  awaitable<Error> addChannelToBridge(std::string, std::string) override { co_return Error{}; }
  awaitable<void> hangupChannel(std::string) override { co_return; }
  awaitable<void> destroyBridge(std::string) override { co_return; }
  awaitable<Result<bool>> channelExists(std::string) override {
    co_return Result<bool>{true, std::nullopt};
  }

 private:
  std::uint64_t channels_ = 0;
};

// A registry of n records started through the call flow, made once per size.
CallManager& registryOf(std::size_t n) {
  struct Made {
    boost::asio::io_context ioc;
    CallRegistry registry;
    CallManager cm{Config{}, registry, std::make_shared<InstantPBX>(), ioc.get_executor()};
  };
  static std::map<std::size_t, std::unique_ptr<Made>> made;
  auto& m = made[n];
  if (!m) {
    m = std::make_unique<Made>();
    for (std::size_t i = 0; i < n; ++i)
      boost::asio::co_spawn(m->ioc, m->cm.InitiateCall(std::to_string(i), "1001", "vassist", false),
                            boost::asio::detached);
    m->ioc.run();
  }
  return m->cm;
}

// A whole GET /metrics through its handler, with n call records: the same work whatever n is.
void MetricsScrape(benchmark::State& state) {
  CallManager& cm = registryOf(static_cast<std::size_t>(state.range(0)));
  boost::asio::io_context ioc;
  CallAdmission admission(Config{}, cm, ioc.get_executor());
  APIServer api(Config{}, cm, admission);
  const api::Request request{"GET", "/metrics", "", "", ""};
  std::size_t bytes = 0;
  for (auto _ : state) {
    api::Response response;
    boost::asio::co_spawn(ioc, api.handleMetrics(response, request), boost::asio::detached);
    ioc.restart();
    ioc.run();
    bytes = response.body.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(MetricsScrape)->Arg(1'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

// 100,000 calls with a longest length: each limit set at the call's answer, then all of them
// coming due; the time is per call, and the memory is what the deadlines hold at their most.
void CallLimitsArmAndExpire(benchmark::State& state) {
  constexpr std::size_t kCalls = 100'000;
  std::vector<StoredText> calls;
  for (std::size_t i = 0; i < kCalls; ++i) calls.emplace_back(std::to_string(i));
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t held = 0;
  for (auto _ : state) {
    CallLimits limits;
    for (std::size_t i = 0; i < kCalls; ++i)
      limits.arm({t0 + std::chrono::seconds(60 + static_cast<long>(i % 3600)), calls[i], {}});
    held = limits.size();
    benchmark::DoNotOptimize(limits.due(t0 + std::chrono::hours(2)).size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCalls));
  state.counters["bytes_per_call"] = static_cast<double>(sizeof(CallLimits::Limit));
  state.counters["limits"] = static_cast<double>(held);
}
BENCHMARK(CallLimitsArmAndExpire)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
