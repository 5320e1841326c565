// The live engine on a private PipeWire server, end to end: a tone played into a null duplex
// node (standing in for a microphone) on hardware input 1, routed to hardware output 1 on a null
// sink, is recorded from the sink's monitor at the level the gains give, and a counted tone
// crosses from the input to the output for seconds in the cycle it came in, beside the server's
// own loopback; the system sound played into "Velto Input" and a captured application reach
// output 1 and "Velto Out 1" in the cycle they came in beside that loopback too, and the player
// and the pads break no more often than the peer's player; and cycles the server ran without
// Velto count as underruns.
#include "engine/engine.h"

#include "pipewire_engine_test.h"
#include "platform/audio/layer/host_time.h"
#include "platform/dispatch/main_queue.h"
#include "tests/support/cycle_pace.h"
#include "tests/support/path_probe.h"
#include "tests/support/test_files.h"
#include "tests/support/tone_level.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

namespace velto {
namespace {

namespace audio = platform::audio;
namespace dispatch = platform::dispatch;

using test::kToneAmplitude;
using test::kToneRate;
using test::machineIsBusy;
using test::NullNode;
using test::waitUntil;

constexpr double kTone = 997.0;
constexpr int kToneMillis = 3000;
constexpr int kRecordMillis = 1000;
constexpr const char* kPeerMic = "peer.mic";
constexpr const char* kPeerSpeakers = "peer.speakers";
constexpr int kJudgeWaysMillis = 3000;    // a round of a source judged on both ways out
constexpr uint64_t kStallNs = 20'000'000; // the machine stood still for longer than a few cycles
using test::kSanitized;
using test::kThreadChecked;

// Waits (without serving the main queue) until output 1 is silent again.
void drainTail(Bus& out) {
  waitUntil(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return out.meter.takeLeft() == 0.0f;
      },
      std::chrono::milliseconds(1000));
}

// Rounds a loaded machine spoilt (the host stood still so long that the peer's path lost most of
// the recording too, or Velto's node starved beside a stall) are taken again: up to six more,
// within 90 s. Past that a round is judged as it stands.
class Retakes {
public:
  bool another() {
    if (used_ >= kMost || std::chrono::steady_clock::now() > until_) return false;
    ++used_;
    return true;
  }
  int used() const { return used_; }

private:
  static constexpr int kMost = 6;
  int used_ = 0;
  std::chrono::steady_clock::time_point until_ =
      std::chrono::steady_clock::now() + std::chrono::seconds(90);
};

class PipewireEngineThreads : public test::PipewireEngineTest {
protected:
  PipewireEngineThreads() : PipewireEngineTest({test::testMicrophone(), test::testSpeakers()}) {}

  // Each port's link, each given a few seconds (a loaded machine links slowly).
  void linkAll(std::initializer_list<std::pair<const char*, const char*>> links) {
    for (const auto& [from, to] : links) {
      EXPECT_TRUE(waitUntil([&] { return daemon_->link(from, to); }, std::chrono::seconds(5)))
          << from << " -> " << to;
    }
  }

  // Input 1 on the microphone, routed to output 1 on the speakers.
  void startRoutedEngine() {
    startEngineOnTestNodes();
    if (engine_) engine_->hwInputs[0].strip.routeMask.store(1);
  }

  // The `extra` nodes, the peer's pair (kPeerMic, kPeerSpeakers) and "test.recorder" of
  // `channels`; the counted tone's file, long enough for `judgeMillis` after its start, or empty
  // when any of it failed.
  std::string addJudgedNodes(std::vector<NullNode> extra, uint32_t channels, int judgeMillis) {
    NullNode peerMic = test::testMicrophone();
    peerMic.name = kPeerMic;
    peerMic.description = "Peer Mic";
    NullNode peerSpeakers = test::testSpeakers();
    peerSpeakers.name = kPeerSpeakers;
    peerSpeakers.description = "Peer Speakers";
    extra.push_back(peerMic);
    extra.push_back(peerSpeakers);
    extra.push_back({"test.recorder", "Recorder", false, channels});
    for (const NullNode& node : extra)
      if (!daemon_->addNode(node)) return {};
    const std::string file = system_->home() + "/counted.wav";
    if (!fixtures::writeWav(file, kToneRate, 2,
                            test::countedTone(kTone, kToneAmplitude, judgeMillis + 4000)) ||
        !waitUntil([&] { return !daemon_->nodeId("node.name", "test.recorder").empty(); }))
      return {};
    return file;
  }

