// The canceller's partition loops on every vector width the processor offers: each against a
// double-precision sum of the same formula, and a whole canceller on echo and double talk giving
// the very same samples on the wide loops as on SSE.
#include "effects/echo_canceller.h"
#include "effects/echo_canceller_kernels.h"

#include "tests/effects/aec_room.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace velto {
namespace {

using aecsimd::kBins;
using aecsimd::kPartitions;

std::vector<std::pair<std::string, const aecsimd::Kernels*>> kernelSets() {
  std::vector<std::pair<std::string, const aecsimd::Kernels*>> sets{
      {"SSE", &aecsimd::sseKernels()}};
  if (aecsimd::avx2Kernels() != nullptr) sets.emplace_back("AVX2", aecsimd::avx2Kernels());
  return sets;
}

struct Rows {
  float v[kPartitions][kBins];
};

void fillRows(Rows& rows, std::mt19937& rng, float scale) {
  std::normal_distribution<float> g(0.0f, scale);
  for (auto& row : rows.v)
    for (auto& x : row) x = g(rng);
}

std::vector<float> randomBins(std::mt19937& rng, float scale, bool positive = false) {
  std::normal_distribution<float> g(0.0f, scale);
  std::vector<float> v(kBins);
  for (auto& x : v) x = positive ? std::fabs(g(rng)) + 0.1f * scale : g(rng);
  return v;
}

TEST(AecKernels, EveryLoopMatchesTheFormulaInDoublePrecision) {
  for (const auto& [name, kernels] : kernelSets()) {
    SCOPED_TRACE(name);
    std::mt19937 rng(5);
    auto wr = std::make_unique<Rows>(), wi = std::make_unique<Rows>();
    auto xr = std::make_unique<Rows>(), xi = std::make_unique<Rows>();
    fillRows(*wr, rng, 0.3f);
    fillRows(*wi, rng, 0.3f);
    fillRows(*xr, rng, 2.0f);
    fillRows(*xi, rng, 2.0f);
    int slots[kPartitions];
    for (int p = 0; p < kPartitions; ++p) slots[p] = (37 - p + kPartitions) % kPartitions;

    // The filter's sum over the partitions, every bin including the last.
    float yr[kBins], yi[kBins];
    kernels->filterSum(wr->v, wi->v, xr->v, xi->v, slots, yr, yi);
    for (int k = 0; k < kBins; ++k) {
      double r = 0.0, i = 0.0, size = 0.0;
      for (int p = 0; p < kPartitions; ++p) {
        const double a = wr->v[p][k], b = wi->v[p][k];
        const double c = xr->v[slots[p]][k], d = xi->v[slots[p]][k];
        r += a * c - b * d;
        i += a * d + b * c;
        size += std::hypot(a, b) * std::hypot(c, d);
      }
      ASSERT_NEAR(yr[k], r, 1e-6 * size) << k;
      ASSERT_NEAR(yi[k], i, 1e-6 * size) << k;
    }

    // The direction's power, added onto what d held.
    const auto ar = randomBins(rng, 0.5f), ai = randomBins(rng, 0.5f);
    const auto u = randomBins(rng, 1.0f, true);
    const auto start = randomBins(rng, 1.0f, true);
    std::vector<float> d = start, kept = start;
    const float* x[2] = {xr->v[3], xi->v[3]};
    const float* prev[2] = {xr->v[2], xi->v[2]};
    std::vector<float> zr(kBins), zi(kBins);
    kernels->directionPower(ar.data(), ai.data(), x[0], x[1], prev[0], prev[1], 0.8f, u.data(),
                            d.data(), zr.data(), zi.data());
    kernels->keptDirectionPower(zr.data(), zi.data(), 0.8f, u.data(), kept.data());
    for (int k = 0; k < kBins; ++k) {
      const double wantR = x[0][k] - (double{ar[k]} * prev[0][k] - double{ai[k]} * prev[1][k]);
      const double wantI = x[1][k] - (double{ar[k]} * prev[1][k] + double{ai[k]} * prev[0][k]);
      const double size = std::fabs(x[0][k]) + std::fabs(x[1][k]) + 1e-3;
      ASSERT_NEAR(zr[k], wantR, 1e-5 * size) << k;
      ASSERT_NEAR(zi[k], wantI, 1e-5 * size) << k;
      const double want = start[k] + 0.8 * u[k] * (wantR * wantR + wantI * wantI);
      ASSERT_NEAR(d[k], want, 1e-5 * want) << k;
      // The kept direction gives the very same sum.
      ASSERT_EQ(kept[k], d[k]) << k;
    }

    // One lag's smoothed cross-spectrum and its weighted power.
    std::vector<float> cr(wr->v[9], wr->v[9] + kBins), ci(wi->v[9], wi->v[9] + kBins);
    std::vector<float> group = start;
    kernels->crossSpectrum(0.9f, 0.1f, 0.5f, ar.data(), ai.data(), x[0], x[1], cr.data(), ci.data(),
                           group.data());
    for (int k = 0; k < kBins; ++k) {
      const double re =
          0.9 * wr->v[9][k] + 0.1 * (double{ar[k]} * x[0][k] + double{ai[k]} * x[1][k]);
      const double im =
          0.9 * wi->v[9][k] + 0.1 * (double{ai[k]} * x[0][k] - double{ar[k]} * x[1][k]);
      const double size = std::fabs(wr->v[9][k]) + std::fabs(wi->v[9][k]) +
                          0.1 * std::hypot(ar[k], ai[k]) * std::hypot(x[0][k], x[1][k]);
      ASSERT_NEAR(cr[k], re, 1e-6 * size) << k;
      ASSERT_NEAR(ci[k], im, 1e-6 * size) << k;
      const double want = start[k] + 0.5 * (re * re + im * im);
      ASSERT_NEAR(group[k], want, 1e-5 * want) << k;
    }

    // One partition's step, its uncertainty and the weights' power it returns.
    const auto gr = randomBins(rng, 0.1f), gi = randomBins(rng, 0.1f);
    const auto h = randomBins(rng, 0.01f, true);
    std::vector<float> w0(wr->v[7], wr->v[7] + kBins), w1(wi->v[7], wi->v[7] + kBins);
    std::vector<float> stepped0 = w0, stepped1 = w1, uNew = u;
    const float power =
        kernels->updatePartition(1.3f, gr.data(), gi.data(), h.data(), zr.data(), zi.data(), 1e-4f,
                                 1e-6f, stepped0.data(), stepped1.data(), uNew.data());
    double powerWant = 0.0;
    for (int k = 0; k < kBins; ++k) {
      const double zr = x[0][k] - (double{ar[k]} * prev[0][k] - double{ai[k]} * prev[1][k]);
      const double zi = x[1][k] - (double{ar[k]} * prev[1][k] + double{ai[k]} * prev[0][k]);
      const double su = 1.3 * u[k];
      const double re = w0[k] + su * (gr[k] * zr + gi[k] * zi);
      const double im = w1[k] + su * (gi[k] * zr - gr[k] * zi);
      const double w2 = re * re + im * im;
      const double uWant = u[k] - h[k] * su * u[k] * (zr * zr + zi * zi) + 1e-4 * w2 + 1e-6;
      ASSERT_NEAR(stepped0[k], re, 1e-5 * (std::fabs(re) + 1e-3)) << k;
      ASSERT_NEAR(stepped1[k], im, 1e-5 * (std::fabs(im) + 1e-3)) << k;
      ASSERT_NEAR(uNew[k], uWant, 1e-5 * std::fabs(uWant)) << k;
      powerWant += w2;
    }
    EXPECT_NEAR(power, powerWant, 1e-5 * powerWant);
  }
}

// Echo of a speech-like far end through a 150 ms room, with a near talker in the middle second,
// then a room change: learning, holding, reverting and suppressing all run.
TEST(AecKernels, CancellerGivesTheSameSamplesOnEveryWidth) {
  using namespace test::aec;
  constexpr size_t kLength = kRate * 4;
  const auto far = speechLikeFarEnd(kLength, 0.1f, 21);
  auto near = convolve(far, roomOf(kRooms[1]));
  const auto talker = speechLikeFarEnd(kLength, 0.05f, 22);
  const auto changed = convolve(far, roomOf(kRooms[0], 9));
  const auto noise = whiteFarEnd(kLength, 3e-4f, 23);
  for (size_t i = 0; i < kLength; ++i) {
    if (i >= kRate && i < 2 * kRate) near[i] += talker[i];
    if (i >= 3 * kRate) near[i] = changed[i];
    near[i] += noise[i];
  }

  auto reference = std::make_unique<EchoCanceller>();
  reference->kernels = &aecsimd::sseKernels();
  std::vector<float> want = near;
  for (size_t b = 0; b + EchoCanceller::kBlock <= kLength; b += EchoCanceller::kBlock) {
    reference->process(want.data() + b, far.data() + b, 0.5f);
  }
  // The run removes echo: the comparison below is between cancellers that work.
  EXPECT_GT(erleDb(near, want, 2 * kRate + kRate / 2, 3 * kRate), 20.0);

  for (const auto& [name, kernels] : kernelSets()) {
    SCOPED_TRACE(name);
    auto canceller = std::make_unique<EchoCanceller>();
    canceller->kernels = kernels;
    std::vector<float> out = near;
    for (size_t b = 0; b + EchoCanceller::kBlock <= kLength; b += EchoCanceller::kBlock) {
      canceller->process(out.data() + b, far.data() + b, 0.5f);
    }
    EXPECT_EQ(std::memcmp(out.data(), want.data(), sizeof(float) * kLength), 0);
    EXPECT_EQ(std::memcmp(canceller->filterRe, reference->filterRe, sizeof(reference->filterRe)),
              0);
    EXPECT_EQ(canceller->reverts + canceller->divergences,
              reference->reverts + reference->divergences);
  }
}

// A right channel that borrows the left's far-end history and update directions gives the same
// samples as one on its own, whether the left learns in the same blocks or holds for a talker
// only it hears.
TEST(AecKernels, BorrowingChannelGivesTheSameSamplesAsOneAlone) {
  using namespace test::aec;
  constexpr size_t kLength = kRate * 7;
  const auto far = speechLikeFarEnd(kLength, 0.1f, 31);
  const auto talker = speechLikeFarEnd(kLength, 0.05f, 32);
  const auto noise = whiteFarEnd(kLength, 3e-4f, 33);
  auto left = convolve(far, roomOf(kRooms[1]));
  auto right = convolve(far, roomOf(kRooms[0], 5));
  for (size_t i = 0; i < kLength; ++i) {
    if (i >= 5 * kRate + kRate / 2 && i < 6 * kRate + kRate / 2) left[i] += talker[i];
    left[i] += noise[i];
    right[i] += noise[kLength - 1 - i];
  }
  auto alone = std::make_unique<EchoCanceller>();
  auto lender = std::make_unique<EchoCanceller>();
  auto borrower = std::make_unique<EchoCanceller>();
  borrower->farSource = lender.get();
  std::vector<float> want = right, got = right, leftOut = left;
  int lentBlocks = 0, ownBlocks = 0;
  for (size_t b = 0; b + EchoCanceller::kBlock <= kLength; b += EchoCanceller::kBlock) {
    alone->process(want.data() + b, far.data() + b, 0.5f);
    lender->process(leftOut.data() + b, far.data() + b, 0.5f);
    const bool lent = lender->directionsFresh;
    borrower->process(got.data() + b, far.data() + b, 0.5f);
    lentBlocks += lent ? 1 : 0;
    ownBlocks += lent ? 0 : 1;
  }
  // Both kinds of block happened, and the right channel removed echo.
  EXPECT_GT(lentBlocks, 100);
  EXPECT_GT(ownBlocks, 20);
  EXPECT_GT(erleDb(right, want, 4 * kRate, 5 * kRate), 15.0);
  EXPECT_EQ(std::memcmp(got.data(), want.data(), sizeof(float) * kLength), 0);
  EXPECT_EQ(std::memcmp(borrower->filterRe, alone->filterRe, sizeof(alone->filterRe)), 0);
}

} // namespace
} // namespace velto
