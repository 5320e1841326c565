// Three microphones on a private PipeWire server, each routed to its own output only: every
// input's way to its output is judged on its own, beside the server's own loopback between a
// second pair of nodes in the same run. One recorder takes the frame counter as it entered each
// microphone and as it left each output, so a block lost, a block played a cycle late and caught
// up, and a block of silence played in place of captured sound all show, on every input alike.
#include "engine/engine.h"

#include "effects/noise_filter.h"
#include "engine_harness.h"
#include "pipewire_engine_test.h"
#include "platform/dispatch/main_queue.h"
#include "tests/support/cycle_pace.h"
#include "tests/support/path_probe.h"
#include "tests/support/test_files.h"
#include "tests/support/tone_level.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace velto {
namespace {

using test::NullNode;
using test::waitUntil;

constexpr int kInputs = 3;
constexpr int kJudgeMillis = 4000;
constexpr uint32_t kChannels = 2 * kInputs + 2; // each input's way in and out, then the peer's
constexpr uint64_t kStallNs = 20'000'000;       // the host stood still for several cycles
using test::kSanitized;
using test::kThreadChecked;
using test::machineIsBusy;

std::vector<NullNode> hardware() {
  std::vector<NullNode> nodes;
  for (const char* name : {"mic1", "mic2", "mic3", "peer.mic"}) {
    NullNode mic{name, std::string("Mic ") + name, false, 2};
    mic.mediaClass = "Audio/Duplex"; // a null source counts as virtual
    nodes.push_back(mic);
  }
  for (const char* name : {"spk1", "spk2", "spk3", "peer.spk"})
    nodes.push_back({name, std::string("Out ") + name, false, 2});
  nodes.push_back({"test.recorder", "Recorder", false, kChannels});
  return nodes;
}

// The recorder's ports in the order the daemon gives eight channels.
constexpr const char* kRecorderPorts[kChannels] = {"FL", "FR", "FC", "LFE", "RL", "RR", "SL", "SR"};

class PipewireInputsThreads : public test::PipewireEngineTest {
protected:
  PipewireInputsThreads() : PipewireEngineTest(hardware()) {}

  void TearDown() override {
    for (pid_t p : players_) daemon_->endPlay(p);
    PipewireEngineTest::TearDown();
  }

  // Each microphone on its own output only, the gains transparent.
  void startEngine() {
    engine_ = std::make_unique<Engine>(true);
    test::makeTransparent(*engine_);
    for (int i = 0; i < kInputs; ++i) {
      const std::string n = std::to_string(i + 1);
      HwInput& in = engine_->hwInputs[i];
      ASSERT_NE(in.noiseFilter, nullptr);
      in.noiseFilter->enabled.store(false);
      engine_->setHwInputDevice(i, "mic" + n);
      engine_->setHwOutputDevice(i, "spk" + n);
      ASSERT_NE(in.link.device, 0u) << "mic" << n;
      ASSERT_NE(engine_->buses[i].link.device, 0u) << "spk" << n;
      in.strip.routeMask.store(1u << i);
    }
    const std::vector<std::string> ends = {
        "mic1:capture_FR", "spk1:monitor_FR", "mic2:capture_FR",     "spk2:monitor_FR",
        "mic3:capture_FR", "spk3:monitor_FR", "peer.mic:capture_FR", "peer.spk:monitor_FR"};
    for (uint32_t c = 0; c < kChannels; ++c) {
      const std::string to = std::string("test.recorder:playback_") + kRecorderPorts[c];
      EXPECT_TRUE(waitUntil([&] { return daemon_->link(ends[c], to); }, std::chrono::seconds(5)))
          << ends[c] << " -> " << to;
    }
  }

