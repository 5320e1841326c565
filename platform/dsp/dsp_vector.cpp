// Block-vector operations of the vector-library stand-in; none allocates or blocks. Element-wise
// operations run four at a time on SSE2 (the optimiser leaves such loops scalar, since the
// output may alias an input), each lane doing what the scalar loop does. Sums keep the scalar
// order, so their rounding stays as it was. Exponentials and logarithms run four at a time
// with the classic minimax polynomials (within a few units in the last place); a group of four
// with a value outside the polynomials' range goes to the library, so zeros, negatives,
// infinities and NaNs come out as the library gives them.
#include "platform/dsp/dsp.h"

#include <emmintrin.h>

#include <cmath>
#include <limits>

namespace platform::dsp {

namespace {

// All four lanes within [low, high]; false for a NaN.
bool allWithin(__m128 x, float low, float high) {
  const __m128 inside =
      _mm_and_ps(_mm_cmpge_ps(x, _mm_set1_ps(low)), _mm_cmple_ps(x, _mm_set1_ps(high)));
  return _mm_movemask_ps(inside) == 0xf;
}

// e^x for x within kExpLow .. kExpHigh, where 2^n stays a normal float.
constexpr float kExpLow = -87.0f;
constexpr float kExpHigh = 88.0f;

__m128 expLanes(__m128 x) {
  // n = round(x / ln 2); x - n ln 2 in two parts so the reduction stays exact.
  __m128 fx = _mm_add_ps(_mm_mul_ps(x, _mm_set1_ps(1.44269504088896341f)), _mm_set1_ps(0.5f));
  __m128 n = _mm_cvtepi32_ps(_mm_cvttps_epi32(fx));
  n = _mm_sub_ps(n, _mm_and_ps(_mm_cmpgt_ps(n, fx), _mm_set1_ps(1.0f))); // floor
  x = _mm_sub_ps(x, _mm_mul_ps(n, _mm_set1_ps(0.693359375f)));
  x = _mm_sub_ps(x, _mm_mul_ps(n, _mm_set1_ps(-2.12194440e-4f)));
  const __m128 z = _mm_mul_ps(x, x);
  __m128 y = _mm_set1_ps(1.9875691500e-4f);
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(1.3981999507e-3f));
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(8.3334519073e-3f));
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(4.1665795894e-2f));
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(1.6666665459e-1f));
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(5.0000001201e-1f));
  y = _mm_add_ps(_mm_add_ps(_mm_mul_ps(y, z), x), _mm_set1_ps(1.0f));
  const __m128i exponent =
      _mm_slli_epi32(_mm_add_epi32(_mm_cvttps_epi32(n), _mm_set1_epi32(127)), 23);
  return _mm_mul_ps(y, _mm_castsi128_ps(exponent));
}

// ln x for positive normal finite x.
__m128 logLanes(__m128 x) {
  __m128i bits = _mm_castps_si128(x);
  __m128 e = _mm_cvtepi32_ps(_mm_sub_epi32(_mm_srli_epi32(bits, 23), _mm_set1_epi32(126)));
  // The mantissa as a value in [0.5, 1).
  bits = _mm_or_si128(_mm_and_si128(bits, _mm_set1_epi32(0x007fffff)), _mm_set1_epi32(0x3f000000));
  x = _mm_castsi128_ps(bits);
  // Below sqrt(1/2) the mantissa doubles and the exponent drops by one: x - 1 stays small.
  const __m128 low = _mm_cmplt_ps(x, _mm_set1_ps(0.707106781186547524f));
  e = _mm_sub_ps(e, _mm_and_ps(low, _mm_set1_ps(1.0f)));
  x = _mm_add_ps(_mm_sub_ps(x, _mm_set1_ps(1.0f)), _mm_and_ps(low, x));
  const __m128 z = _mm_mul_ps(x, x);
  __m128 y = _mm_set1_ps(7.0376836292e-2f);
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(-1.1514610310e-1f));
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(1.1676998740e-1f));
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(-1.2420140846e-1f));
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(1.4249322787e-1f));
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(-1.6668057665e-1f));
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(2.0000714765e-1f));
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(-2.4999993993e-1f));
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(3.3333331174e-1f));
  y = _mm_mul_ps(_mm_mul_ps(y, x), z);
  y = _mm_add_ps(y, _mm_mul_ps(e, _mm_set1_ps(-2.12194440e-4f)));
  y = _mm_sub_ps(y, _mm_mul_ps(z, _mm_set1_ps(0.5f)));
  x = _mm_add_ps(x, y);
  return _mm_add_ps(x, _mm_mul_ps(e, _mm_set1_ps(0.693359375f)));
}

} // namespace

void clear(float* v, uint32_t n) {
  fill(v, 0.0f, n);
}

void fill(float* v, float value, uint32_t n) {
  const __m128 x = _mm_set1_ps(value);
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(v + i, x);
  for (; i < n; ++i) v[i] = value;
}

void abs(const float* a, float* out, uint32_t n) {
  const __m128 sign = _mm_set1_ps(-0.0f);
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, _mm_andnot_ps(sign, _mm_loadu_ps(a + i)));
  for (; i < n; ++i) out[i] = std::fabs(a[i]);
}

