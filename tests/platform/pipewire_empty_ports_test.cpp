// The mixer's watch for links that carry nothing: a port flagged after two seconds without a
// buffer, on its own, while its sibling's link carries sound; any buffer starts the count anew.
#include <gtest/gtest.h>

#include <array>
#include <tuple>
#include <vector>

#include "platform/audio/pipewire/mixer_node.h"

namespace {

TEST(PipewireEmptyPorts, APortWithoutBuffersForTwoSecondsIsFlaggedOnItsOwn) {
  struct Case {
    const char* what;
    std::vector<std::tuple<bool, bool, int>> stretches; // buffers left / right, 128-frame cycles
    bool left, right;                                   // flagged
  };
  const std::vector<Case> cases = {
      {"both carry", {{true, true, 1000}}, false, false},
      {"the left link dead, the right one carrying", {{false, true, 750}}, true, false},
      {"both dead", {{false, false, 750}}, true, true},
      {"one cycle short of two seconds", {{true, false, 749}}, false, false},
      {"a buffer in between",
       {{false, true, 700}, {true, true, 1}, {false, true, 700}},
       false,
       false},
  };
  const float sample = 0.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::audio::EmptyPorts empty;
    empty.reset(2);
    for (const auto& [left, right, cycles] : c.stretches) {
      const std::array<const float*, 2> buffers = {left ? &sample : nullptr,
                                                   right ? &sample : nullptr};
      for (int i = 0; i < cycles; ++i) empty.note(buffers.data(), buffers.size(), 128);
    }
    EXPECT_EQ(empty.take(0), c.left);
    EXPECT_EQ(empty.take(1), c.right);
    EXPECT_FALSE(empty.take(0) || empty.take(1)) << "a flag is taken once";
  }
}

} // namespace