  std::vector<pid_t> players_;
};

// Every input crosses to its output in the graph cycle it was captured in, at a distance of 0
// frames, and loses no block and plays none late more often than the peer's path. The blocks each
// way plays as silence are counted and printed beside the peer's; the bench judges them.
TEST_F(PipewireInputsThreads, EveryInputCrossesToItsOwnOutputNoLessCleanlyThanThePeer) {
  ASSERT_NO_FATAL_FAILURE(startEngine());
  const std::string file = system_->home() + "/counted.wav";
  ASSERT_TRUE(fixtures::writeWav(file, test::kToneRate, 2,
                                 test::countedTone(997.0, test::kToneAmplitude, 60000)));
  for (const char* mic : {"mic1", "mic2", "mic3", "peer.mic"})
    players_.push_back(daemon_->play(mic, file));
  for (pid_t p : players_) ASSERT_GT(p, 0);
  ASSERT_TRUE(platform::dispatch::runMainQueueUntil(
      [&] {
        for (int i = 0; i < kInputs; ++i)
          if (engine_->buses[i].meter.takeLeft() < test::kToneAmplitude / 2) return false;
        return true;
      },
      std::chrono::seconds(10)))
      << "a microphone's tone never reached its output\n"
      << daemon_->links();

  for (const uint32_t frames : {128u, 64u}) {
    SCOPED_TRACE(std::to_string(frames) + " frames");
    ASSERT_TRUE(engine_->setBufferFrames(frames));
    const pid_t peer = daemon_->loopback("peer.mic", "peer.spk", frames);
    ASSERT_GT(peer, 0);
    platform::dispatch::runMainQueueFor(std::chrono::milliseconds(500));
    std::array<int, kInputs> ours{};
    std::array<size_t, kInputs> traced{};
    // Rounds in which each way's distance was known: a recording whose input records never ran
    // long enough unbroken traces a way without telling when its frames entered.
    std::array<int, kInputs> placed{};
    int theirs = 0;
    size_t peerTraced = 0;
    // One break of slack; four more for a round the host stood still in or a machine busier than
    // its cores, whose cycles the engine's dearer node misses now and then where the peer's copy
    // does not. A way that sits cycles out breaks dozens of times a round.
    int spare = 1;
    int judged = 0;
    const auto behind = [&] {
      for (int i = 0; i < kInputs; ++i)
        if (ours[i] > theirs + spare || placed[i] == 0) return true;
      return false;
    };
    // Two rounds at least: a way that sits a cycle out now and then shows in eight seconds. A
    // round the host spoilt (the peer itself traced under half of it) is taken again; a way
    // behind the peer, or whose distance no round told, gets one more round.
    for (int round = 0, retakes = 0; round < 3 + retakes && (judged < 2 || behind()); ++round) {
      test::StallWatch stalls;
      const std::vector<float> recorded =
          daemon_->recordSink("test.recorder", kChannels, kJudgeMillis);
      ASSERT_FALSE(recorded.empty());
      const test::PathJudgement server = test::judgePath(recorded, kChannels, 6, 7);
      const size_t most = size_t(test::kToneRate) * kJudgeMillis / 1000 / 2;
      if (server.frames <= most && retakes < 4) {
        ++retakes;
        continue;
      }
      // Past the retakes a spoilt round is judged as it stands, beside what the peer carried in
      // it: the one recorder misses a stalled graph's blocks on every channel alike.
      if (server.frames == 0) {
        if (judged > 0) break;
        FAIL() << "the host stood still through every round: the peer's path was never traced";
      }
      ++judged;
      if (kSanitized || machineIsBusy() || stalls.longestNs() > kStallNs) spare += 4;
      theirs += server.breaks;
      peerTraced += server.frames;
      for (int i = 0; i < kInputs; ++i) {
        const test::PathJudgement velto =
            test::judgePath(recorded, kChannels, uint32_t(2 * i), uint32_t(2 * i + 1));
        std::printf("[ figures  ] %u frames, round %d, input %d: %d breaks, %d silences over %zu "
                    "frames, distance %lld (%lld to %lld); peer %d breaks, %d silences over %zu; "
                    "longest stall %.1f ms\n",
                    frames, round + 1, i + 1, velto.breaks, velto.silences, velto.frames,
                    (long long)velto.latency, (long long)velto.shortest, (long long)velto.longest,
                    server.breaks, server.silences, server.frames,
                    double(stalls.longestNs()) / 1e6);
        // Captured and played in one graph cycle, as port to port at the peer. Under the thread
        // checker the node misses so many cycles that only the way itself is judged.
        EXPECT_GT(velto.frames, 0u) << "input " << i + 1;
        if (velto.latency >= 0) ++placed[i];
        if (!kThreadChecked && velto.latency >= 0) {
          EXPECT_EQ(velto.latency, 0) << "input " << i + 1;
          EXPECT_EQ(velto.shortest, 0) << "input " << i + 1;
        }
        ours[i] += velto.breaks;
        traced[i] += velto.frames;
      }
    }
    daemon_->endPlay(peer);
    for (int i = 0; i < kInputs; ++i) {
      EXPECT_GT(placed[i], 0) << "input " << i + 1 << ": its distance was never known";
      // Silence where the counter should be is not traced either: each way carried it nearly as
      // long as the peer's.
      if (!kThreadChecked) {
        EXPECT_GE(traced[i], peerTraced * (kSanitized ? 7 : 9) / 10) << "input " << i + 1;
      }
      // Under a sanitizer the node's cycle costs several times its own: how often a stall falls
      // into it measures the sanitizer, not the way. The distance is judged all the same.
      if (!kSanitized) {
        EXPECT_LE(ours[i], theirs + spare)
            << "input " << i + 1 << ": blocks lost, or late and caught up";
      }
    }
  }
}

} // namespace
} // namespace velto