  // Plays `file` into `source` (none when it is empty: the source plays already) and the peer's
  // microphone and, once output 1 carries it, records "test.recorder" (`channels`) for `millis`,
  // counting output 1's underruns meanwhile; empty when the tone never reached output 1.
  std::vector<float> recordBesidePeer(const std::string& source, const std::string& file,
                                      uint32_t channels, int millis, uint32_t* underruns) {
    Bus& out = engine_->buses[0];
    const pid_t player = source.empty() ? 1 : daemon_->play(source, file);
    const pid_t peerPlayer = daemon_->play(kPeerMic, file);
    EXPECT_GT(player, 0);
    EXPECT_GT(peerPlayer, 0);
    out.meter.takeLeft();
    // A loaded machine links slowly; the wait is generous, the judgement is not.
    const bool reached = waitUntil([&] { return out.meter.takeLeft() > kToneAmplitude / 2; },
                                   std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the peer's links too
    const uint32_t underrunsBefore = out.underruns.load();
    std::vector<float> recorded;
    if (reached) recorded = daemon_->recordSink("test.recorder", channels, millis);
    *underruns = out.underruns.load() - underrunsBefore;
    if (peerPlayer > 0) daemon_->endPlay(peerPlayer);
    if (player > 0 && !source.empty()) daemon_->endPlay(player);
    return recorded;
  }

  // Both ways out of a source recorded beside the peer: "test.recorder" (5 channels) takes the
  // counter going in, at output 1, at "Velto Out 1", then into and out of the peer. Each lands no
  // frame apart from the way in, stays there, and breaks no more often than the server's own
  // loopback between a second pair of nodes in the same recording. `source` is played into each
  // round; empty, the source plays already. A source inside Velto (`inside`: the player, a pad)
  // has no way in: each way is judged by its counter against the recording's time.
  void judgeBothWaysBesidePeer(const std::string& source, const std::string& file, const char* what,
                               bool inside = false) {
    Bus& out = engine_->buses[0];
    const pid_t peer = daemon_->loopback(kPeerMic, kPeerSpeakers, 128);
    ASSERT_GT(peer, 0);
    if (!waysLinked_) {
      linkAll({
          {"test.speakers:monitor_FR", "test.recorder:playback_FR"},
          {"velto.VeltoOut1_UID:capture_FR", "test.recorder:playback_FC"},
          {"peer.mic:capture_FR", "test.recorder:playback_LFE"},
          {"peer.speakers:monitor_FR", "test.recorder:playback_RL"},
      });
    }
    waysLinked_ = true;
    struct Way {
      const char* name;
      uint32_t channel;
      int breaks = 0;
      int placed = 0; // rounds that told its distance (a busy recording may tell none)
    };
    Way ways[] = {{"to output 1", 1}, {"to Velto Out 1", 2}};
    int peerBreaks = 0;
    // As for the hardware path, a round that leaves Velto behind the peer is followed by another.
    // The slack is one block put a cycle out of place (the distance changes twice) and one more a
    // round: the sound crosses one node more than the peer's, "Velto Input" or the application's
    // own, and on a machine whose threads wake late now and then one round in ten holds such a
    // block.
    // A player's stream, Velto's or the peer's, breaks wherever the server drops or holds one of
    // its blocks, hundreds of times a minute on a machine whose host stops it: the two players'
    // counts differ by chance, so half the peer's count is slack too.
    const int sparePerRound = 2;
    int rounds = 0;
    const auto slack = [&] { return 2 + sparePerRound * rounds + (inside ? peerBreaks / 2 : 0); };
    const auto behind = [&] {
      const int spare = slack();
      return std::any_of(std::begin(ways), std::end(ways), [&](const Way& w) {
        return w.breaks > peerBreaks + spare || (!inside && w.placed == 0);
      });
    };
    // Under the thread checker the engine's cycle costs many times its own, so the node is late in
    // most cycles: there the ways are judged by where they lie and how much they carry, not by
    // their breaks. A round the host spoilt is taken again (Retakes).
    const bool busy = kSanitized || machineIsBusy();
    Retakes retakes;
    for (int round = 0; round < 3 + retakes.used() && (rounds == 0 || behind()); ++round) {
      uint32_t underruns = 0;
      test::StallWatch stalls;
      const std::vector<float> recorded =
          recordBesidePeer(source, file, 5, kJudgeWaysMillis, &underruns);
      ASSERT_FALSE(recorded.empty()) << "the " << what << " never reached output 1\n"
                                     << daemon_->nodes();
      // A source inside is judged beside the peer's player (pw-cat, through the loopback) judged
      // the same way.
      const test::PathJudgement server =
          inside ? test::judgeStream(recorded, 5, 4, 1) : test::judgePath(recorded, 5, 3, 4);
      const size_t most = size_t(kToneRate) * kJudgeWaysMillis / 1000 / 2;
      const size_t least = kThreadChecked ? most / 2 : most;
      test::PathJudgement judged[2];
      bool starved = false;
      for (int k = 0; k < 2; ++k) {
        judged[k] = inside ? test::judgeStream(recorded, 5, ways[k].channel, 4)
                           : test::judgePath(recorded, 5, 0, ways[k].channel);
        starved = starved || judged[k].frames <= least;
      }
      const bool stalled = busy || stalls.longestNs() > kStallNs;
      const bool spoilt = server.frames <= most;
      if ((spoilt || (starved && stalled)) && retakes.another()) {
        std::printf("[ figures  ] %s, round %d taken again: peer traced %zu frames, longest "
                    "stall %.1f ms\n",
                    what, round + 1, server.frames, double(stalls.longestNs()) / 1e6);
        if (!source.empty()) drainTail(out);
        continue;
      }
      // Past the retakes a spoilt round is judged as it stands, beside what the peer carried in
      // it (all five channels share the one recorder, which misses the blocks of a stalled graph
      // on every channel alike).
      if (server.frames == 0) break;
      const size_t floor = spoilt ? server.frames * (kSanitized ? 7 : 9) / 10 : least;
      ++rounds;
      peerBreaks += server.breaks;
      for (int k = 0; k < 2; ++k) {
        Way& w = ways[k];
        SCOPED_TRACE(w.name);
        std::printf("[ figures  ] %s %s, round %d: %d breaks over %zu frames, distance "
                    "%lld (%lld to %lld); peer %d breaks\n",
                    what, w.name, round + 1, judged[k].breaks, judged[k].frames,
                    (long long)judged[k].latency, (long long)judged[k].shortest,
                    (long long)judged[k].longest, server.breaks);
        ASSERT_GE(judged[k].frames, floor);
        if (inside) {
          w.breaks += judged[k].breaks;
          continue;
        }
        w.breaks += judged[k].breaks;
        if (judged[k].latency < 0) continue;
        ++w.placed;
        EXPECT_EQ(judged[k].latency, 0);
        if (!kThreadChecked) {
          EXPECT_EQ(judged[k].last, 0) << "a late cycle left the way longer";
        }
      }
      if (!source.empty()) drainTail(out);
    }
    daemon_->endPlay(peer);
    ASSERT_GT(rounds, 0) << "the host stood still through every round";
    for (const Way& w : ways) {
      if (!inside) {
        EXPECT_GT(w.placed, 0) << what << " " << w.name << ": its distance was never known";
      }
      if (kThreadChecked) continue;
      EXPECT_LE(w.breaks, peerBreaks + slack())
          << what << " " << w.name << ": blocks lost or of silence inserted";
    }
  }

  bool waysLinked_ = false; // the recorder's links of judgeBothWaysBesidePeer
};

TEST_F(PipewireEngineThreads, ToneOnInputOneIsRecordedFromOutputOneAtItsLevel) {
  ASSERT_NO_FATAL_FAILURE(startRoutedEngine());
  HwInput& input = engine_->hwInputs[0];

  const std::string file = writeTone(kTone, kToneMillis);
  ASSERT_FALSE(file.empty());

  struct Case {
    const char* what;
    float inputDb;
    float busDb;
  };
  const std::vector<Case> cases = {
      {"0 dB", 0.0f, 0.0f},
      {"input at -6 dB", -6.0f, 0.0f},
  };
  int players = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    input.strip.gain.store(std::pow(10.0f, c.inputDb / 20.0f));
    engine_->buses[0].gain.store(std::pow(10.0f, c.busDb / 20.0f));
    Bus& out = engine_->buses[0];
    // First arrival: output 1's meter rises above half the tone's expected peak.
    const float arrival =
        float(kToneAmplitude) * std::pow(10.0f, (c.inputDb + c.busDb) / 20.0f) / 2;
    // The path is timed from the player's node in the graph: a loaded machine starts its process
    // and connects it late, which is none of the path's time. Its links come first, and they take
    // several times longer under a sanitizer on a busy machine. A try that came late while the
    // host stood still, or whose recording holds under 50 ms of steady tone (a busy machine
    // breaks a sanitized node's tone every few blocks), is taken again (four in all).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr double kLatestMs = 1500.0;
#else
    constexpr double kLatestMs = 500.0;
#endif
    double latencyMs = 0.0;
    std::vector<float> recorded;
    for (int attempt = 0; attempt < 4; ++attempt) {
      out.meter.takeLeft();
      out.meter.takeRight();
      const std::string node = "test.tone." + std::to_string(++players);
      const pid_t player = daemon_->play("test.mic", file, "{ node.name=" + node + " }");
      ASSERT_GT(player, 0);
      uint64_t started = 0;
      const bool inGraph = waitUntil(
          [&] {
            const uint64_t asked = audio::hostTimeNow();
            if (daemon_->nodeId("node.name", node).empty()) return false;
            started = asked;
            return true;
          },
          std::chrono::seconds(10), std::chrono::milliseconds(5));
      test::StallWatch stalls;
      uint64_t arrived = 0;
      const bool reached = inGraph && waitUntil(
                                          [&] {
                                            if (out.meter.takeLeft() < arrival) return false;
                                            arrived = audio::hostTimeNow();
                                            return true;
                                          },
                                          std::chrono::seconds(3));
      if (reached) recorded = daemon_->recordSink("test.speakers", 2, kRecordMillis);
      daemon_->endPlay(player);
      ASSERT_TRUE(inGraph) << "the player's node never came into the graph\n" << daemon_->nodes();
      ASSERT_TRUE(reached) << "the tone never reached output 1\n" << daemon_->nodes();
      latencyMs = double(arrived - started) / 1e6;
      std::printf("[ figures  ] %s: player's node in the graph to output 1: %.1f ms, longest "
                  "stall %.1f ms\n",
                  c.what, latencyMs, double(stalls.longestNs()) / 1e6);
      bool steady = true;
      for (int channel = 0; channel < 2; ++channel)
        steady = steady && test::steadyToneLevel(recorded, channel, kTone, kToneRate).clean >
                               size_t(kToneRate) / 20;
      if ((latencyMs < kLatestMs || stalls.longestNs() <= kStallNs) && steady) break;
      drainTail(out);
    }
    EXPECT_LT(latencyMs, kLatestMs);
    expectToneLevel(recorded, kTone, test::kToneDb + c.inputDb + c.busDb, c.what);
    drainTail(out); // before the next case
  }
}

// Input and output run on separate server nodes; a routed signal must still cross as one
// unbroken stream: judged by the in-to-out distance of a frame counter that one recorder takes
// from the microphone's capture and the speakers' monitor together, beside the server's own
// loopback between a second pair of nodes in the same run. Velto breaks no more often than the
// peer (one break of slack), and every frame crosses in the graph cycle it was captured in.
TEST_F(PipewireEngineThreads, SteadyToneCrossesFromInputToOutputWithoutABreak) {
  constexpr int kJudgeMillis = 4000;
  ASSERT_NO_FATAL_FAILURE(startRoutedEngine());
  // Four channels: the counter into and out of Velto's path, then into and out of the peer's.
  const std::string file = addJudgedNodes({}, 4, kJudgeMillis);
  ASSERT_FALSE(file.empty());
  linkAll({
      {"test.mic:capture_FR", "test.recorder:playback_FL"},
      {"test.speakers:monitor_FR", "test.recorder:playback_FR"},
      {"peer.mic:capture_FR", "test.recorder:playback_FC"},
      {"peer.speakers:monitor_FR", "test.recorder:playback_LFE"},
  });

  // A few seconds hold few breaks of either path, so a round that leaves the two unequal is
  // followed by another one: the sums of up to three rounds are compared.
  constexpr int kRounds = 3;
  // The engine's cycle costs more than the peer's copy, so on a machine busier than its cores
  // (or under a sanitizer, which makes the cycle several times dearer) its node misses a
  // deadline now and then where the peer's does not: a round may hold two more there. A path
  // that loses blocks by itself breaks hundreds of times a round.
  // A host that stopped the machine for longer than a few cycles (kStallNs) during a round counts
  // as busy for that round too, however idle its load looks.
  const bool busy = kSanitized || machineIsBusy();
  struct Case {
    uint32_t bufferFrames;
    uint32_t quantum; // forced on the server, 0: none
  };
  // A quantum longer than the engine's largest buffer runs as several pieces in one callback.
  const std::vector<Case> cases = {{128, 0}, {256, 0}, {128, 8192}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bufferFrames) + " frames, quantum " + std::to_string(c.quantum));
    ASSERT_TRUE(engine_->setBufferFrames(c.bufferFrames));
    if (c.quantum != 0) {
      daemon_->metadata({"-n", "settings", "0", "clock.max-quantum", std::to_string(c.quantum)});
      daemon_->metadata({"-n", "settings", "0", "clock.force-quantum", std::to_string(c.quantum)});
    }
    Bus& out = engine_->buses[0];
    const pid_t peer = daemon_->loopback(kPeerMic, kPeerSpeakers, c.bufferFrames);
    ASSERT_GT(peer, 0);
    int veltoBreaks = 0;
    int peerBreaks = 0;
    size_t veltoFrames = 0;
    size_t peerFrames = 0;
    int spare = 1;
    // Silence where the counter should be cannot be traced: Velto's path carries it nearly as
    // long as the peer's, in breaks and in traced frames alike. Its node costs the more under a
    // sanitizer, so it misses more of the cycles the host holds up.
    const size_t share = kSanitized ? 7 : 9; // tenths of the peer's traced frames
    int placed = 0; // rounds that told the way's distance (a busy recording may tell none)
    const auto behind = [&] {
      return (!kThreadChecked && veltoBreaks > peerBreaks + spare) ||
             veltoFrames < peerFrames * share / 10 || placed == 0;
    };
    // A round the host spoilt is taken again (Retakes).
    int judged = 0;
    Retakes retakes;
    for (int round = 0; round < kRounds + retakes.used() && (judged == 0 || behind()); ++round) {
      uint32_t underruns = 0;
      test::StallWatch stalls;
      const std::vector<float> recorded =
          recordBesidePeer("test.mic", file, 4, kJudgeMillis, &underruns);
      ASSERT_FALSE(recorded.empty()) << "the tone never reached output 1\n" << daemon_->nodes();
      const test::PathJudgement velto = test::judgePath(recorded, 4, 0, 1);
      const test::PathJudgement server = test::judgePath(recorded, 4, 2, 3);
      std::printf("[ figures  ] %u frames, round %d: Velto %d breaks over %zu frames, distance "
                  "%lld (%lld to %lld), %u underruns; peer %d breaks over %zu frames, distance "
                  "%lld; longest stall %.1f ms\n",
                  c.bufferFrames, round + 1, velto.breaks, velto.frames, (long long)velto.latency,
                  (long long)velto.shortest, (long long)velto.longest, underruns, server.breaks,
                  server.frames, (long long)server.latency, double(stalls.longestNs()) / 1e6);
      // Both paths were traced over most of the recording: nothing passes unjudged.
      const size_t most = size_t(kToneRate) * kJudgeMillis / 1000 / 2;
      const size_t least = kSanitized ? most / 2 : most;
      const bool stalled = busy || stalls.longestNs() > kStallNs;
      const bool spoilt = server.frames <= most;
      if ((spoilt || (velto.frames <= least && stalled)) && retakes.another()) {
        drainTail(out);
        continue;
      }
      // Past the retakes a spoilt round is judged as it stands, beside what the peer carried.
      if (server.frames == 0) break;
      ++judged;
      if (stalled) spare += 2;
      ASSERT_GE(velto.frames, spoilt ? server.frames * share / 10 : least);
      // Captured and played in one graph cycle, no frame apart, as port to port at the peer;
      // and so again at the end, whatever cycle came late before.
      if (velto.latency >= 0) {
        ++placed;
        EXPECT_EQ(velto.latency, 0);
        EXPECT_EQ(velto.shortest, 0);
        // Under the thread checker, as for the system sound below, breaks and the last block
        // measure the checker's cost, not the path.
        if (!kThreadChecked) {
          EXPECT_EQ(velto.last, 0);
        }
      }
      veltoBreaks += velto.breaks;
      peerBreaks += server.breaks;
      veltoFrames += velto.frames;
      peerFrames += server.frames;
      drainTail(out);
    }
    daemon_->endPlay(peer);
    ASSERT_GT(judged, 0) << "the host stood still through every round";
    EXPECT_GT(placed, 0) << "the way's distance was never known";
    EXPECT_GE(veltoFrames, peerFrames * share / 10) << "traced frames over all rounds";
    if (c.quantum != 0) {
      daemon_->metadata({"-n", "settings", "0", "clock.force-quantum", "0"});
      daemon_->metadata({"-n", "settings", "0", "clock.max-quantum", "0"});
    }
    if (!kThreadChecked) {
      EXPECT_LE(veltoBreaks, peerBreaks + spare) << "blocks lost or of silence inserted";
    }
  }
}