void max(const float* a, const float* b, float* out, uint32_t n) {
  uint32_t i = 0;
  // maxps gives its second operand unless the first is greater: a NaN or a tie gives b.
  for (; i + 4 <= n; i += 4) {
    _mm_storeu_ps(out + i, _mm_max_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
  }
  for (; i < n; ++i) out[i] = a[i] > b[i] ? a[i] : b[i];
}

void add(const float* a, const float* b, float* out, uint32_t n) {
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    _mm_storeu_ps(out + i, _mm_add_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
  }
  for (; i < n; ++i) out[i] = a[i] + b[i];
}

void mul(const float* a, const float* b, float* out, uint32_t n) {
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    _mm_storeu_ps(out + i, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
  }
  for (; i < n; ++i) out[i] = a[i] * b[i];
}

void scale(const float* a, float s, float* out, uint32_t n) {
  const __m128 x = _mm_set1_ps(s);
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, _mm_mul_ps(_mm_loadu_ps(a + i), x));
  for (; i < n; ++i) out[i] = a[i] * s;
}

void scaleAdd(const float* a, float s, const float* b, float* out, uint32_t n) {
  const __m128 x = _mm_set1_ps(s);
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    _mm_storeu_ps(out + i, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(a + i), x), _mm_loadu_ps(b + i)));
  }
  for (; i < n; ++i) out[i] = a[i] * s + b[i];
}

void addScalar(const float* a, float s, float* out, uint32_t n) {
  const __m128 x = _mm_set1_ps(s);
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, _mm_add_ps(_mm_loadu_ps(a + i), x));
  for (; i < n; ++i) out[i] = a[i] + s;
}

void toDb(const float* a, float reference, float* out, uint32_t n, bool amplitude) {
  const float factor = amplitude ? 20.0f : 10.0f;
  const __m128 lnToDb = _mm_set1_ps(factor * 0.434294481903251828f); // factor / ln 10
  const __m128 divisor = _mm_set1_ps(reference);
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 ratio = _mm_div_ps(_mm_loadu_ps(a + i), divisor);
    if (allWithin(ratio, std::numeric_limits<float>::min(), std::numeric_limits<float>::max())) {
      _mm_storeu_ps(out + i, _mm_mul_ps(logLanes(ratio), lnToDb));
    } else {
      for (uint32_t j = i; j < i + 4; ++j) out[j] = factor * std::log10(a[j] / reference);
    }
  }
  for (; i < n; ++i) out[i] = factor * std::log10(a[i] / reference);
}

void exp(const float* a, float* out, uint32_t n) {
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 x = _mm_loadu_ps(a + i);
    if (allWithin(x, kExpLow, kExpHigh)) {
      _mm_storeu_ps(out + i, expLanes(x));
    } else {
      for (uint32_t j = i; j < i + 4; ++j) out[j] = std::exp(a[j]);
    }
  }
  for (; i < n; ++i) out[i] = std::exp(a[i]);
}

float maxValue(const float* a, uint32_t n) {
  float m = -std::numeric_limits<float>::infinity();
  for (uint32_t i = 0; i < n; ++i) m = a[i] > m ? a[i] : m;
  return m;
}

float minValue(const float* a, uint32_t n) {
  float m = std::numeric_limits<float>::infinity();
  for (uint32_t i = 0; i < n; ++i) m = a[i] < m ? a[i] : m;
  return m;
}

float maxMagnitude(const float* a, uint32_t n) {
  float m = 0.0f;
  for (uint32_t i = 0; i < n; ++i) {
    const float v = std::fabs(a[i]);
    m = v > m ? v : m;
  }
  return m;
}

float sum(const float* a, uint32_t n) {
  float s = 0.0f;
  for (uint32_t i = 0; i < n; ++i) s += a[i];
  return s;
}

float sumOfSquares(const float* a, uint32_t n) {
  // Four running sums: one serial chain of additions would cost a full add latency per element.
  __m128 lanes = _mm_setzero_ps();
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 v = _mm_loadu_ps(a + i);
    lanes = _mm_add_ps(lanes, _mm_mul_ps(v, v));
  }
  alignas(16) float part[4];
  _mm_store_ps(part, lanes);
  float s = (part[0] + part[1]) + (part[2] + part[3]);
  for (; i < n; ++i) s += a[i] * a[i];
  return s;
}

float dot(const float* a, const float* b, uint32_t n) {
  float s = 0.0f;
  for (uint32_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

void squaredMagnitudes(SplitComplex a, float* out, uint32_t n) {
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 re = _mm_loadu_ps(a.realp + i), im = _mm_loadu_ps(a.imagp + i);
    _mm_storeu_ps(out + i, _mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im)));
  }
  for (; i < n; ++i) out[i] = a.realp[i] * a.realp[i] + a.imagp[i] * a.imagp[i];
}

void complexMultiply(SplitComplex a, SplitComplex b, SplitComplex out, uint32_t n,
                     bool conjugateA) {
  const float sign = conjugateA ? -1.0f : 1.0f;
  const __m128 signs = _mm_set1_ps(sign);
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 ar = _mm_loadu_ps(a.realp + i);
    const __m128 ai = _mm_mul_ps(signs, _mm_loadu_ps(a.imagp + i));
    const __m128 br = _mm_loadu_ps(b.realp + i), bi = _mm_loadu_ps(b.imagp + i);
    _mm_storeu_ps(out.realp + i, _mm_sub_ps(_mm_mul_ps(ar, br), _mm_mul_ps(ai, bi)));
    _mm_storeu_ps(out.imagp + i, _mm_add_ps(_mm_mul_ps(ar, bi), _mm_mul_ps(ai, br)));
  }
  for (; i < n; ++i) {
    const float ar = a.realp[i], ai = sign * a.imagp[i];
    const float br = b.realp[i], bi = b.imagp[i];
    out.realp[i] = ar * br - ai * bi;
    out.imagp[i] = ar * bi + ai * br;
  }
}

} // namespace platform::dsp
