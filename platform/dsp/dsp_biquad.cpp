// Multichannel biquad cascade of the vector-library stand-in (direct form I, double precision
// state, so a coefficient change keeps the signal history). Channels run in pairs, one pair per
// SSE2 register, with the same operations in the same order as one channel alone, so a pair
// gives the very samples two single channels would.
#include "platform/dsp/dsp.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace platform::dsp {

namespace {

constexpr double kPassThrough[5] = {1.0, 0.0, 0.0, 0.0, 0.0};

// Cascades up to this long run as channel pairs; longer ones one channel at a time.
constexpr int kMaxPairedSections = 16;

bool isPassThrough(const double* k) {
  return k[0] == 1.0 && k[1] == 0.0 && k[2] == 0.0 && k[3] == 0.0 && k[4] == 0.0;
}

bool allFinite(const double* values, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

} // namespace

BiquadCascade::BiquadCascade(int sections, int channels, const double* coefficients)
    : sections_(std::max(sections, 1)), channels_(std::max(channels, 1)) {
  const size_t sets = static_cast<size_t>(sections_) * static_cast<size_t>(channels_);
  coefficients_.resize(sets * 5);
  state_.assign(sets, State{0.0, 0.0, 0.0, 0.0});
  for (size_t s = 0; s < sets; ++s) {
    const double* source = kPassThrough;
    if (coefficients && allFinite(coefficients + s * 5, 5)) source = coefficients + s * 5;
    std::copy(source, source + 5, coefficients_.begin() + static_cast<std::ptrdiff_t>(s * 5));
  }
}

bool BiquadCascade::setCoefficients(const double* coefficients, int firstSection, int count) {
  if (!coefficients || firstSection < 0 || firstSection >= sections_) return false;
  if (count < 0) count = sections_ - firstSection;
  if (count == 0 || firstSection + count > sections_) return false;
  const size_t values = static_cast<size_t>(count) * static_cast<size_t>(channels_) * 5;
  if (!allFinite(coefficients, values)) return false;
  const size_t offset = static_cast<size_t>(firstSection) * static_cast<size_t>(channels_) * 5;
  std::copy(coefficients, coefficients + values,
            coefficients_.begin() + static_cast<std::ptrdiff_t>(offset));
  return true;
}

void BiquadCascade::reset() {
  std::fill(state_.begin(), state_.end(), State{0.0, 0.0, 0.0, 0.0});
}

void BiquadCascade::process(const float* const* in, float* const* out, uint32_t frames) {
  int c = 0;
  if (sections_ <= kMaxPairedSections) {
    for (; c + 1 < channels_; c += 2) processPair(in, out, c, frames);
  }
  for (; c < channels_; ++c) {
    const float* source = in[c];
    float* target = out[c];
    for (uint32_t i = 0; i < frames; ++i) {
      double x = source[i];
      for (int s = 0; s < sections_; ++s) {
        const size_t set =
            static_cast<size_t>(s) * static_cast<size_t>(channels_) + static_cast<size_t>(c);
        const double* k = &coefficients_[set * 5];
        State& st = state_[set];
        const double y = k[0] * x + k[1] * st.x1 + k[2] * st.x2 - k[3] * st.y1 - k[4] * st.y2;
        st.x2 = st.x1;
        st.x1 = x;
        st.y2 = st.y1;
        st.y1 = y;
        x = y;
      }
      target[i] = static_cast<float>(x);
    }
  }
}

void BiquadCascade::processPair(const float* const* in, float* const* out, int c, uint32_t frames) {
  // Lane 0 is channel c, lane 1 channel c + 1.
  struct Pair {
    __m128d k[5];
    __m128d x1, x2, y1, y2;
  };
  Pair pair[kMaxPairedSections];
  bool passes[kMaxPairedSections];
  int count = 0; // sections that are not pass-through
  for (int s = 0; s < sections_; ++s) {
    const size_t set =
        static_cast<size_t>(s) * static_cast<size_t>(channels_) + static_cast<size_t>(c);
    const double* k0 = &coefficients_[set * 5];
    const double* k1 = k0 + 5;
    Pair& p = pair[s];
    for (int j = 0; j < 5; ++j) p.k[j] = _mm_set_pd(k1[j], k0[j]);
    const State& a = state_[set];
    const State& b = state_[set + 1];
    p.x1 = _mm_set_pd(b.x1, a.x1);
    p.x2 = _mm_set_pd(b.x2, a.x2);
    p.y1 = _mm_set_pd(b.y1, a.y1);
    p.y2 = _mm_set_pd(b.y2, a.y2);
    passes[s] = isPassThrough(k0) && isPassThrough(k1);
    if (!passes[s]) ++count;
  }

  const float* left = in[c];
  const float* right = in[c + 1];
  float* outLeft = out[c];
  float* outRight = out[c + 1];
  // b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2, summed left to right as the single channel does; a
  // pass-through section hands its input on unchanged, only its history moves along.
  auto step = [](Pair& p, __m128d x, bool pass) {
    __m128d y = x;
    if (!pass) {
      y = _mm_mul_pd(p.k[0], x);
      y = _mm_add_pd(y, _mm_mul_pd(p.k[1], p.x1));
      y = _mm_add_pd(y, _mm_mul_pd(p.k[2], p.x2));
      y = _mm_sub_pd(y, _mm_mul_pd(p.k[3], p.y1));
      y = _mm_sub_pd(y, _mm_mul_pd(p.k[4], p.y2));
    }
    p.x2 = p.x1;
    p.x1 = x;
    p.y2 = p.y1;
    p.y1 = y;
    return y;
  };
  // Every section active (the common case) runs without asking each sample.
  const bool allActive = count == sections_;
  for (uint32_t i = 0; i < frames; ++i) {
    __m128d x = _mm_set_pd(static_cast<double>(right[i]), static_cast<double>(left[i]));
    if (allActive) {
      for (int s = 0; s < sections_; ++s) x = step(pair[s], x, false);
    } else {
      for (int s = 0; s < sections_; ++s) x = step(pair[s], x, passes[s]);
    }
    outLeft[i] = static_cast<float>(_mm_cvtsd_f64(x));
    outRight[i] = static_cast<float>(_mm_cvtsd_f64(_mm_unpackhi_pd(x, x)));
  }

  for (int s = 0; s < sections_; ++s) {
    const size_t set =
        static_cast<size_t>(s) * static_cast<size_t>(channels_) + static_cast<size_t>(c);
    const Pair& p = pair[s];
    State& a = state_[set];
    State& b = state_[set + 1];
    a.x1 = _mm_cvtsd_f64(p.x1);
    b.x1 = _mm_cvtsd_f64(_mm_unpackhi_pd(p.x1, p.x1));
    a.x2 = _mm_cvtsd_f64(p.x2);
    b.x2 = _mm_cvtsd_f64(_mm_unpackhi_pd(p.x2, p.x2));
    a.y1 = _mm_cvtsd_f64(p.y1);
    b.y1 = _mm_cvtsd_f64(_mm_unpackhi_pd(p.y1, p.y1));
    a.y2 = _mm_cvtsd_f64(p.y2);
    b.y2 = _mm_cvtsd_f64(_mm_unpackhi_pd(p.y2, p.y2));
  }
}

} // namespace platform::dsp
