// Radix-4 decimation in frequency on split data. Each radix-4 butterfly is two radix-2
// decimation-in-frequency stages folded together (outputs kept in radix-2 order), so the result
// of any mix of stages is plainly bit-reversed. Spans of 16 and more run four butterflies per SSE
// operation on contiguous twiddles; the last span-4 stage transposes 4x4 blocks to do the same.
#include "platform/dsp/fft_kernel.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>
#include <xmmintrin.h>

namespace platform::dsp {

namespace {

constexpr int kMaxLog2n = 20;

// (ar + i ai)(wr + i wi), or times conj(w) for the inverse.
template <bool inverse>
inline void multiply(__m128 ar, __m128 ai, __m128 wr, __m128 wi, __m128& outR, __m128& outI) {
  if constexpr (inverse) {
    outR = _mm_add_ps(_mm_mul_ps(ar, wr), _mm_mul_ps(ai, wi));
    outI = _mm_sub_ps(_mm_mul_ps(ai, wr), _mm_mul_ps(ar, wi));
  } else {
    outR = _mm_sub_ps(_mm_mul_ps(ar, wr), _mm_mul_ps(ai, wi));
    outI = _mm_add_ps(_mm_mul_ps(ai, wr), _mm_mul_ps(ar, wi));
  }
}

template <bool inverse>
inline void multiply(float ar, float ai, float wr, float wi, float& outR, float& outI) {
  if constexpr (inverse) wi = -wi;
  outR = ar * wr - ai * wi;
  outI = ai * wr + ar * wi;
}

// The twiddle-free part of the radix-4 butterfly: y0 = t0 + t2, y1 = t0 - t2,
// y2 = t1 -+ i t3, y3 = t1 +- i t3 with t0 = a + c, t1 = a - c, t2 = b + d, t3 = b - d.
template <bool inverse, typename V, typename Add, typename Sub>
inline void butterfly4(V (&r)[4], V (&i)[4], Add add, Sub sub) {
  const V t0r = add(r[0], r[2]), t0i = add(i[0], i[2]);
  const V t1r = sub(r[0], r[2]), t1i = sub(i[0], i[2]);
  const V t2r = add(r[1], r[3]), t2i = add(i[1], i[3]);
  const V t3r = sub(r[1], r[3]), t3i = sub(i[1], i[3]);
  r[0] = add(t0r, t2r);
  i[0] = add(t0i, t2i);
  r[1] = sub(t0r, t2r);
  i[1] = sub(t0i, t2i);
  if constexpr (inverse) {
    r[2] = sub(t1r, t3i);
    i[2] = add(t1i, t3r);
    r[3] = add(t1r, t3i);
    i[3] = sub(t1i, t3r);
  } else {
    r[2] = add(t1r, t3i);
    i[2] = sub(t1i, t3r);
    r[3] = sub(t1r, t3i);
    i[3] = add(t1i, t3r);
  }
}

const auto kAddV = [](__m128 a, __m128 b) { return _mm_add_ps(a, b); };
const auto kSubV = [](__m128 a, __m128 b) { return _mm_sub_ps(a, b); };
const auto kAddS = [](float a, float b) { return a + b; };
const auto kSubS = [](float a, float b) { return a - b; };

// One radix-2 stage over the whole array (span n): x[j] = a + b, x[j + n/2] = (a - b) W^j.
template <bool inverse>
void radix2Stage(float* re, float* im, uint32_t n, const float* wr, const float* wi) {
  const uint32_t half = n / 2;
  uint32_t j = 0;
  for (; j + 4 <= half; j += 4) {
    const __m128 ar = _mm_loadu_ps(re + j), ai = _mm_loadu_ps(im + j);
    const __m128 br = _mm_loadu_ps(re + j + half), bi = _mm_loadu_ps(im + j + half);
    _mm_storeu_ps(re + j, _mm_add_ps(ar, br));
    _mm_storeu_ps(im + j, _mm_add_ps(ai, bi));
    __m128 outR, outI;
    multiply<inverse>(_mm_sub_ps(ar, br), _mm_sub_ps(ai, bi), _mm_loadu_ps(wr + j),
                      _mm_loadu_ps(wi + j), outR, outI);
    _mm_storeu_ps(re + j + half, outR);
    _mm_storeu_ps(im + j + half, outI);
  }
  for (; j < half; ++j) {
    const float ar = re[j], ai = im[j], br = re[j + half], bi = im[j + half];
    re[j] = ar + br;
    im[j] = ai + bi;
    multiply<inverse>(ar - br, ai - bi, wr[j], wi[j], re[j + half], im[j + half]);
  }
}

// Radix-4 stage of span `span` >= 16 (quarter a multiple of 4) over every block of the array.
template <bool inverse>
void radix4Stage(float* re, float* im, uint32_t n, uint32_t span, const float* w) {
  const uint32_t quarter = span / 4;
  const float* w1r = w;
  const float* w1i = w + quarter;
  const float* w2r = w + 2 * quarter;
  const float* w2i = w + 3 * quarter;
  const float* w3r = w + 4 * quarter;
  const float* w3i = w + 5 * quarter;
  for (uint32_t start = 0; start < n; start += span) {
    float* br = re + start;
    float* bi = im + start;
    for (uint32_t j = 0; j < quarter; j += 4) {
      __m128 r[4], i[4];
      for (int p = 0; p < 4; ++p) {
        r[p] = _mm_loadu_ps(br + j + p * quarter);
        i[p] = _mm_loadu_ps(bi + j + p * quarter);
      }
      butterfly4<inverse>(r, i, kAddV, kSubV);
      _mm_storeu_ps(br + j, r[0]);
      _mm_storeu_ps(bi + j, i[0]);
      __m128 outR, outI;
      multiply<inverse>(r[1], i[1], _mm_loadu_ps(w2r + j), _mm_loadu_ps(w2i + j), outR, outI);
      _mm_storeu_ps(br + j + quarter, outR);
      _mm_storeu_ps(bi + j + quarter, outI);
      multiply<inverse>(r[2], i[2], _mm_loadu_ps(w1r + j), _mm_loadu_ps(w1i + j), outR, outI);
      _mm_storeu_ps(br + j + 2 * quarter, outR);
      _mm_storeu_ps(bi + j + 2 * quarter, outI);
      multiply<inverse>(r[3], i[3], _mm_loadu_ps(w3r + j), _mm_loadu_ps(w3i + j), outR, outI);
      _mm_storeu_ps(br + j + 3 * quarter, outR);
      _mm_storeu_ps(bi + j + 3 * quarter, outI);
    }
  }
}

// The last stage, span 4, needs no twiddles: four consecutive blocks are transposed so that each
// register holds one butterfly input of four blocks.
template <bool inverse>
void lastRadix4Stage(float* re, float* im, uint32_t n) {
  uint32_t start = 0;
  for (; start + 16 <= n; start += 16) {
    __m128 r[4], i[4];
    for (int p = 0; p < 4; ++p) {
      r[p] = _mm_loadu_ps(re + start + 4 * p);
      i[p] = _mm_loadu_ps(im + start + 4 * p);
    }
    _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]);
    _MM_TRANSPOSE4_PS(i[0], i[1], i[2], i[3]);
    butterfly4<inverse>(r, i, kAddV, kSubV);
    _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]);
    _MM_TRANSPOSE4_PS(i[0], i[1], i[2], i[3]);
    for (int p = 0; p < 4; ++p) {
      _mm_storeu_ps(re + start + 4 * p, r[p]);
      _mm_storeu_ps(im + start + 4 * p, i[p]);
    }
  }
  for (; start < n; start += 4) {
    float r[4], i[4];
    for (int p = 0; p < 4; ++p) {
      r[p] = re[start + p];
      i[p] = im[start + p];
    }
    butterfly4<inverse>(r, i, kAddS, kSubS);
    for (int p = 0; p < 4; ++p) {
      re[start + p] = r[p];
      im[start + p] = i[p];
    }
  }
}

