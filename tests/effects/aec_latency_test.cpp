// The echo canceller behind a loudspeaker that reports a long latency (a wireless or display
// speaker), and behind one whose echo lies out of the filter's reach.
#include "core/stereo_ring.h"
#include "effects/echo_canceller.h"
#include "effects/input_fx.h"

#include "tests/effects/aec_room.h"
#include "tests/effects/aec_speech.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velto {
namespace {

using namespace test::aec;

constexpr uint32_t kCall = 480;
constexpr float kMic = 0.000316f; // -70 dBFS
constexpr size_t kFrames = kRate * 30;

struct Outcome {
  double erleDb;
  uint32_t clears;
};

// 30 s of a far-end voice through the desk room with its 150 ms tail behind `latencyMs`, the
// reference held back by what the device reports (`reportedMs`).
Outcome cancel(const std::vector<float>& far, uint32_t latencyMs, uint32_t reportedMs) {
  const uint32_t delay = latencyMs * (kRate / 1000) + 240;
  const auto echo = convolve(far, roomResponse(delay, 0.5f, 0.15, 0.02f, delay + 6480, 2));
  const auto near = mixed(echo, whiteFarEnd(kFrames, kMic, 41));
  StereoRing ring{kRingFrames};
  const auto bank = cancellerBank(ring, reportedMs);
  const auto out = runStage(*bank, ring, far, near, kCall);
  return {erleDb(near, out, kFrames * 2 / 3, kFrames), bank->aecLeft->divergences};
}

// A device that reports its latency: the echo behind 60 to 250 ms is cancelled as well as at
// 60 ms, without the filter ever learning anew. One that reports less than its echo's delay: the
// echo 60 and 100 ms later than reported keeps part of the reduction while the room's tail is cut
// off at the filter's end. One that reports none while its echo lies beyond the filter: no more
// than three times learning anew in 30 s, and the input never made louder.
TEST(AecLatency, AReportedLatencyBringsTheEchoWithinReach) {
  const auto far = spokenGerman(kFarText, "de", kFrames, 0.1f);
  ASSERT_FALSE(far.empty()) << "espeak-ng and sox are part of the build's tools";
  struct Case {
    uint32_t latencyMs;
    uint32_t reportedMs;
    double leastErleDb;
    uint32_t mostClears;
  };
  const Outcome atSixty = cancel(far, 60, 60);
  EXPECT_GE(atSixty.erleDb, 40.0);
  RecordProperty("60 ms reported as 60 ms",
                 std::to_string(atSixty.erleDb) + " dB, " + std::to_string(atSixty.clears));
  // Unreported, an echo within the filter is cancelled still, and one whose tail leaves it in part.
  for (const Case c : {Case{140, 140, 40.0, 0}, Case{200, 200, 40.0, 0}, Case{250, 250, 40.0, 0},
                       Case{160, 100, 20.0, 0}, Case{200, 100, 10.0, 1}, Case{60, 0, 40.0, 0},
                       Case{140, 0, 20.0, 0}, Case{200, 0, -0.5, 3}, Case{250, 0, -0.5, 3}}) {
    const std::string name =
        std::to_string(c.latencyMs) + " ms reported as " + std::to_string(c.reportedMs) + " ms";
    const Outcome o = cancel(far, c.latencyMs, c.reportedMs);
    RecordProperty(name, std::to_string(o.erleDb) + " dB, " + std::to_string(o.clears));
    EXPECT_GE(o.erleDb, c.leastErleDb) << name;
    if (c.reportedMs == c.latencyMs) {
      EXPECT_GE(o.erleDb, atSixty.erleDb - 3.0) << name;
    }
    EXPECT_LE(o.clears, c.mostClears) << name;
  }
}

} // namespace
} // namespace velto
