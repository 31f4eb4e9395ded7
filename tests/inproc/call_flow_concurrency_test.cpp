// Many calls, hang-ups and channel events racing on the same records, with the store on disk
// taking every change. Runs under ThreadSanitizer in CI; afterwards nothing may be left on the
// PBX, no ended call may have come back, and the file holds every record as the registry does.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "sim/fake_pbx.hpp"
#include "store/call_store.hpp"
#include "support/service_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_env.hpp"

namespace {

namespace asio = boost::asio;

class CallFlowConcurrency : public testenv::InTempDir {};

TEST_F(CallFlowConcurrency, RacingCallsHangupsAndEventsLeaveNothingBehind) {
  sim::FakePbx pbx;
  testenv::LogCapture quiet;
  Config cfg = testenv::testConfig();
  cfg.ARIHost = pbx.url();
  cfg.ARIUser = cfg.ARIPass = "asterisk";
  testenv::ServiceFixture svc(cfg);
  CallManager& cm = svc.cm();
  auto opened = store::CallStore::open((dir_ / "calls.db").string());
  ASSERT_FALSE(opened.err) << *opened.err;
  store::CallStore& disk = *opened.value;
  cm.registry().addListener(&disk);
  disk.start();
  constexpr int kCalls = 60;
  auto id = [](int i) { return "call-" + std::to_string(i); };

  std::vector<std::future<void>> starts;
  for (int i = 0; i < kCalls; ++i)
    starts.push_back(
        asio::co_spawn(svc.ioc(), cm.InitiateCall(id(i), std::to_string(1000 + i), "", i % 2 == 0),
                       asio::use_future));

  // The event stream: one strand, each leg's StasisStart as soon as the leg is known.
  auto events = asio::co_spawn(
      asio::make_strand(svc.ioc()),
      [&]() -> asio::awaitable<void> {
        std::set<std::string> seen;
        for (int round = 0; round < 400 && seen.size() < 2 * kCalls; ++round) {
          for (const Call& c : cm.registry().ListCalls()) {
            for (const StoredText& leg : {c.PhoneChannelID, c.AIChannelID}) {
              if (leg.empty() || !seen.insert(leg).second) continue;
              pbx.model().enterStasis(leg);
              co_await cm.HandleStasisStart(leg, "PJSIP/x");
            }
          }
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
          co_await t.async_wait(asio::use_awaitable);
        }
      },
      asio::use_future);

  // Clients hang calls up meanwhile, and others keep reading.
  std::atomic<bool> stop{false};
  std::thread hangups([&] {
    std::mt19937 rng(7);
    for (int n = 0; n < kCalls; ++n) {
      svc.run(cm.HangupCall(id(static_cast<int>(rng() % kCalls))));
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    }
  });
  std::map<std::string, bool> endedSeen;
  std::atomic<int> resurrected{0};
  std::thread readers([&] {
    while (!stop) {
      for (const Call& c : cm.registry().ListCalls()) {
        bool ended = c.Status == CallStatus::Ended;
        if (endedSeen[c.ID] && !ended) ++resurrected;
        endedSeen[c.ID] = endedSeen[c.ID] || ended;
      }
      cm.registry().GetCall(id(0));
    }
  });

  for (auto& f : starts) f.get();
  hangups.join();
  events.get();
  stop = true;
  readers.join();
  EXPECT_EQ(resurrected.load(), 0);

  // Every call ends now; then the PBX must hold nothing of them.
  for (int i = 0; i < kCalls; ++i) svc.run(cm.HangupCall(id(i)));
  for (const Call& c : cm.registry().ListCalls()) {
    EXPECT_TRUE(c.Status == CallStatus::Ended || c.Status == CallStatus::Failed) << c.ID;
    for (const StoredText& leg : {c.PhoneChannelID, c.AIChannelID})
      if (!leg.empty()) svc.run(cm.HandleChannelGone(leg));
  }
  EXPECT_EQ(pbx.model().channelCount(), 0u);
  EXPECT_EQ(pbx.model().bridgeCount(), 0u);
  EXPECT_EQ(cm.registry().ListCalls().size(), static_cast<size_t>(kCalls));

  disk.stop();
  std::map<std::string, std::string> inMemory, onDisk;
  for (const Call& c : cm.registry().ListCalls()) appendCallJSON(inMemory[c.ID], c);
  for (const Call& c : disk.load().value) appendCallJSON(onDisk[c.ID], c);
  EXPECT_EQ(onDisk, inMemory);
}

}  // namespace
