// The block a fed "Velto Out" source hands on: the one the mixer read for it just before in the
// same cycle, silence after what is ready, and a break counted for every block handed on short,
// empty or with frames left over, and for every block read that no cycle handed on.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/audio/pipewire/driver_nodes.h"

namespace {

using platform::audio::SourceHandOver;

struct Step {
  bool mixer;      // the mixer reads `frames` (block `mark`), else the node takes `frames`
  uint32_t frames; // read, or asked for
  float mark;      // the block's samples; what the node must hand on first (0: silence)
  uint32_t handed; // frames of the block the node hands on before silence
  uint32_t breaks;
};

TEST(PipewireHandOver, HandsOnTheMixersBlockAndCountsEveryBreak) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"steady",
       {{true, 128, 1, 0, 0},
        {false, 128, 1, 128, 0},
        {true, 128, 2, 0, 0},
        {false, 128, 2, 128, 0}}},
      {"run twice", {{true, 128, 1, 0, 0}, {false, 128, 1, 128, 0}, {false, 128, 0, 0, 1}}},
      {"a block never handed on",
       {{true, 128, 1, 0, 0}, {true, 128, 2, 0, 1}, {false, 128, 2, 128, 0}}},
      {"quantum grew", {{true, 128, 4, 0, 0}, {false, 256, 4, 128, 1}}},
      {"quantum shrank", {{true, 256, 5, 0, 0}, {false, 128, 5, 128, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SourceHandOver handOver;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(i);
      if (s.mixer) {
        float* block = handOver.block(0, s.frames);
        ASSERT_NE(block, nullptr);
        std::fill_n(block, size_t(s.frames) * 2, s.mark);
        EXPECT_EQ(handOver.give(s.frames), s.breaks);
        continue;
      }
      std::vector<float> out(size_t(s.frames) * 2, -1.0f);
      EXPECT_EQ(handOver.take(out.data(), s.frames), s.breaks);
      for (size_t n = 0; n < out.size(); ++n) {
        ASSERT_EQ(out[n], n < size_t(s.handed) * 2 ? s.mark : 0.0f) << "sample " << n;
      }
    }
  }
  SourceHandOver handOver;
  EXPECT_EQ(handOver.block(SourceHandOver::kFrames - 64, 128), nullptr);
}

} // namespace
