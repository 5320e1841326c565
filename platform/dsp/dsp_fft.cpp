// Power-of-two FFTs of the vector-library stand-in: the complex transform on split data and the
// packed real transform built on a complex one of half the size, both on the shared kernel.
#include "platform/dsp/dsp.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <xmmintrin.h>

namespace platform::dsp {

namespace {

constexpr int kMaxLog2n = 20;

__m128 reversed(__m128 v) {
  return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
}

// The real transform's split between bins k and m = M - k of the half-size spectrum, M = N/2, with
// c = cos(2 pi k / N), s = sin(2 pi k / N) (bin m has -c and s). With E = A + conj B and
// O = A - conj B (A = bin k, B = bin m), forward: out[k] = E - i W O, out[m] = conj(E) - i conj(W
// O) with W = c - i s; inverse: out[k] = E + i conj(W) O, out[m] = conj(E) + i W conj(O).
template <bool inverse, typename V>
inline void splitPair(V ar, V ai, V br, V bi, V c, V s, V& kr, V& ki, V& mr, V& mi) {
  const V er = ar + br, ei = ai - bi;
  const V dr = ar - br, di = ai + bi;
  if constexpr (inverse) {
    const V vr = c * dr - s * di;
    const V vi = c * di + s * dr;
    kr = er - vi;
    ki = ei + vr;
    mr = er + vi;
    mi = vr - ei;
  } else {
    const V wr = c * dr + s * di;
    const V wi = c * di - s * dr;
    kr = er + wi;
    ki = ei - wr;
    mr = er - wi;
    mi = -ei - wr;
  }
}

// Every pair k = 1 .. M/2 in place; four pairs per SSE operation while the two ranges stay apart.
template <bool inverse>
void splitAll(float* re, float* im, uint32_t half, const float* cosines, const float* negSines) {
  uint32_t k = 1;
  for (; 2 * k + 6 < half; k += 4) {
    const uint32_t m = half - k - 3; // the four mirrored bins, lowest first
    const __m128 ar = _mm_loadu_ps(re + k), ai = _mm_loadu_ps(im + k);
    const __m128 br = reversed(_mm_loadu_ps(re + m)), bi = reversed(_mm_loadu_ps(im + m));
    const __m128 c = _mm_loadu_ps(cosines + k);
    const __m128 s = _mm_sub_ps(_mm_setzero_ps(), _mm_loadu_ps(negSines + k));
    __m128 kr, ki, mr, mi;
    splitPair<inverse>(ar, ai, br, bi, c, s, kr, ki, mr, mi);
    _mm_storeu_ps(re + k, kr);
    _mm_storeu_ps(im + k, ki);
    _mm_storeu_ps(re + m, reversed(mr));
    _mm_storeu_ps(im + m, reversed(mi));
  }
  for (; k <= half / 2; ++k) {
    const uint32_t m = half - k;
    float kr, ki, mr, mi;
    splitPair<inverse>(re[k], im[k], re[m], im[m], cosines[k], -negSines[k], kr, ki, mr, mi);
    re[k] = kr;
    im[k] = ki;
    re[m] = mr;
    im[m] = mi;
  }
}

} // namespace

FftSetup::FftSetup(int maxLog2n)
    : maxLog2n_(std::clamp(maxLog2n, 1, kMaxLog2n)), kernel_(maxLog2n_) {}

bool FftSetup::complexInPlace(SplitComplex data, int log2n, FftDirection direction) const {
  if (log2n < 1 || log2n > maxLog2n_) return false;
  kernel_.transform(data.realp, data.imagp, log2n, direction == FftDirection::inverse);
  kernel_.reorder(data.realp, data.imagp, log2n);
  return true;
}

bool FftSetup::realInPlace(SplitComplex data, int log2n, FftDirection direction) const {
  if (log2n < 1 || log2n > maxLog2n_) return false;
  float* re = data.realp;
  float* im = data.imagp;
  const uint32_t half = 1u << (log2n - 1); // complex points
  // cos(2 pi k / N) and -sin(2 pi k / N) for k < N/2: the radix-2 twiddles of span N.
  const float* cosines = kernel_.cosines(log2n);
  const float* negSines = kernel_.negativeSines(log2n);

  if (direction == FftDirection::forward) {
    // Z = DFT of (even + i odd), then 2X[k] = (Z[k] + conj Z[M-k]) - i W^k (Z[k] - conj Z[M-k]).
    if (log2n > 1) {
      kernel_.transform(re, im, log2n - 1, false);
      kernel_.reorder(re, im, log2n - 1);
    }
    const float z0r = re[0];
    const float z0i = im[0];
    re[0] = 2.0f * (z0r + z0i);
    im[0] = 2.0f * (z0r - z0i);
    splitAll<false>(re, im, half, cosines, negSines);
    return true;
  }

  // Inverse: Z[k] = (Y[k] + conj Y[M-k]) + i conj(W^k) (Y[k] - conj Y[M-k]), Y[M] = packed Nyquist;
  // the unscaled half-size inverse of Z then holds 2N times (even + i odd).
  const float dc = re[0];
  const float nyquist = im[0];
  re[0] = dc + nyquist;
  im[0] = dc - nyquist;
  splitAll<true>(re, im, half, cosines, negSines);
  if (log2n > 1) {
    kernel_.transform(re, im, log2n - 1, true);
    kernel_.reorder(re, im, log2n - 1);
  }
  return true;
}

void ctoz(const float* interleaved, SplitComplex out, uint32_t count) {
  uint32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128 lo = _mm_loadu_ps(interleaved + 2 * i);
    const __m128 hi = _mm_loadu_ps(interleaved + 2 * i + 4);
    _mm_storeu_ps(out.realp + i, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(out.imagp + i, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
  }
  for (; i < count; ++i) {
    out.realp[i] = interleaved[2 * i];
    out.imagp[i] = interleaved[2 * i + 1];
  }
}

void ztoc(SplitComplex in, float* interleaved, uint32_t count) {
  uint32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128 re = _mm_loadu_ps(in.realp + i);
    const __m128 im = _mm_loadu_ps(in.imagp + i);
    _mm_storeu_ps(interleaved + 2 * i, _mm_unpacklo_ps(re, im));
    _mm_storeu_ps(interleaved + 2 * i + 4, _mm_unpackhi_ps(re, im));
  }
  for (; i < count; ++i) {
    interleaved[2 * i] = in.realp[i];
    interleaved[2 * i + 1] = in.imagp[i];
  }
}

void hannWindow(float* out, uint32_t n, HannKind kind) {
  const double scale = kind == HannKind::normalised ? 0.8165 : 0.5;
  for (uint32_t i = 0; i < n; ++i) {
    const double angle = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
    out[i] = static_cast<float>(scale * (1.0 - std::cos(angle)));
  }
}

} // namespace platform::dsp
