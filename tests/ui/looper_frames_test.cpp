// Loopers switched on while the window draws: their 52 MB buffers are made off the main thread,
// so neither the command nor any frame on the way holds up the window.
#include "effects/fx_chain.h"
#include "effects/input_fx.h"
#include "tests/support/cycle_pace.h"
#include "tests/support/ui/ui_harness.h"
#include "ui/window.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace velto::test {
namespace {

// CPU seconds of the calling thread: page faults and zero-filling count, a busy machine does not.
double threadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// CPU seconds of `work`, less the time the machine stood still meanwhile: a virtual machine's
// host charges its pauses to whichever thread was running.
double cpuOf(const StallWatch& stalls, const std::function<void()>& work) {
  const uint64_t stalledBefore = stalls.stalledNs();
  const double start = threadCpu();
  work();
  const double cpu = threadCpu() - start;
  return std::max(0.0, cpu - double(stalls.stalledNs() - stalledBefore) * 1e-9);
}

// The buffers come from the background queue's threads.
using LooperFramesThreads = UiEngineTest;

// A frame's own cost under a sanitizer is several times a product build's; the fault this
// guards took 0.48 s in a command and 2.56 s in a frame of a product build. A frame here costs
// about 1 ms, but the host of a virtual machine now and then charges a thread 20-110 ms it did
// not run, unseen by a stall watch on another processor: the bound leaves room for that.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kSlowdown = 4.0;
#else
constexpr double kSlowdown = 1.0;
#endif

TEST_F(LooperFramesThreads, SwitchingOnNineLoopersKeepsTheCommandAndEveryFrameShort) {
  constexpr double kLongest = 0.15 * kSlowdown;
  const StallWatch stalls;
  selectTab(kTabEffects);
  ui->frames(3);
  struct Case {
    const char* name;
    std::vector<int> banks; // of every input
    std::function<void(int input, int bank)> switchOn;
  };
  const Case cases[] = {
      {"by command",
       {0},
       [&](int input, int) {
         const std::string path =
             "/hardware/inputs/" + std::to_string(input + 1) + "/effects/looper/enabled";
         EXPECT_EQ(api->handle("POST", path, "on").status, 200);
       }},
      {"by the switch",
       {1, 2},
       [&](int input, int bank) {
         engine->hwInputs[input].fxChain->banks[bank]->enabled[FxId::looper].store(true);
       }},
  };
  int sets = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<InputFx*> banks;
    for (int input = 0; input < 3; ++input) {
      for (int b : c.banks) {
        engine->hwInputs[input].fxChain->ensureBank(b);
        banks.push_back(engine->hwInputs[input].fxChain->banks[b].get());
      }
    }
    double longest = 0.0;
    for (size_t i = 0; i < banks.size(); ++i) {
      const int input = int(i / c.banks.size());
      const int bank = c.banks[i % c.banks.size()];
      longest = std::max(longest, cpuOf(stalls, [&] { c.switchOn(input, bank); }));
    }
    EXPECT_LT(longest, kLongest) << "the command";
    auto allThere = [&] {
      return std::all_of(banks.begin(), banks.end(),
                         [](InputFx* b) { return b->looperBase.load() != nullptr; });
    };
    // Frames until every buffer has arrived; a generous bound for a loaded machine.
    longest = 0.0;
    int frames = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (; std::chrono::steady_clock::now() < end && !allThere(); ++frames)
      longest = std::max(longest, cpuOf(stalls, [&] { ui->frame(); }));
    EXPECT_TRUE(allThere()) << "after " << frames << " frames";
    EXPECT_GE(frames, 1) << "nothing was made in the command itself";
    EXPECT_LT(longest, kLongest) << "the longest of " << frames << " frames";
    sets += int(banks.size());
    for (InputFx* b : banks) EXPECT_NE(b->looperTags.load(), nullptr);
  }
  EXPECT_EQ(sets, 9);
}

} // namespace
} // namespace velto::test
