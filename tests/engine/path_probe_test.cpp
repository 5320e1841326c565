// The judgement of a recorded path: the distance between a counter as it entered and as it left,
// with the recorder's own lost blocks told apart from what the path lost or inserted; and of a
// path with no way in to record (a player), by its counter against the recording's time.
#include "tests/support/path_probe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace velto {
namespace {

constexpr int64_t kBlock = 128;

struct PathCase {
  const char* what;
  int64_t latency;      // frames from the path's input to its output
  int64_t recorderLost; // the recording misses this many frames at the half (0: none)
  int64_t pathShift;    // from the half on, the path plays this much later (-: earlier)
  int64_t inputEarly;   // at the half the input's record holds the next cycle of this many
                        // frames, then a gap of one (0: none)
  int breaks;
  int64_t last;
  int64_t silenced = 0;      // at three quarters the path plays this many frames of zeros
  int64_t recorderZeros = 0; // at three quarters the recorder holds zeros on both channels
  int silences = 0;
  // The recording misses 32 frames in every this many (0: none), apart from where the path
  // breaks: a break in the very frame the recorder leapt cannot be told from its loss.
  int64_t recorderLostEvery = 0;
};

// Two counted channels as one recorder takes them: what enters the path, what leaves it.
std::vector<float> recording(const PathCase& c) {
  const std::vector<float> tone = test::countedTone(997.0, 0.25, 2000);
  const int64_t frames = int64_t(tone.size() / 2);
  const int64_t half = frames / 2;
  std::vector<float> recorded;
  for (int64_t f = 0; f < frames; ++f) {
    if (f >= half && f < half + c.recorderLost) continue; // the recorder missed them
    if (c.recorderLostEvery > 0 && f % c.recorderLostEvery >= c.recorderLostEvery - 32) continue;
    const int64_t from = f - c.latency - (f >= half ? c.pathShift : 0);
    const int64_t at = f - half;
    const int64_t cycle = c.inputEarly;
    const int64_t taken = at >= 0 && at < cycle ? f + cycle : f;
    const bool gap = at >= cycle && at < 2 * cycle;
    const int64_t late = f - frames * 3 / 4;
    const bool zeros = late >= 0 && late < c.recorderZeros;
    const bool silenced = late >= 0 && late < c.silenced;
    recorded.push_back(gap || zeros ? 0.0f : tone[size_t(2 * taken + 1)]);
    recorded.push_back(
        from >= 0 && from < frames && !zeros && !silenced ? tone[size_t(2 * from + 1)] : 0.0f);
  }
  return recorded;
}

TEST(PathProbe, BreaksAreThePathsOwnNotTheRecordersLostBlocks) {
  const PathCase cases[] = {
      {"steady at two blocks", 2 * kBlock, 0, 0, 0, 0, 2 * kBlock},
      {"recorder lost a block, path at two blocks", 2 * kBlock, kBlock, 0, 0, 0, 2 * kBlock},
      {"recorder lost two blocks, path at three", 3 * kBlock, 2 * kBlock, 0, 0, 0, 3 * kBlock},
      {"recorder lost a block, path at none", 0, kBlock, 0, 0, 0, 0},
      {"path dropped a block", 2 * kBlock, 0, -kBlock, 0, 1, kBlock},
      {"path inserted a block", 2 * kBlock, 0, kBlock, 0, 1, 3 * kBlock},
      {"path dropped a block as the recorder lost one", 2 * kBlock, kBlock, -kBlock, 0, 1, kBlock},
      // The path's output runs on unbroken: only the input's record moved.
      {"input recorded a block early, then a gap", 0, 0, 0, kBlock, 0, 0},
      {"the same, path at two blocks", 2 * kBlock, 0, 0, kBlock, 0, 2 * kBlock},
      {"the same with cycles of two blocks", 0, 0, 0, 2 * kBlock, 0, 0},
      {"the same as the path inserted a block", 2 * kBlock, 0, kBlock, kBlock, 1, 3 * kBlock},
      {"the same with cycles of 1024 frames", 0, 0, 0, 8 * kBlock, 0, 0},
      {"the same as the path inserted a cycle of 1024", 0, 0, 8 * kBlock, 8 * kBlock, 1,
       8 * kBlock},
      // A block played as silence moves no distance: only the silences tell it.
      {"path played a block of silence", 0, 0, 0, 0, 0, 0, kBlock, 0, 1},
      {"the same at two blocks", 2 * kBlock, 0, 0, 0, 0, 2 * kBlock, kBlock, 0, 1},
      {"path played half a 64-frame block as silence", 0, 0, 0, 0, 0, 0, kBlock / 4, 0, 1},
      {"the recorder's own zeros on both channels", 0, 0, 0, 0, 0, 0, 0, kBlock, 0},
      {"the same at two blocks", 2 * kBlock, 0, 0, 0, 0, 2 * kBlock, 0, kBlock, 0},
      // A busy graph: the recorder loses its cycles more often than the input's record needs
      // to run unbroken before it is trusted. The way is judged all the same.
      {"recorder loses a little every 999 frames", 0, 0, 0, 0, 0, 0, 0, 0, 0, 999},
      {"the same at two blocks", 2 * kBlock, 0, 0, 0, 0, 2 * kBlock, 0, 0, 0, 999},
      {"the same as the path dropped a block", 2 * kBlock, 0, -kBlock, 0, 1, kBlock, 0, 0, 0, 999},
  };
  for (const PathCase& c : cases) {
    const std::vector<float> recorded = recording(c);
    const test::PathJudgement judged = test::judgePath(recorded, 2, 0, 1);
    EXPECT_EQ(judged.breaks, c.breaks) << c.what;
    EXPECT_EQ(judged.last, c.last) << c.what;
    EXPECT_EQ(judged.silences, c.silences) << c.what;
    EXPECT_GT(judged.frames, recorded.size() / 2 * 9 / 10) << c.what;
    // Without the way in, the first channel serves only to tell the recorder's losses.
    EXPECT_EQ(test::judgeStream(recorded, 2, 1, 0).breaks, c.breaks) << c.what << ", as a stream";
    // Traced or not, the same silences show where the way changes the sound.
    EXPECT_EQ(test::silencesInPlaceOfSound(recorded, 2, 0, 1), c.silences) << c.what;
  }
}

} // namespace
} // namespace velto