// The system sound played into "Velto Input" crosses the driver's rings inside the mixer's
// callback, each ring read in the callback that wrote it, and leaves "Velto Out 1" in the cycle
// the mixer's callback sets off.
TEST_F(PipewireEngineThreads, SystemSoundCrossesAtItsDesignDistancesWithoutABreak) {
  ASSERT_NO_FATAL_FAILURE(startRoutedEngine());
  ASSERT_TRUE(engine_->setBufferFrames(128));
  NullNode system = test::testMicrophone();
  system.name = "test.system";
  system.description = "System Sound";
  const std::string file = addJudgedNodes({system}, 5, kJudgeWaysMillis);
  ASSERT_FALSE(file.empty());
  linkAll({
      {"test.system:capture_FL", "velto.VeltoDefaultOutput_UID:playback_FL"},
      {"test.system:capture_FR", "velto.VeltoDefaultOutput_UID:playback_FR"},
      {"test.system:capture_FR", "test.recorder:playback_FL"},
  });
  engine_->hwInputs[0].strip.routeMask.store(0);
  engine_->virtualIns[3].strip.routeMask.store(1 | 8); // output 1 and "Velto Out 1"
  ASSERT_NO_FATAL_FAILURE(judgeBothWaysBesidePeer(system.name, file, "system sound"));
}

