// The three microphones' cycles on a private PipeWire server run side by side: the mixer's node
// runs one of them itself and hands the others to its workers. A worker held up past the cycle
// cannot hold the cycle: its input sits the cycles out (each a break counted on the output it is
// routed to), while the input the node runs itself, and its output, go on without a break. A
// block a held worker brought after its cycle's outputs leaves the way from microphone to output
// no longer.
#include "engine/engine.h"

#include "pipewire_engine_test.h"
#include "platform/audio/layer/host_time.h"
#include "platform/audio/layer/io_procs.h"
#include "platform/dispatch/main_queue.h"
#include "tests/support/audio_test_system.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace velto {
namespace {

namespace audio = platform::audio;
using test::NullNode;

std::vector<NullNode> hardware() {
  std::vector<NullNode> nodes;
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    NullNode mic{"mic" + n, "Mic " + n, false, 2};
    mic.mediaClass = "Audio/Duplex"; // a null source counts as virtual
    nodes.push_back(mic);
    nodes.push_back({"spk" + n, "Out " + n, false, 2});
  }
  return nodes;
}

// Beside a microphone's engine callback: every `every`-th cycle that runs on one of the mixer's
// workers is held up for `holdMicros`.
struct Holder {
  std::atomic<int> every{0};
  std::atomic<int> holdMicros{0};
  std::atomic<uint32_t> held{0};
  uint32_t cycles = 0; // its audio thread only
};

AspStatus holdOnWorker(audio::ObjectId, const audio::TimeStamp*, const audio::BufferList*,
                       const audio::TimeStamp*, audio::BufferList*, const audio::TimeStamp*,
                       void* data) {
  auto& h = *static_cast<Holder*>(data);
  const int every = h.every.load();
  if (every <= 0 || ++h.cycles % uint32_t(every) != 0) return 0;
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  if (std::strcmp(name, "velto-mix-work") != 0) return 0;
  h.held.fetch_add(1);
  const uint64_t until = audio::hostTimeNow() + uint64_t(h.holdMicros.load()) * 1000;
  while (audio::hostTimeNow() < until) {
  }
  return 0;
}

// A case of holding: every `every`-th cycle on a worker held up for `holdMicros`.
struct Hold {
  const char* what;
  int every;
  int holdMicros;
};

class PipewireWorkersThreads : public test::PipewireEngineTest {
protected:
  PipewireWorkersThreads() : PipewireEngineTest(hardware()) {}

  void TearDown() override {
    for (size_t i = 0; i < procs_.size(); ++i) {
      audio::stopDevice(devices_[i], procs_[i]);
      audio::destroyIoProcId(devices_[i], procs_[i]);
    }
    for (pid_t p : players_) daemon_->endPlay(p);
    PipewireEngineTest::TearDown();
  }

  // A holder beside each microphone's callback, the engine's before it (`holdFirst`: after it),
  // each microphone on its own output only, a tone played into each until all three carry it.
  void startHeldInputs(bool holdFirst) {
    ASSERT_GE(std::thread::hardware_concurrency(), 2u) << "no core to spare for a worker";
    engine_ = std::make_unique<Engine>(true);
    ASSERT_TRUE(engine_->setBufferFrames(128));
    // A device's callbacks run in the order they were made.
    auto hold = [&] {
      for (int i = 0; i < 3; ++i) {
        holders_.push_back(std::make_unique<Holder>());
        audio::IoProcId proc = audio::kNoIoProc;
        const audio::ObjectId mic = test::deviceForUid("mic" + std::to_string(i + 1));
        ASSERT_EQ(audio::createIoProcId(mic, holdOnWorker, holders_.back().get(), &proc), 0);
        ASSERT_EQ(audio::startDevice(mic, proc), 0);
        devices_.push_back(mic);
        procs_.push_back(proc);
      }
    };
    if (holdFirst) {
      ASSERT_NO_FATAL_FAILURE(hold());
    }
    for (int i = 0; i < 3; ++i) {
      engine_->setHwInputDevice(i, "mic" + std::to_string(i + 1));
      engine_->setHwOutputDevice(i, "spk" + std::to_string(i + 1));
      ASSERT_NE(engine_->hwInputs[i].link.device, 0u);
      ASSERT_NE(engine_->buses[i].link.device, 0u);
      engine_->hwInputs[i].strip.routeMask.store(1u << i);
    }
    if (!holdFirst) {
      ASSERT_NO_FATAL_FAILURE(hold());
    }
    const std::string tone = writeTone(440.0, 30000);
    for (const char* mic : {"mic1", "mic2", "mic3"}) players_.push_back(daemon_->play(mic, tone));
    for (pid_t p : players_) ASSERT_GT(p, 0);
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil(
        [&] {
          for (HwInput& in : engine_->hwInputs)
            if (in.strip.meter.takeLeft() <= 0.0f) return false;
          return true;
        },
        std::chrono::seconds(10)))
        << "a microphone's tone never arrived";
    platform::dispatch::runMainQueueFor(std::chrono::milliseconds(500));
  }

  // Holds as `hold` asks for `span`, then lets the holders be for 200 ms; the holds each input
  // met.
  std::array<uint32_t, 3> holdFor(const Hold& hold, std::chrono::milliseconds span) {
    std::array<uint32_t, 3> held{};
    for (int i = 0; i < 3; ++i) held[i] = holders_[i]->held.load();
    for (auto& h : holders_) {
      h->holdMicros.store(hold.holdMicros);
      h->every.store(hold.every);
    }
    platform::dispatch::runMainQueueFor(span);
    for (auto& h : holders_) h->every.store(0);
    platform::dispatch::runMainQueueFor(std::chrono::milliseconds(200));
    for (int i = 0; i < 3; ++i) held[i] = holders_[i]->held.load() - held[i];
    return held;
  }

  std::vector<std::unique_ptr<Holder>> holders_;
  std::vector<audio::ObjectId> devices_;
  std::vector<audio::IoProcId> procs_;
  std::vector<pid_t> players_;
};

