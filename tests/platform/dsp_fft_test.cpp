// The vector-library FFTs against a double-precision DFT, with the scale conventions the effects
// rely on; the Hann window and the split-complex conversion.
#include "platform/dsp/dsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

namespace platform::dsp {
namespace {

using Cd = std::complex<double>;

std::vector<Cd> dft(const std::vector<Cd>& x, bool inverse) {
  const size_t n = x.size();
  std::vector<Cd> out(n);
  const double sign = inverse ? 1.0 : -1.0;
  for (size_t k = 0; k < n; ++k) {
    Cd acc = 0.0;
    for (size_t i = 0; i < n; ++i) {
      const double angle = sign * 2.0 * std::numbers::pi * double((k * i) % n) / double(n);
      acc += x[i] * Cd(std::cos(angle), std::sin(angle));
    }
    out[k] = acc;
  }
  return out;
}

std::vector<float> uniform(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> out(n);
  for (auto& v : out) v = u(rng);
  return out;
}

// Float rounding of a radix-2 transform of n unit-range values.
double tolerance(size_t n) {
  return 3e-7 * std::sqrt(double(n)) * std::log2(double(n)) * 4;
}

class DspComplexFft : public testing::TestWithParam<int> {};

TEST_P(DspComplexFft, MatchesTheUnscaledDftBothWays) {
  const int log2n = GetParam();
  const size_t n = size_t{1} << log2n;
  const FftSetup setup(12);
  for (bool inverse : {false, true}) {
    auto re = uniform(n, 1 + log2n);
    auto im = uniform(n, 100 + log2n);
    std::vector<Cd> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = Cd(re[i], im[i]);
    const auto want = dft(x, inverse);
    ASSERT_TRUE(setup.complexInPlace({re.data(), im.data()}, log2n,
                                     inverse ? FftDirection::inverse : FftDirection::forward));
    double worst = 0.0;
    for (size_t k = 0; k < n; ++k) worst = std::max(worst, std::abs(Cd(re[k], im[k]) - want[k]));
    EXPECT_LT(worst, tolerance(n)) << "inverse " << inverse;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, DspComplexFft, testing::Range(1, 13));

class DspRealFft : public testing::TestWithParam<int> {};

TEST_P(DspRealFft, ForwardIsTwiceTheDftPackedWithNyquistInImag0) {
  const int log2n = GetParam();
  const size_t n = size_t{1} << log2n;
  const FftSetup setup(11);
  const auto signal = uniform(n, 7 + log2n);
  std::vector<Cd> x(signal.begin(), signal.end());
  const auto want = dft(x, false);
  std::vector<float> re(n / 2), im(n / 2);
  ctoz(signal.data(), {re.data(), im.data()}, static_cast<uint32_t>(n / 2));
  ASSERT_TRUE(setup.realInPlace({re.data(), im.data()}, log2n, FftDirection::forward));
  const double tol = 2.0 * tolerance(n);
  EXPECT_NEAR(re[0], 2.0 * want[0].real(), tol);
  EXPECT_NEAR(im[0], 2.0 * want[n / 2].real(), tol);
  for (size_t k = 1; k < n / 2; ++k) {
    EXPECT_NEAR(re[k], 2.0 * want[k].real(), tol) << k;
    EXPECT_NEAR(im[k], 2.0 * want[k].imag(), tol) << k;
  }
}

TEST_P(DspRealFft, InverseOfThePackedSpectrumGives2NTimesTheSignal) {
  const int log2n = GetParam();
  const size_t n = size_t{1} << log2n;
  const FftSetup setup(11);
  const auto signal = uniform(n, 70 + log2n);
  std::vector<float> re(n / 2), im(n / 2), back(n);
  ctoz(signal.data(), {re.data(), im.data()}, static_cast<uint32_t>(n / 2));
  ASSERT_TRUE(setup.realInPlace({re.data(), im.data()}, log2n, FftDirection::forward));
  ASSERT_TRUE(setup.realInPlace({re.data(), im.data()}, log2n, FftDirection::inverse));
  ztoc({re.data(), im.data()}, back.data(), static_cast<uint32_t>(n / 2));
  for (size_t i = 0; i < n; ++i) EXPECT_NEAR(back[i] / (2.0 * double(n)), signal[i], 2e-6) << i;
}

// The sizes the effects and the beat analysis use, and the smallest ones.
INSTANTIATE_TEST_SUITE_P(Sizes, DspRealFft, testing::Values(1, 2, 3, 8, 10, 11));

// Both directions of the real transform at every size up to 4096 points, from a set-up of the
// same size and from one sized for larger transforms, against the double-precision DFT; the error
// bounds are float rounding relative to each side's scale: RMS * sqrt(N) for the spectrum, RMS
// for the signal.
TEST(DspFft, RealTransformMatchesTheDftBothWaysAtEverySize) {
  struct Case {
    int maxLog2n;
    int log2n;
  };
  std::vector<Case> cases;
  for (int log2n = 1; log2n <= 12; ++log2n) {
    cases.push_back({log2n, log2n});
    cases.push_back({12, log2n});
  }
  for (const Case& c : cases) {
    const size_t n = size_t{1} << c.log2n;
    const FftSetup setup(c.maxLog2n);
    const auto signal = uniform(n, 300 + c.log2n);
    const auto spectrum = dft(std::vector<Cd>(signal.begin(), signal.end()), false);
    double rms = 0.0;
    for (float v : signal) rms += double(v) * v;
    rms = std::sqrt(rms / double(n));

    std::vector<float> re(n / 2), im(n / 2);
    ctoz(signal.data(), {re.data(), im.data()}, static_cast<uint32_t>(n / 2));
    ASSERT_TRUE(setup.realInPlace({re.data(), im.data()}, c.log2n, FftDirection::forward));
    double worst = std::max(std::abs(re[0] / 2.0 - spectrum[0].real()),
                            std::abs(im[0] / 2.0 - spectrum[n / 2].real()));
    for (size_t k = 1; k < n / 2; ++k)
      worst = std::max(worst, std::abs(Cd(re[k], im[k]) / 2.0 - spectrum[k]));
    EXPECT_LT(worst, 1e-5 * rms * std::sqrt(double(n)))
        << "forward, 2^" << c.log2n << " of 2^" << c.maxLog2n;

    // The inverse from the exact packed spectrum: 2N times the signal.
    re[0] = float(2.0 * spectrum[0].real());
    im[0] = float(2.0 * spectrum[n / 2].real());
    for (size_t k = 1; k < n / 2; ++k) {
      re[k] = float(2.0 * spectrum[k].real());
      im[k] = float(2.0 * spectrum[k].imag());
    }
    ASSERT_TRUE(setup.realInPlace({re.data(), im.data()}, c.log2n, FftDirection::inverse));
    std::vector<float> back(n);
    ztoc({re.data(), im.data()}, back.data(), static_cast<uint32_t>(n / 2));
    worst = 0.0;
    for (size_t i = 0; i < n; ++i)
      worst = std::max(worst, std::abs(back[i] / (2.0 * double(n)) - signal[i]));
    EXPECT_LT(worst, 1e-5 * rms) << "inverse, 2^" << c.log2n << " of 2^" << c.maxLog2n;
  }
}

TEST(DspFft, RealSineReadsTwiceHalfNTimesAmplitudeInItsBin) {
  // 2048 points, a bin-centred sine of amplitude A: |packed bin| = 2 * N/2 * A = N * A.
  const FftSetup setup(11);
  const size_t n = 2048;
  const int bin = 85;
  std::vector<float> signal(n);
  for (size_t i = 0; i < n; ++i)
    signal[i] = static_cast<float>(0.25 * std::cos(2.0 * std::numbers::pi * bin * double(i) / n));
  std::vector<float> re(n / 2), im(n / 2), power(n / 2);
  ctoz(signal.data(), {re.data(), im.data()}, n / 2);
  setup.realInPlace({re.data(), im.data()}, 11, FftDirection::forward);
  squaredMagnitudes({re.data(), im.data()}, power.data(), n / 2);
  EXPECT_NEAR(std::sqrt(power[bin]), 0.25 * n, 0.01);
  for (size_t k = 1; k < n / 2; ++k) {
    if (static_cast<int>(k) != bin) {
      EXPECT_LT(std::sqrt(power[k]), 0.01) << k;
    }
  }
}

TEST(DspFft, RefusesSizesBeyondTheSetUp) {
  const FftSetup setup(8);
  std::vector<float> re(512, 1.0f), im(512, 0.0f);
  EXPECT_FALSE(setup.complexInPlace({re.data(), im.data()}, 9, FftDirection::forward));
  EXPECT_FALSE(setup.realInPlace({re.data(), im.data()}, 9, FftDirection::forward));
  EXPECT_FALSE(setup.complexInPlace({re.data(), im.data()}, 0, FftDirection::forward));
  EXPECT_EQ(re[0], 1.0f);
  EXPECT_EQ(re[511], 1.0f);
  EXPECT_TRUE(setup.complexInPlace({re.data(), im.data()}, 8, FftDirection::forward));
}

TEST(DspFft, SplitConversionRoundTrips) {
  // Counts below, at and between multiples of four: the vector steps and the scalar tail.
  for (uint32_t count : {1u, 3u, 4u, 7u, 8u, 13u}) {
    std::vector<float> interleaved(2 * count), re(count), im(count), back(2 * count);
    for (uint32_t i = 0; i < 2 * count; ++i) interleaved[i] = float(i + 1);
    ctoz(interleaved.data(), {re.data(), im.data()}, count);
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(re[i], float(2 * i + 1)) << count << " " << i;
      EXPECT_EQ(im[i], float(2 * i + 2)) << count << " " << i;
    }
    ztoc({re.data(), im.data()}, back.data(), count);
    EXPECT_EQ(back, interleaved) << count;
  }
}

// The eight-wide stages give the very same numbers as the four-wide ones, at every size that has
// them and at the small ones around, both ways.
TEST(DspFft, WideStagesGiveTheSameBitsAsNarrowOnes) {
  FftKernel wide(12), narrow(12);
  narrow.setWideStages(false);
  ASSERT_FALSE(narrow.wideStages());
  if (!wide.wideStages()) GTEST_SKIP() << "no AVX2 on this processor";
  for (int log2n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12}) {
    for (bool inverse : {false, true}) {
      SCOPED_TRACE(testing::Message() << "log2n " << log2n << (inverse ? " inverse" : ""));
      const size_t n = size_t{1} << log2n;
      auto re = uniform(n, 40 + log2n), im = uniform(n, 80 + log2n);
      double sumRe = 0.0, sumIm = 0.0;
      for (size_t i = 0; i < n; ++i) {
        sumRe += re[i];
        sumIm += im[i];
      }
      auto re2 = re, im2 = im;
      wide.transform(re.data(), im.data(), log2n, inverse);
      narrow.transform(re2.data(), im2.data(), log2n, inverse);
      EXPECT_EQ(std::memcmp(re.data(), re2.data(), n * sizeof(float)), 0);
      EXPECT_EQ(std::memcmp(im.data(), im2.data(), n * sizeof(float)), 0);
      // And it is a transform: bin 0 (first in either order) is the plain sum.
      EXPECT_NEAR(re[0], sumRe, tolerance(n));
      EXPECT_NEAR(im[0], sumIm, tolerance(n));
    }
  }
}

TEST(DspWindow, HannKindsArePeriodicWithTheirScales) {
  for (uint32_t n : {16u, 1024u, 2048u}) {
    std::vector<float> denorm(n), norm(n);
    hannWindow(denorm.data(), n, HannKind::denormalised);
    hannWindow(norm.data(), n, HannKind::normalised);
    EXPECT_EQ(denorm[0], 0.0f);
    EXPECT_FLOAT_EQ(denorm[n / 2], 1.0f);
    EXPECT_FLOAT_EQ(norm[n / 2], 1.633f);
    EXPECT_FLOAT_EQ(denorm[n / 4], 0.5f);
    for (uint32_t i = 1; i < n; ++i) {
      const double c = std::cos(2.0 * std::numbers::pi * i / n);
      EXPECT_NEAR(denorm[i], 0.5 * (1.0 - c), 1e-7) << i;
      EXPECT_NEAR(norm[i], 0.8165 * (1.0 - c), 1e-6) << i;
      EXPECT_FLOAT_EQ(denorm[i], denorm[n - i]) << i; // periodic: symmetric about n/2
    }
  }
}

} // namespace
} // namespace platform::dsp