// The same stages eight butterflies wide for processors with AVX2, on GCC vector types inlined
// into functions built for it: the same operations per element in the same order, so the output
// is bit-identical to the SSE stages.
typedef float V8 __attribute__((vector_size(32)));
typedef float U8 __attribute__((vector_size(32), aligned(4)));
#define VELTO_LOAD8(p) (static_cast<V8>(*reinterpret_cast<const U8*>(p)))
#define VELTO_STORE8(p, v) (*reinterpret_cast<U8*>(p) = (v))

template <bool inverse, typename V>
[[gnu::always_inline]] inline void multiplyWide(const V& ar, const V& ai, const V& wr, const V& wi,
                                                V& outR, V& outI) {
  if constexpr (inverse) {
    outR = ar * wr + ai * wi;
    outI = ai * wr - ar * wi;
  } else {
    outR = ar * wr - ai * wi;
    outI = ai * wr + ar * wi;
  }
}

template <bool inverse>
[[gnu::target("avx2")]] void radix2StageWide(float* re, float* im, uint32_t n, const float* wr,
                                             const float* wi) {
  const uint32_t half = n / 2; // a multiple of 8
  for (uint32_t j = 0; j < half; j += 8) {
    const V8 ar = VELTO_LOAD8(re + j), ai = VELTO_LOAD8(im + j);
    const V8 br = VELTO_LOAD8(re + j + half), bi = VELTO_LOAD8(im + j + half);
    VELTO_STORE8(re + j, ar + br);
    VELTO_STORE8(im + j, ai + bi);
    V8 outR, outI;
    multiplyWide<inverse>(ar - br, ai - bi, VELTO_LOAD8(wr + j), VELTO_LOAD8(wi + j), outR, outI);
    VELTO_STORE8(re + j + half, outR);
    VELTO_STORE8(im + j + half, outI);
  }
}