// A captured application's streams are linked into the mixer's node, which reads them in the
// cycle they played and runs the aggregate around the tap on the graph clock: through virtual
// input 1 its sound leaves output 1 and "Velto Out 1" in that cycle.
TEST_F(PipewireEngineThreads, CapturedApplicationCrossesAtItsDesignDistancesWithoutABreak) {
  constexpr const char* kApp = "test.app";
  ASSERT_NO_FATAL_FAILURE(startRoutedEngine());
  ASSERT_TRUE(engine_->setBufferFrames(128));
  const std::string file =
      addJudgedNodes({{"test.app.out", "App Out", false, 2}}, 5, kJudgeWaysMillis * 10);
  ASSERT_FALSE(file.empty());
  // It plays through every round, its own output taken as the way in.
  const pid_t player = daemon_->play(
      "test.app.out", file, std::string("{ node.name=") + kApp + " application.id=" + kApp + " }");
  ASSERT_GT(player, 0);
  linkAll({{"test.app:output_FR", "test.recorder:playback_FL"}});
  engine_->hwInputs[0].strip.routeMask.store(0);
  const int n = engine_->addApp(kApp);
  ASSERT_GE(n, 0);
  engine_->app(n).strip.routeMask.store(1);            // virtual input 1
  engine_->virtualIns[0].strip.routeMask.store(1 | 8); // output 1 and "Velto Out 1"
  ASSERT_TRUE(dispatch::runMainQueueUntil([&] { return engine_->app(n).lastAudible.load() != 0; },
                                          std::chrono::seconds(10)))
      << "the tap never heard the player\n"
      << daemon_->nodes();
  ASSERT_NO_FATAL_FAILURE(judgeBothWaysBesidePeer("", file, "captured application"));
  engine_->removeApp(n);
  daemon_->endPlay(player);
}

