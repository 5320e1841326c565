// The block-vector operations on small known inputs.
#include "platform/dsp/dsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace platform::dsp {
namespace {

// Checks each operation on four elements against values worked by hand. Only some slots are read
// back after each call, since every call overwrites out.
TEST(DspVector, ElementWiseOperations) {
  const float a[4] = {-2.0f, 0.5f, 3.0f, -0.25f};
  const float b[4] = {1.0f, -4.0f, 3.0f, 0.0f};
  float out[4];
  abs(a, out, 4);
  EXPECT_EQ(out[0], 2.0f);
  EXPECT_EQ(out[3], 0.25f);
  // max takes the larger of each pair: max(-2, 1) = 1, max(0.5, -4) = 0.5, max(-0.25, 0) = 0.
  max(a, b, out, 4);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 0.5f);
  EXPECT_EQ(out[2], 3.0f);
  EXPECT_EQ(out[3], 0.0f);
  // mul and add pair elements by index: 0.5 * -4 = -2 and 0.5 + -4 = -3.5.
  mul(a, b, out, 4);
  EXPECT_EQ(out[1], -2.0f);
  add(a, b, out, 4);
  EXPECT_EQ(out[1], -3.5f);
  scale(a, 2.0f, out, 4);
  EXPECT_EQ(out[2], 6.0f);
  // scaleAdd forms a * 2 + b, so -2 * 2 + 1 = -3; addScalar then gives -0.25 + 1 = 0.75.
  scaleAdd(a, 2.0f, b, out, 4);
  EXPECT_EQ(out[0], -3.0f);
  addScalar(a, 1.0f, out, 4);
  EXPECT_EQ(out[3], 0.75f);
  fill(out, 7.0f, 4);
  EXPECT_EQ(out[2], 7.0f);
  clear(out, 4);
  EXPECT_EQ(out[2], 0.0f);
  // Output may alias the input.
  float c[4] = {1, 2, 3, 4};
  scale(c, -1.0f, c, 4);
  EXPECT_EQ(c[3], -4.0f);
}

TEST(DspVector, DecibelsAndExponentials) {
  const float amplitude[4] = {1.0f, 0.1f, 0.001f, 2.0f};
  float db[4];
  // With the last argument true the result is 20 log10(x / reference): 0.1 gives -20, 0.001 gives
  // -60 and 2 gives about 6.0206.
  toDb(amplitude, 1.0f, db, 4, true);
  EXPECT_NEAR(db[0], 0.0f, 1e-6);
  EXPECT_NEAR(db[1], -20.0f, 1e-5);
  EXPECT_NEAR(db[2], -60.0f, 1e-4);
  EXPECT_NEAR(db[3], 6.0206f, 1e-4);
  // False switches to the power form, 10 log10, so 0.1 gives -10.
  toDb(amplitude, 1.0f, db, 4, false);
  EXPECT_NEAR(db[1], -10.0f, 1e-5);
  // A reference of 0.5 doubles every ratio, so an amplitude of 1 reads as about +6.02 dB.
  toDb(amplitude, 0.5f, db, 4, true);
  EXPECT_NEAR(db[0], 6.0206f, 1e-4);
  // exp(dB * ln(10)/20) turns a dB curve into linear factors.
  const float curve[3] = {0.0f, -20.0f * 0.115129255f, 6.0206f * 0.115129255f};
  float gains[3];
  exp(curve, gains, 3);
  EXPECT_NEAR(gains[0], 1.0f, 1e-7);
  EXPECT_NEAR(gains[1], 0.1f, 1e-6);
  EXPECT_NEAR(gains[2], 2.0f, 1e-5);
}

struct Sweep {
  const char* name;
  std::vector<float> values;
};

// Returns n values spaced evenly in the logarithm from `from` to `to`, both ends included, worked
// in double. n must be at least 2, since the step divides by n - 1. For 1e-10 to 1e4 in 4001
// points, 14 decades span 4000 steps, about 286 points a decade.
std::vector<float> logSpaced(float from, float to, size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = float(std::exp(std::log(double(from)) + (std::log(double(to)) - std::log(double(from))) *
                                                       double(i) / double(n - 1)));
  }
  return v;
}

std::vector<float> linSpaced(float from, float to, size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = float(from + (to - from) * double(i) / double(n - 1));
  return v;
}