template <bool inverse>
[[gnu::target("avx2")]] void radix4StageWide(float* re, float* im, uint32_t n, uint32_t span,
                                             const float* w) {
  const uint32_t quarter = span / 4; // a multiple of 8
  const float* w1r = w;
  const float* w1i = w + quarter;
  const float* w2r = w + 2 * quarter;
  const float* w2i = w + 3 * quarter;
  const float* w3r = w + 4 * quarter;
  const float* w3i = w + 5 * quarter;
  for (uint32_t start = 0; start < n; start += span) {
    float* br = re + start;
    float* bi = im + start;
    for (uint32_t j = 0; j < quarter; j += 8) {
      const V8 r0 = VELTO_LOAD8(br + j), i0 = VELTO_LOAD8(bi + j);
      const V8 r1 = VELTO_LOAD8(br + j + quarter), i1 = VELTO_LOAD8(bi + j + quarter);
      const V8 r2 = VELTO_LOAD8(br + j + 2 * quarter), i2 = VELTO_LOAD8(bi + j + 2 * quarter);
      const V8 r3 = VELTO_LOAD8(br + j + 3 * quarter), i3 = VELTO_LOAD8(bi + j + 3 * quarter);
      // butterfly4's operations, in its order.
      const V8 t0r = r0 + r2, t0i = i0 + i2;
      const V8 t1r = r0 - r2, t1i = i0 - i2;
      const V8 t2r = r1 + r3, t2i = i1 + i3;
      const V8 t3r = r1 - r3, t3i = i1 - i3;
      VELTO_STORE8(br + j, t0r + t2r);
      VELTO_STORE8(bi + j, t0i + t2i);
      const V8 y1r = t0r - t2r, y1i = t0i - t2i;
      V8 y2r, y2i, y3r, y3i;
      if constexpr (inverse) {
        y2r = t1r - t3i;
        y2i = t1i + t3r;
        y3r = t1r + t3i;
        y3i = t1i - t3r;
      } else {
        y2r = t1r + t3i;
        y2i = t1i - t3r;
        y3r = t1r - t3i;
        y3i = t1i + t3r;
      }
      V8 outR, outI;
      multiplyWide<inverse>(y1r, y1i, VELTO_LOAD8(w2r + j), VELTO_LOAD8(w2i + j), outR, outI);
      VELTO_STORE8(br + j + quarter, outR);
      VELTO_STORE8(bi + j + quarter, outI);
      multiplyWide<inverse>(y2r, y2i, VELTO_LOAD8(w1r + j), VELTO_LOAD8(w1i + j), outR, outI);
      VELTO_STORE8(br + j + 2 * quarter, outR);
      VELTO_STORE8(bi + j + 2 * quarter, outI);
      multiplyWide<inverse>(y3r, y3i, VELTO_LOAD8(w3r + j), VELTO_LOAD8(w3i + j), outR, outI);
      VELTO_STORE8(br + j + 3 * quarter, outR);
      VELTO_STORE8(bi + j + 3 * quarter, outI);
    }
  }
}