// The player and the pads render on the clock device's cycle, inside the mixer's callback: a
// counted file either plays leaves output 1 and "Velto Out 1" breaking no more often than the
// peer's player (pw-cat through the loopback), judged the same way.
TEST_F(PipewireEngineThreads, PlayerAndPadsReachBothWaysWithoutABreak) {
  ASSERT_NO_FATAL_FAILURE(startRoutedEngine());
  ASSERT_TRUE(engine_->setBufferFrames(128));
  // Long enough for every round without a loop's seam or the player's next track.
  const std::string file = addJudgedNodes({}, 5, kJudgeWaysMillis * 12);
  ASSERT_FALSE(file.empty());
  engine_->hwInputs[0].strip.routeMask.store(0);
  struct Case {
    const char* what;
    Strip& strip;
    std::function<void()> start;
    std::function<void()> stop;
  };
  const Case cases[] = {
      {"player", engine_->playerStrip,
       [&] {
         std::string error;
         EXPECT_NE(engine_->player.add(file, error), 0u) << error;
         engine_->player.play(0);
       },
       [&] { engine_->player.stop(); }},
      {"pad", engine_->padsStrip,
       [&] {
         std::string error;
         EXPECT_TRUE(engine_->pads.load(0, file, error)) << error;
         engine_->pads.play(0, true);
       },
       [&] { engine_->pads.stopAll(); }},
  };
  for (const Case& c : cases) {
    c.strip.routeMask.store(1 | 8); // output 1 and "Velto Out 1"
    c.start();
    // Its start is the main queue's work.
    ASSERT_TRUE(dispatch::runMainQueueUntil(
        [&] { return engine_->buses[0].meter.takeLeft() > kToneAmplitude / 2; },
        std::chrono::seconds(10)))
        << c.what;
    ASSERT_NO_FATAL_FAILURE(judgeBothWaysBesidePeer("", file, c.what, true));
    c.stop();
    c.strip.routeMask.store(0);
    drainTail(engine_->buses[0]);
  }
}