// True when a and b are the same float, NaN included.
bool sameFloat(float a, float b) {
  // NaN compares unequal to itself, so it is matched first; +0 and -0 count as the same here,
  // unlike with bitsOf.
  return (std::isnan(a) && std::isnan(b)) || a == b;
}

// Exponentials and decibels four at a time stay within a few units in the last place of the
// library over the whole range the dynamics use and beyond; a value the fast path cannot take
// (zero, negative, denormal, infinite, NaN, out of range) gives exactly the library's answer,
// also amid ordinary values and in a length that is no multiple of four, and in place.
TEST(DspVector, FastExponentialsAndDecibelsFollowTheLibrary) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float tiny = std::numeric_limits<float>::denorm_min();
  // The log sweep covers 14 decades of level, and the linear one covers the region around 0 dB.
  // The edges list mixes values the fast path refuses among ordinary ones, and its 13 entries
  // leave one past a group of four.
  const std::vector<Sweep> levels = {
      {"levels", logSpaced(1e-10f, 1e4f, 4001)},
      {"near one", linSpaced(0.5f, 2.0f, 1001)},
      {"edges", {1.0f, 0.0f, 0.5f, 0.25f, -1.0f, 3.0f, tiny, 1e-3f, inf, nan, 2.0f, 7.0f, 1e-38f}},
  };
  for (const Sweep& sweep : levels) {
    // Each sweep runs against a reference of 1 and of 0.5, so the division by the reference is
    // exercised too.
    for (const float reference : {1.0f, 0.5f}) {
      std::vector<float> db(sweep.values.size());
      toDb(sweep.values.data(), reference, db.data(), uint32_t(db.size()), true);
      std::vector<float> inPlace = sweep.values;
      // The power form is written over its own input, so the in-place path is checked with the
      // other form.
      toDb(inPlace.data(), reference, inPlace.data(), uint32_t(inPlace.size()), false);
      for (size_t i = 0; i < db.size(); ++i) {
        // The expected value divides in float exactly as the call is defined to, then takes the
        // library's log10.
        const float x = sweep.values[i] / reference;
        const float want = 20.0f * std::log10(x), wantPower = 10.0f * std::log10(x);
        // These values must go to the library: !(x >= FLT_MIN) holds for zero, negatives,
        // denormals and NaN, since any comparison with NaN is false. Even 1e-38 lands here, being
        // below the smallest normal float of about 1.18e-38, and denorm_min / 0.5 stays denormal.
        if (!(x >= std::numeric_limits<float>::min()) || std::isinf(x)) {
          EXPECT_TRUE(sameFloat(db[i], want)) << sweep.name << " " << sweep.values[i];
          EXPECT_TRUE(sameFloat(inPlace[i], wantPower)) << sweep.name << " " << sweep.values[i];
        } else {
          // The bound adds an absolute and a relative part. At 1e-10 the level is -200 dB, so the
          // bound is 2e-6 + 4e-7 * 200 = 8.2e-5.
          EXPECT_NEAR(db[i], want, 2e-6 + 4e-7 * std::fabs(want)) << sweep.name << " " << x;
          EXPECT_NEAR(inPlace[i], wantPower, 1e-6 + 4e-7 * std::fabs(wantPower))
              << sweep.name << " " << x;
        }
      }
    }
  }
  const std::vector<Sweep> exponents = {
      {"gains", linSpaced(-20.0f, 5.0f, 4001)},
      {"wide", linSpaced(-87.0f, 88.0f, 3001)},
      {"edges", {0.0f, -0.0f, 1.0f, -100.0f, 89.0f, -1.0f, inf, -inf, nan, 0.5f, -88.5f}},
  };
  for (const Sweep& sweep : exponents) {
    std::vector<float> out = sweep.values;
    exp(out.data(), out.data(), uint32_t(out.size()));
    for (size_t i = 0; i < out.size(); ++i) {
      const float x = sweep.values[i], want = std::exp(x);
      // Outside -87..88 the output must equal std::exp exactly. That covers -88.5, 89, -100, both
      // infinities and NaN, which fails both comparisons.
      if (!(x >= -87.0f && x <= 88.0f)) {
        EXPECT_TRUE(sameFloat(out[i], want)) << sweep.name << " " << x;
      } else {
        // Inside, only a relative bound applies, 4e-7 times the result, so at x = 1 the allowed
        // error is about 1.1e-6.
        EXPECT_NEAR(out[i], want, 4e-7 * want) << sweep.name << " " << x;
      }
    }
  }
}

