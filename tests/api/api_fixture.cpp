/*
 * Builds the world each API test runs in and takes it down again. SetUp clears the app hooks and
 * calls start, which resets the main queue, brings up an AudioTestSystem, adds one microphone and
 * two speakers, builds the engine with every input bank and bus effect switched off, and puts the
 * Api on it. stop releases them in reverse order. call answers at once; callLater, settle and
 * settleUntil drive the main queue so that posted work runs.
 */
#include "api_fixture.h"

#include "effects/fx_chain.h"
#include "effects/input_fx.h"
#include "platform/audio/layer/listeners.h"
#include "platform/audio/simulated/sim_signal.h"
#include "platform/dispatch/main_queue.h"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace velto::test {

namespace audio = platform::audio;

void ApiFixture::SetUp() {
  appHooks() = AppHooks{};
  start(true);
}

void ApiFixture::TearDown() {
  stop();
  appHooks() = AppHooks{};
}

void ApiFixture::start(bool withDriver, audio::ClockMode clock) {
  platform::dispatch::resetMainQueue();
  AudioTestOptions options;
  options.withDriver = withDriver;
  options.clock = clock;
  system = std::make_unique<AudioTestSystem>(options);
  // A fatal assertion here returns from start alone, not from the test, so engine and api stay
  // null after a failed start.
  ASSERT_TRUE(system->started());
  // A device id of 0 counts as failure.
  ASSERT_NE(addMicrophone("mic-uid", "Mikrofon", audio::SignalSource::silence()), 0u);
  ASSERT_NE(addSpeaker("spk-uid", "Lautsprecher"), 0u);
  ASSERT_NE(addSpeaker("phones-uid", "Kopfhörer"), 0u);
  engine = std::make_unique<Engine>(true);
  for (HwInput& in : engine->hwInputs) {
    for (auto& bank : in.fxChain->banks) {
      if (!bank) continue;
      for (auto& on : bank->enabled) on.store(false);
    }
  }
  for (Bus& bus : engine->buses) {
    if (!bus.fx) continue;
    for (auto& on : bus.fx->enabled) on.store(false);
  }
  api = std::make_unique<Api>(*engine);
}

void ApiFixture::stop() {
  // The Api is built on *engine, so it goes first; the engine then goes before the system it runs
  // on.
  api.reset();
  engine.reset();
  platform::dispatch::resetMainQueue();
  system.reset();
}

HttpResponse ApiFixture::call(const std::string& method, const std::string& path,
                              const std::string& body) {
  return api->handle(method, path, body);
}

HttpResponse ApiFixture::callLater(const std::string& method, const std::string& path,
                                   const std::string& body) {
  // Shared, so the callback still owns its slot if the wait below gives up before the answer
  // comes.
  auto answer = std::make_shared<std::optional<HttpResponse>>();
  api->handleLater(method, path, body, [answer](HttpResponse a) { *answer = std::move(a); });
  // EXPECT rather than ASSERT, so a timeout is recorded and status 0 is still returned.
  EXPECT_TRUE(platform::dispatch::runMainQueueUntil([answer] { return answer->has_value(); },
                                                    std::chrono::seconds(10)))
      << method << " " << path;
  return answer->value_or(HttpResponse{0, ""});
}

void ApiFixture::settle() {
  // Each round delivers pending notifications and then drains the queue; the extra rounds pick up
  // notifications raised by that work.
  for (int round = 0; round < 3; ++round) {
    audio::flushNotifications();
    platform::dispatch::runMainQueueUntilIdle();
  }
}

bool ApiFixture::settleUntil(const std::function<bool()>& done, const std::function<void()>& step,
                             double seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  for (;;) {
    if (step) step();
    settle();
    // done is tested before the deadline, so a condition met on the last round still counts.
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string errorJson(const std::string& message) {
  return "{\"error\":\"" + message + "\"}";
}

} // namespace velto::test