// A graph cycle the server ran while Velto's callback was still busy played nothing of ours: each
// counts as an underrun on every output, the hardware one and "Velto Out 1" alike, exactly as many
// as the device's callbacks saw go by without them. A callback held up on purpose for a few
// cycles' time makes the server run them without us.
TEST_F(PipewireEngineThreads, CyclesTheServerRanWithoutUsCountAsUnderruns) {
  ASSERT_NO_FATAL_FAILURE(startRoutedEngine());
  ASSERT_TRUE(engine_->setBufferFrames(128));
  Bus& out = engine_->buses[0];
  Bus& virtualOut = engine_->buses[3];
  ASSERT_TRUE(waitUntil([&] { return out.link.device != 0 && virtualOut.link.device != 0; }));
  // Beside the engine's callback on output 1: holds the cycle up when asked, and counts the
  // blocks between the cycles' sample times itself.
  struct Holder {
    std::atomic<int> holdMicros{0};
    std::atomic<uint32_t> gapBlocks{0};
    double last = -1.0;
  } holder;
  auto hold = [](audio::ObjectId, const audio::TimeStamp* now, const audio::BufferList*,
                 const audio::TimeStamp*, audio::BufferList* output, const audio::TimeStamp*,
                 void* data) -> AspStatus {
    auto& h = *static_cast<Holder*>(data);
    const uint32_t frames =
        output->count > 0 ? output->buffers[0].byteSize / output->buffers[0].channels / 4 : 0;
    const double gap = now->sampleTime - h.last - frames;
    if (h.last >= 0.0 && frames > 0 && gap >= frames / 2.0 && gap <= kBreakFrames)
      h.gapBlocks.fetch_add(uint32_t(gap / frames + 0.5));
    h.last = now->sampleTime;
    if (const int micros = h.holdMicros.exchange(0); micros > 0) {
      const uint64_t until = audio::hostTimeNow() + uint64_t(micros) * 1000;
      while (audio::hostTimeNow() < until) {
      }
    }
    return 0;
  };
  audio::IoProcId proc = audio::kNoIoProc;
  ASSERT_EQ(audio::createIoProcId(out.link.device, hold, &holder, &proc), 0);
  audio::startDevice(out.link.device, proc);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  struct Case {
    const char* what;
    int holdMicros;
    // Cycles of 2.67 ms start three and seven times inside the holds, and the callback after
    // runs for the last of them; a server that is itself late on a loaded machine starts fewer.
    uint32_t least;
  };
  for (const Case& c : {Case{"not held", 0, 0}, Case{"held 9 ms", 9000, 1},
                        Case{"held 20 ms", 20000, 4}, Case{"held 40 ms", 40000, 8}}) {
    SCOPED_TRACE(c.what);
    uint32_t gaps = 0, counted = 0, virtualCounted = 0;
    // A host that stood still beside the hold costs "Velto Out 1" a block of its own now and then
    // (one the mixer read that no cycle handed on), a server that was itself held up on a loaded
    // machine runs fewer cycles during the hold, and a chain kept off its core past its share of
    // the cycle is a break of its own on output 1; such a try is repeated.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const uint32_t gapsBefore = holder.gapBlocks.load();
      const uint32_t before = out.underruns.load();
      const uint32_t virtualBefore = virtualOut.underruns.load();
      test::StallWatch stalls;
      holder.holdMicros.store(c.holdMicros);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      gaps = holder.gapBlocks.load() - gapsBefore;
      counted = out.underruns.load() - before;
      virtualCounted = virtualOut.underruns.load() - virtualBefore;
      std::printf("[ figures  ] %s: %u blocks gone by, output 1 counted %u, Velto Out 1 %u; "
                  "longest stall %.1f ms\n",
                  c.what, gaps, counted, virtualCounted, double(stalls.longestNs()) / 1e6);
      const bool held = gaps >= c.least && counted == gaps && virtualCounted >= gaps &&
                        virtualCounted <= gaps + 4;
      if (held) break;
    }
    EXPECT_GE(gaps, c.least);
    EXPECT_EQ(counted, gaps);
    // On a loaded machine a block the mixer read for the source on either side of the hold may
    // find no cycle to hand it on; it counts as well.
    EXPECT_GE(virtualCounted, gaps);
    EXPECT_LE(virtualCounted, gaps + 4);
  }
  audio::stopDevice(out.link.device, proc);
  audio::destroyIoProcId(out.link.device, proc);
}

} // namespace
} // namespace velto
