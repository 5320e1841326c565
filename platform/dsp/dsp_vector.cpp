// Block-vector operations of the vector-library stand-in. Plain loops the compiler vectorises, and
// SSE where a reduction would otherwise run as one serial chain; none allocates or blocks.
#include "platform/dsp/dsp.h"

#include <cmath>
#include <limits>
#include <xmmintrin.h>

namespace platform::dsp {

void clear(float* v, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) v[i] = 0.0f;
}

void fill(float* v, float value, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) v[i] = value;
}

void abs(const float* a, float* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) out[i] = std::fabs(a[i]);
}

void max(const float* a, const float* b, float* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) out[i] = a[i] > b[i] ? a[i] : b[i];
}

// The element-wise operations in SSE by hand: the output may be an input, which keeps the compiler
// from vectorising the plain loops without a run-time overlap check. Same result per element.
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
  const __m128 v = _mm_set1_ps(s);
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, _mm_mul_ps(_mm_loadu_ps(a + i), v));
  for (; i < n; ++i) out[i] = a[i] * s;
}

void scaleAdd(const float* a, float s, const float* b, float* out, uint32_t n) {
  const __m128 v = _mm_set1_ps(s);
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    _mm_storeu_ps(out + i, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(a + i), v), _mm_loadu_ps(b + i)));
  }
  for (; i < n; ++i) out[i] = a[i] * s + b[i];
}

void addScalar(const float* a, float s, float* out, uint32_t n) {
  const __m128 v = _mm_set1_ps(s);
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, _mm_add_ps(_mm_loadu_ps(a + i), v));
  for (; i < n; ++i) out[i] = a[i] + s;
}

void toDb(const float* a, float reference, float* out, uint32_t n, bool amplitude) {
  const float factor = amplitude ? 20.0f : 10.0f;
  for (uint32_t i = 0; i < n; ++i) out[i] = factor * std::log10(a[i] / reference);
}

void exp(const float* a, float* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) out[i] = std::exp(a[i]);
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
  for (uint32_t i = 0; i < n; ++i) out[i] = a.realp[i] * a.realp[i] + a.imagp[i] * a.imagp[i];
}

void complexMultiply(SplitComplex a, SplitComplex b, SplitComplex out, uint32_t n,
                     bool conjugateA) {
  const float sign = conjugateA ? -1.0f : 1.0f;
  for (uint32_t i = 0; i < n; ++i) {
    const float ar = a.realp[i], ai = sign * a.imagp[i];
    const float br = b.realp[i], bi = b.imagp[i];
    out.realp[i] = ar * br - ai * bi;
    out.imagp[i] = ar * bi + ai * br;
  }
}

} // namespace platform::dsp
