// The bank's echo-canceller stage at every callback size gives the very samples of cancellers
// that finish each block, learning included, before the next one: through learning, a near
// talker, a mono stretch, a far end falling silent, an overflowing block, an echo path that
// flips, a reset request and an echo out of the filter's reach (the filter rests). The pitch
// shifter runs in the chain behind, so that some updates wait while it detects.
#include "core/stereo_ring.h"
#include "effects/input_fx.h"

#include "tests/effects/aec_room.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace velto {
namespace {

using namespace test::aec;

constexpr size_t kLength = kRate * 6;
constexpr size_t kResetAt = 768 * 250; // 4 s, a whole number of calls at every size below
constexpr uint32_t kBlock = EchoCanceller::kBlock;
constexpr size_t kOverflowAt = kBlock * 640 + 5; // 1.7 s, the filter learned

struct Scene {
  std::vector<float> far, left, right;
};

Scene scene() {
  Scene s;
  s.far = speechLikeFarEnd(kLength, 0.1f, 51);
  // Switching on drops the far end waiting in the ring: the first call plays nothing.
  std::fill(s.far.begin(), s.far.begin() + 256, 0.0f);
  std::fill(s.far.begin() + kRate * 3 / 2, s.far.begin() + kRate * 17 / 10, 0.0f);
  auto roomL = roomResponse(240, 0.5f, 0.15, 0.02f, 6000, 2);
  auto roomR = roomResponse(300, 0.4f, 0.15, 0.02f, 6000, 3);
  const auto echoL = convolve(s.far, roomL), echoR = convolve(s.far, roomR);
  for (auto* room : {&roomL, &roomR}) {
    for (auto& tap : *room) tap = -tap;
  }
  const auto flippedL = convolve(s.far, roomL), flippedR = convolve(s.far, roomR);
  // 10000 samples late: beyond the filter's 8192 taps.
  const auto unreachable = convolve(s.far, roomResponse(10000, 0.5f, 0.1, 0.02f, 12000, 4));
  const auto talker = speechLikeFarEnd(kLength, 0.05f, 52);
  const auto noiseL = whiteFarEnd(kLength, 3e-4f, 53), noiseR = whiteFarEnd(kLength, 3e-4f, 54);
  s.left.resize(kLength);
  s.right.resize(kLength);
  for (size_t t = 0; t < kLength; ++t) {
    const bool flipped = t >= 3 * kRate, late = t >= kRate * 9 / 2;
    s.left[t] = (late ? unreachable[t] : flipped ? flippedL[t] : echoL[t]) + noiseL[t];
    s.right[t] = (late ? unreachable[t] : flipped ? flippedR[t] : echoR[t]) + noiseR[t];
    if (t >= kRate && t < kRate * 3 / 2) s.left[t] += talker[t];
    if (t >= 2 * kRate && t < kRate * 5 / 2) s.right[t] = s.left[t];
  }
  s.left[kOverflowAt] = 1e30f; // its block's energy overflows
  return s;
}

// The stage's output worked out from two cancellers driven block by block, each block finished
// before the next: the processed blocks come out one block late (none after the reset) and are
// mixed in at full fade.
struct Reference {
  std::vector<float> left, right;
  EchoCanceller cancelL, cancelR;
  bool overflowReverted = false; // the overflowing block went back to the good filter
  uint32_t relearns = 0;
  uint32_t restingBlocks = 0;
};

void runReference(const Scene& s, Reference& r) {
  r.cancelR.farSource = &r.cancelL;
  std::vector<float> wetL(kLength, 0.0f), wetR(kLength, 0.0f);
  float nearL[kBlock], nearR[kBlock];
  for (size_t b = 0; b + kBlock <= kLength; b += kBlock) {
    if (b == kResetAt) {
      r.cancelL.reset();
      r.cancelR.reset();
    }
    std::copy_n(s.left.begin() + static_cast<std::ptrdiff_t>(b), kBlock, nearL);
    std::copy_n(s.right.begin() + static_cast<std::ptrdiff_t>(b), kBlock, nearR);
    const bool mono = std::memcmp(nearL, nearR, sizeof(nearL)) == 0;
    const uint32_t reverts = r.cancelL.reverts, divergences = r.cancelL.divergences;
    r.cancelL.process(nearL, s.far.data() + b, 0.5f);
    if (b == kOverflowAt / kBlock * kBlock) r.overflowReverted = r.cancelL.reverts == reverts + 1;
    r.relearns += r.cancelL.divergences - divergences;
    if (mono) {
      std::copy_n(nearL, kBlock, nearR);
    } else {
      r.cancelR.process(nearR, s.far.data() + b, 0.5f);
    }
    r.restingBlocks += r.cancelL.restBlocks > 0 ? 1 : 0;
    if (b + kBlock == kResetAt || b + 2 * kBlock > kLength) continue;
    std::copy_n(nearL, kBlock, wetL.begin() + static_cast<std::ptrdiff_t>(b + kBlock));
    std::copy_n(nearR, kBlock, wetR.begin() + static_cast<std::ptrdiff_t>(b + kBlock));
  }
  r.left.resize(kLength);
  r.right.resize(kLength);
  for (size_t t = 0; t < kLength; ++t) {
    r.left[t] = s.left[t] + (wetL[t] - s.left[t]) * 1.0f;
    r.right[t] = s.right[t] + (wetR[t] - s.right[t]) * 1.0f;
  }
}

TEST(AecCallbacks, EveryCallbackSizeGivesTheSamplesOfBlocksFinishedOneByOne) {
  const Scene s = scene();
  auto ref = std::make_unique<Reference>();
  runReference(s, *ref);
  // The scene takes the canceller through its guarded paths.
  EXPECT_TRUE(ref->overflowReverted);
  EXPECT_GE(ref->relearns, 2u);        // the flipped path, the echo out of reach
  EXPECT_GT(ref->restingBlocks, 100u); // the echo out of reach
  constexpr size_t kFaded = 1024;      // the stage has faded in fully

  for (const uint32_t call : {32u, 64u, 96u, 128u, 256u}) {
    SCOPED_TRACE(call);
    auto bank = std::make_unique<InputFx>();
    for (auto& flag : bank->enabled) flag.store(false);
    bank->enabled[FxId::aec].store(true);
    bank->enabled[FxId::pitch].store(true);
    bank->params[FxId::aec][0].store(50.0f);
    StereoRing ring(kRingFrames);
    bank->farEnd[0] = &ring;
    std::vector<float> outL(kLength), outR(kLength), far(size_t{call} * 2), data(size_t{call} * 2);
    int waits = 0; // calls without a block whose chain detects pitch
    for (size_t pos = 0; pos < kLength; pos += call) {
      if (pos == kResetAt) {
        bank->aecReset.fetch_add(1);
        bank->processPre(data.data(), 0);
      }
      const auto n = static_cast<uint32_t>(std::min<size_t>(call, kLength - pos));
      for (uint32_t i = 0; i < n; ++i) {
        far[2 * i] = far[2 * i + 1] = s.far[pos + i];
        data[2 * i] = s.left[pos + i];
        data[2 * i + 1] = s.right[pos + i];
      }
      ring.write(far.data(), n);
      waits += bank->aecFill + n < kBlock && bank->pitchDetectsWithin(n) ? 1 : 0;
      bank->processPre(data.data(), n);
      for (uint32_t i = 0; i < n; ++i) {
        outL[pos + i] = data[2 * i];
        outR[pos + i] = data[2 * i + 1];
      }
      bank->process(data.data(), n);
    }
    if (call < kBlock) {
      EXPECT_GT(waits, 100);
    }
    const size_t bytes = (kLength - kFaded) * sizeof(float);
    EXPECT_EQ(std::memcmp(outL.data() + kFaded, ref->left.data() + kFaded, bytes), 0);
    EXPECT_EQ(std::memcmp(outR.data() + kFaded, ref->right.data() + kFaded, bytes), 0);
    bank->aecLeft->adaptPending();
    bank->aecRight->adaptPending();
    EXPECT_EQ(
        std::memcmp(bank->aecLeft->filterRe, ref->cancelL.filterRe, sizeof(ref->cancelL.filterRe)),
        0);
    EXPECT_EQ(
        std::memcmp(bank->aecRight->filterIm, ref->cancelR.filterIm, sizeof(ref->cancelR.filterIm)),
        0);
  }
}

} // namespace
} // namespace velto