TEST_F(PipewireWorkersThreads, InputHeldOnAWorkerSitsOutWithoutHoldingTheCycle) {
  // The engine's callbacks run before the holders: the block is in the ring before the hold.
  ASSERT_NO_FATAL_FAILURE(startHeldInputs(false));

  // Holds past the 2.67 ms cycle: the block misses it and the next.
  // One take of a case: per input, the holds it met on a worker and the breaks its output counted.
  struct Take {
    uint32_t heldAll = 0, countedHeld = 0, countedFree = 0;
  };
  auto takeOnce = [&](const Hold& c) {
    uint32_t before[3];
    for (int i = 0; i < 3; ++i) before[i] = engine_->buses[i].underruns.load();
    const std::array<uint32_t, 3> holds = holdFor(c, std::chrono::seconds(3));
    Take t;
    for (int i = 0; i < 3; ++i) {
      const uint32_t held = holds[i];
      const uint32_t counted = engine_->buses[i].underruns.load() - before[i];
      t.heldAll += held;
      (held > 0 ? t.countedHeld : t.countedFree) += counted;
      std::printf("[ figures  ] %s: input %d held %u times, its output counted %u breaks\n", c.what,
                  i + 1, held, counted);
    }
    return t;
  };
  for (const Hold& c : {Hold{"held 5 ms every 50th cycle", 50, 5000},
                        Hold{"held 12 ms every 100th cycle", 100, 12000}}) {
    SCOPED_TRACE(c.what);
    // Held in the node's own thread, every output would break as often: the input the node
    // runs itself breaks no more than a quarter as often as the two held ones together. A loaded
    // machine breaks every output on its own, and the held ones no less; a take it spoils anyway
    // is taken again, three times at most, and the last one judged.
    Take t;
    for (int take = 0; take < 3; ++take) {
      t = takeOnce(c);
      if (t.countedFree * 4 <= t.countedHeld) break;
    }
    // Three seconds are 1125 cycles: about 22 (or 11) holds on each worker's input.
    EXPECT_GE(t.heldAll, uint32_t(1125 / c.every));
    // Each hold costs its own input a break or two.
    EXPECT_GE(t.countedHeld, t.heldAll / 2);
    EXPECT_LE(t.countedFree * 4, t.countedHeld);
  }
}

// Held before the engine's callback, past the point where the outputs stop waiting for it
// (60 % of the 2.67 ms cycle) but not into the next cycle, a worker brings its block after its
// cycle's outputs were mixed. Kept, that block would put the output a block behind the
// microphone for good, one block more for each such hold: its input sits the next cycle out
// instead, and once the holds end nothing waits in the ring between the two cycles' reads.
TEST_F(PipewireWorkersThreads, ABlockPastTheDeadlineLeavesTheWayNoLonger) {
  ASSERT_NO_FATAL_FAILURE(startHeldInputs(true));
  for (const Hold& c : {Hold{"held 1.9 ms every 20th cycle", 20, 1900},
                        Hold{"held 2.2 ms every 7th cycle", 7, 2200}}) {
    SCOPED_TRACE(c.what);
    const std::array<uint32_t, 3> holds = holdFor(c, std::chrono::seconds(2));
    // What waits in each input's ring to its output, looked at every half millisecond: between a
    // cycle's input and its outputs a block, and nothing at all in between cycles.
    uint32_t heldAll = 0;
    for (int i = 0; i < 3; ++i) {
      const uint32_t held = holds[i];
      heldAll += held;
      const StereoRing& ring = *engine_->hwInputs[i].strip.rings[i];
      uint32_t least = UINT32_MAX;
      for (int look = 0; look < 600; ++look) {
        least = std::min(least, ring.fill());
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      std::printf("[ figures  ] %s: input %d held %u times; least waiting in its ring %u frames\n",
                  c.what, i + 1, held, least);
      EXPECT_EQ(least, 0u) << "input " << i + 1 << ", held " << held << " times";
    }
    // Two seconds are 750 cycles: the workers' inputs met the holds.
    EXPECT_GE(heldAll, uint32_t(750 / c.every / 2));
  }
}

} // namespace
} // namespace velto