// The bits of a float, so that NaNs and signed zeros compare too.
uint32_t bitsOf(float v) {
  // memcpy reads the representation without reading the float through a pointer of another type.
  // As bits, -0 and +0 differ in their sign bit and a NaN equals itself.
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Pairs an operation, wrapped to take two inputs and an output whatever it uses, with its
// reference value for one element.
struct ElementWise {
  const char* name;
  std::function<void(const float*, const float*, float*, uint32_t)> run;
  std::function<float(float, float)> one; // the element's value by the definition
};

// Every element-wise operation gives, element by element and bit for bit, what its definition
// gives, over lengths that leave every remainder of a group of four, out of place and in place,
// with NaNs, infinities, signed zeros and ties among ordinary values.
TEST(DspVector, ElementWiseOperationsMatchTheirDefinitionAtEveryLength) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Thirteen pairs with NaN, infinities, a tiny pair of opposite signs and ties. For max the tie
  // order shows bit for bit: at index 2, -0 > 0 is false so b's +0 wins, and at index 8 b's -0
  // wins.
  const std::vector<float> a = {-2.0f,  0.5f, -0.0f, 3.0f, nan,  inf,  1e-30f,
                                -7.25f, 0.0f, 2.0f,  -inf, 5.5f, -1.0f};
  const std::vector<float> b = {1.0f,   -4.0f, 0.0f, 3.0f, 2.0f, nan,   -1e-30f,
                                -7.25f, -0.0f, 2.0f, 8.0f, -inf, 0.125f};
  const std::vector<ElementWise> ops = {
      {"abs", [](const float* x, const float*, float* o, uint32_t n) { abs(x, o, n); },
       [](float x, float) { return std::fabs(x); }},
      {"max", [](const float* x, const float* y, float* o, uint32_t n) { max(x, y, o, n); },
       [](float x, float y) { return x > y ? x : y; }},
      {"add", [](const float* x, const float* y, float* o, uint32_t n) { add(x, y, o, n); },
       [](float x, float y) { return x + y; }},
      {"mul", [](const float* x, const float* y, float* o, uint32_t n) { mul(x, y, o, n); },
       [](float x, float y) { return x * y; }},
      {"scale", [](const float* x, const float*, float* o, uint32_t n) { scale(x, -1.5f, o, n); },
       [](float x, float) { return x * -1.5f; }},
      {"scaleAdd",
       [](const float* x, const float* y, float* o, uint32_t n) { scaleAdd(x, 0.3f, y, o, n); },
       [](float x, float y) { return x * 0.3f + y; }},
      {"addScalar",
       [](const float* x, const float*, float* o, uint32_t n) { addScalar(x, 0.7f, o, n); },
       [](float x, float) { return x + 0.7f; }},
      {"fill", [](const float*, const float*, float* o, uint32_t n) { fill(o, -3.0f, n); },
       [](float, float) { return -3.0f; }},
      {"clear", [](const float*, const float*, float* o, uint32_t n) { clear(o, n); },
       [](float, float) { return 0.0f; }},
  };
  for (const ElementWise& op : ops) {
    // n runs from 0 to 13, so every remainder of four occurs and an empty call is covered.
    for (uint32_t n = 0; n <= a.size(); ++n) {
      // out has one slot past the longest n, set to 99 as a sentinel. inPlace starts as a copy of
      // a so it can be both input and output.
      std::vector<float> out(a.size() + 1, 99.0f), inPlace = a;
      op.run(a.data(), b.data(), out.data(), n);
      op.run(inPlace.data(), b.data(), inPlace.data(), n);
      for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(bitsOf(out[i]), bitsOf(op.one(a[i], b[i])))
            << op.name << " n " << n << " i " << i;
        EXPECT_EQ(bitsOf(inPlace[i]), bitsOf(op.one(a[i], b[i]))) << op.name << " in place";
      }
      EXPECT_EQ(out[n], 99.0f) << op.name << " wrote past " << n;
    }
  }
  // The complex forms, against their definitions likewise.
  for (uint32_t n = 0; n <= a.size(); ++n) {
    std::vector<float> re = a, im = b, power(a.size() + 1, 99.0f);
    squaredMagnitudes({re.data(), im.data()}, power.data(), n);
    for (bool conjugate : {false, true}) {
      std::vector<float> outRe(a.size()), outIm(a.size());
      // The second operand swaps the parts, b + ia against a + ib, so one pair of arrays drives
      // every product term.
      complexMultiply({re.data(), im.data()}, {im.data(), re.data()}, {outRe.data(), outIm.data()},
                      n, conjugate);
      for (uint32_t i = 0; i < n; ++i) {
        // ai is the first operand's imaginary part after the optional conjugation. For element 0,
        // a = -2 and b = 1: without conjugation the real part is -2*1 - 1*(-2) = 0 and the
        // imaginary part 4 + 1 = 5.
        const float ai = (conjugate ? -1.0f : 1.0f) * b[i];
        EXPECT_EQ(bitsOf(outRe[i]), bitsOf(a[i] * b[i] - ai * a[i])) << n << " " << i;
        EXPECT_EQ(bitsOf(outIm[i]), bitsOf(a[i] * a[i] + ai * b[i])) << n << " " << i;
      }
    }
    for (uint32_t i = 0; i < n; ++i) {
      // Each power is re² + im², so element 0 gives 4 + 1 = 5.
      EXPECT_EQ(bitsOf(power[i]), bitsOf(a[i] * a[i] + b[i] * b[i])) << n << " " << i;
    }
    EXPECT_EQ(power[n], 99.0f);
  }
}