#undef VELTO_LOAD8
#undef VELTO_STORE8

} // namespace

FftKernel::FftKernel(int maxLog2n)
    : maxLog2n_(std::clamp(maxLog2n, 1, kMaxLog2n)), radix2_(maxLog2n_ + 1, 0),
      radix4_(maxLog2n_ + 1, 0) {
  __builtin_cpu_init();
  wide_ = __builtin_cpu_supports("avx2");
  // Twiddles computed in double; each span's tables are contiguous so a stage reads them in order.
  auto angle = [](size_t j, size_t span) {
    return 2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(span);
  };
  for (int s = 1; s <= maxLog2n_; ++s) {
    const size_t span = size_t{1} << s;
    radix2_[s] = twiddles_.size();
    for (size_t j = 0; j < span / 2; ++j)
      twiddles_.push_back(static_cast<float>(std::cos(angle(j, span))));
    for (size_t j = 0; j < span / 2; ++j)
      twiddles_.push_back(static_cast<float>(-std::sin(angle(j, span))));
    if (s < 2) continue;
    radix4_[s] = twiddles_.size();
    for (size_t power = 1; power <= 3; ++power) {
      for (size_t j = 0; j < span / 4; ++j)
        twiddles_.push_back(static_cast<float>(std::cos(angle(power * j, span))));
      for (size_t j = 0; j < span / 4; ++j)
        twiddles_.push_back(static_cast<float>(-std::sin(angle(power * j, span))));
    }
  }
  swapOffsets_.assign(maxLog2n_ + 2, 0);
  for (int s = 1; s <= maxLog2n_; ++s) {
    swapOffsets_[s] = swaps_.size();
    const uint32_t n = 1u << s;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t j = 0;
      for (int b = 0; b < s; ++b) j |= ((i >> b) & 1u) << (s - 1 - b);
      if (i < j) {
        swaps_.push_back(i);
        swaps_.push_back(j);
      }
    }
  }
  swapOffsets_[maxLog2n_ + 1] = swaps_.size();
}

template <bool inverse>
void FftKernel::run(float* re, float* im, int log2n) const {
  const uint32_t n = 1u << log2n;
  int s = log2n;
  if (s & 1) {
    if (wide_ && n >= 16) {
      radix2StageWide<inverse>(re, im, n, cosines(s), negativeSines(s));
    } else {
      radix2Stage<inverse>(re, im, n, cosines(s), negativeSines(s));
    }
    --s;
  }
  for (; s > 2; s -= 2) {
    const float* w = twiddles_.data() + radix4_[s];
    if (wide_ && s >= 5) {
      radix4StageWide<inverse>(re, im, n, 1u << s, w);
    } else {
      radix4Stage<inverse>(re, im, n, 1u << s, w);
    }
  }
  if (s == 2) lastRadix4Stage<inverse>(re, im, n);
}

void FftKernel::transform(float* re, float* im, int log2n, bool inverse) const {
  if (inverse) {
    run<true>(re, im, log2n);
  } else {
    run<false>(re, im, log2n);
  }
}

void FftKernel::reorder(float* re, float* im, int log2n) const {
  const uint32_t* pair = swaps_.data() + swapOffsets_[log2n];
  const uint32_t* end = swaps_.data() + swapOffsets_[log2n + 1];
  for (; pair != end; pair += 2) {
    std::swap(re[pair[0]], re[pair[1]]);
    std::swap(im[pair[0]], im[pair[1]]);
  }
}

} // namespace platform::dsp