TEST(DspVector, Reductions) {
  const float a[5] = {3.0f, -7.0f, 2.0f, 0.5f, -1.0f};
  const float b[5] = {1.0f, 1.0f, 2.0f, 2.0f, 0.0f};
  // Worked by hand: the sum is 3 - 7 + 2 + 0.5 - 1 = -2.5, the squares 9 + 49 + 4 + 0.25 + 1 =
  // 63.25 and the dot 3 - 7 + 4 + 1 + 0 = 1. maxMagnitude takes absolute values, so -7 gives 7.
  EXPECT_EQ(maxValue(a, 5), 3.0f);
  EXPECT_EQ(minValue(a, 5), -7.0f);
  EXPECT_EQ(maxMagnitude(a, 5), 7.0f);
  EXPECT_EQ(sum(a, 5), -2.5f);
  EXPECT_EQ(sumOfSquares(a, 5), 63.25f);
  EXPECT_EQ(dot(a, b, 5), 1.0f);
  // On zero length each reduction returns its identity: -infinity for the maximum, +infinity for
  // the minimum and 0 for the largest magnitude.
  EXPECT_EQ(maxValue(a, 0), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(minValue(a, 0), std::numeric_limits<float>::infinity());
  EXPECT_EQ(maxMagnitude(a, 0), 0.0f);
}

TEST(DspVector, SplitComplexProductsAndMagnitudes) {
  float ar[2] = {1.0f, 0.0f}, ai[2] = {2.0f, 1.0f};
  float br[2] = {3.0f, 2.0f}, bi[2] = {-1.0f, 5.0f};
  float outR[2], outI[2], mags[2];
  complexMultiply({ar, ai}, {br, bi}, {outR, outI}, 2, false);
  EXPECT_EQ(outR[0], 5.0f); // (1 + 2i)(3 - i) = 5 + 5i
  EXPECT_EQ(outI[0], 5.0f);
  EXPECT_EQ(outR[1], -5.0f); // i (2 + 5i) = -5 + 2i
  EXPECT_EQ(outI[1], 2.0f);
  complexMultiply({ar, ai}, {br, bi}, {outR, outI}, 2, true);
  EXPECT_EQ(outR[0], 1.0f); // (1 - 2i)(3 - i) = 1 - 7i
  EXPECT_EQ(outI[0], -7.0f);
  // Squared magnitudes: 1 + 4 = 5 and 0 + 1 = 1.
  squaredMagnitudes({ar, ai}, mags, 2);
  EXPECT_EQ(mags[0], 5.0f);
  EXPECT_EQ(mags[1], 1.0f);
}

} // namespace
} // namespace platform::dsp
