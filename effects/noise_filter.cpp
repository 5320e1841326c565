// Spectral noise reduction: per-bin gains from the distance between the running spectrum and the
// installed noise profile, applied on 512-point frames with a hop of 128 and overlap-add.
#include "effects/noise_filter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <emmintrin.h>

namespace velto {

namespace {

constexpr int kHistory = NoiseFilter::kFrame - NoiseFilter::kHop; // 384

inline float levelDb(std::complex<float> x) {
  const float magnitude = std::sqrt(x.real() * x.real() + x.imag() * x.imag());
  return 20.0f * std::log10(std::max(2.0f * magnitude / 512.0f, 0.0000001f));
}

// A sample that is not finite would spread through every bin's smoothed level for good.
inline float finiteOrZero(float sample) {
  return std::isfinite(sample) ? sample : 0.0f;
}

constexpr int kLog2Frame = 9;

// The windowed frame straight into the packed layout the real transform takes: even samples in
// re, odd ones in im.
void windowToSplit(const float* __restrict in, const float* __restrict w, float* __restrict re,
                   float* __restrict im) {
  for (int i = 0; i < NoiseFilter::kFrame; i += 8) {
    const __m128 lo = _mm_mul_ps(_mm_loadu_ps(in + i), _mm_loadu_ps(w + i));
    const __m128 hi = _mm_mul_ps(_mm_loadu_ps(in + i + 4), _mm_loadu_ps(w + i + 4));
    _mm_storeu_ps(re + i / 2, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(im + i / 2, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
  }
}

// The packed inverse's even (re) and odd (im) samples, windowed and scaled, onto the overlap.
void splitToOverlap(const float* __restrict re, const float* __restrict im,
                    const float* __restrict w, float scale, float* __restrict overlap) {
  const __m128 vScale = _mm_set1_ps(scale);
  for (int i = 0; i < NoiseFilter::kFrame; i += 8) {
    const __m128 r = _mm_loadu_ps(re + i / 2);
    const __m128 m = _mm_loadu_ps(im + i / 2);
    const __m128 lo = _mm_mul_ps(_mm_mul_ps(_mm_unpacklo_ps(r, m), _mm_loadu_ps(w + i)), vScale);
    const __m128 hi =
        _mm_mul_ps(_mm_mul_ps(_mm_unpackhi_ps(r, m), _mm_loadu_ps(w + i + 4)), vScale);
    _mm_storeu_ps(overlap + i, _mm_add_ps(_mm_loadu_ps(overlap + i), lo));
    _mm_storeu_ps(overlap + i + 4, _mm_add_ps(_mm_loadu_ps(overlap + i + 4), hi));
  }
}

// |P|^2 of bins 1 .. 255 and P *= g, on split arrays.
void packedPower(const float* __restrict re, const float* __restrict im, float* __restrict power) {
  for (int k = 1; k < NoiseFilter::kBins - 1; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
}

void applyGains(const float* __restrict gain, float* __restrict re, float* __restrict im) {
  for (int k = 1; k < NoiseFilter::kBins - 1; ++k) {
    re[k] *= gain[k];
    im[k] *= gain[k];
  }
}

} // namespace

NoiseFilter::NoiseFilter() : realFft(std::make_unique<platform::dsp::FftSetup>(kLog2Frame)) {
  // Built here, off the audio threads: two inputs' first frames can run at once, and the first
  // use of a guarded static would make one of them wait for the other.
  window();
  for (auto& profile : profiles) {
    for (auto& value : profile) value.store(kFloorDb, std::memory_order_relaxed);
  }
  for (auto& c : channels) {
    std::fill(std::begin(c.smoothedDb), std::end(c.smoothedDb), kFloorDb);
  }
  resetState();
  std::fill(std::begin(workRe), std::end(workRe), 0.0f);
  std::fill(std::begin(workIm), std::end(workIm), 0.0f);
  std::fill(std::begin(frameDb), std::end(frameDb), 0.0f);
}

NoiseFilter::~NoiseFilter() = default;

const float* NoiseFilter::window() {
  static const std::array<float, kFrame> values = [] {
    std::array<float, kFrame> w{};
    for (int n = 0; n < kFrame; ++n) {
      const float angle = static_cast<float>(n) * 6.2831855f * (1.0f / 512.0f);
      w[n] = std::sqrt(0.5f - 0.5f * std::cos(angle));
    }
    return w;
  }();
  return values.data();
}

void NoiseFilter::spectrumDb(const FixedFft& fft, const float* samples, float* outDb) {
  const float* w = window();
  std::complex<float> frame[kFrame];
  for (int n = 0; n < kFrame; ++n) frame[n] = {finiteOrZero(samples[n]) * w[n], 0.0f};
  fft.run(frame, false);
  for (int k = 0; k < kBins; ++k) outDb[k] = levelDb(frame[k]);
}

bool NoiseFilter::setProfile(const float* db) {
  for (int k = 0; k < kBins; ++k) {
    if (!std::isfinite(db[k])) return false;
  }
  const uint32_t inactive = activeProfile.load(std::memory_order_relaxed) ^ 1u;
  for (int k = 0; k < kBins; ++k) profiles[inactive][k].store(db[k], std::memory_order_relaxed);
  activeProfile.exchange(inactive, std::memory_order_acq_rel);
  return true;
}

bool NoiseFilter::setStrength(float db) {
  if (!std::isfinite(db)) return false;
  strength.store(db, std::memory_order_relaxed);
  return true;
}

void NoiseFilter::resetState() {
  for (auto& c : channels) {
    std::fill(std::begin(c.input), std::end(c.input), 0.0f);
    std::fill(std::begin(c.overlap), std::end(c.overlap), 0.0f);
    std::fill(std::begin(c.output), std::end(c.output), 0.0f);
    std::fill(std::begin(c.smoothedDb), std::end(c.smoothedDb), kFloorDb);
    std::fill(std::begin(c.gain), std::end(c.gain), 1.0f);
  }
  hopPos = 0;
}

void NoiseFilter::process(float* interleaved, uint32_t frames) {
  const bool on = enabled.load(std::memory_order_relaxed);
  if (on != running) {
    resetState();
    running = on;
  }
  if (!on || frames == 0) return;

  Channel& left = channels[0];
  Channel& right = channels[1];
  for (uint32_t i = 0; i < frames; ++i) {
    float* frame = interleaved + 2 * i;
    left.input[kHistory + hopPos] = finiteOrZero(frame[0]);
    frame[0] = left.output[hopPos];
    right.input[kHistory + hopPos] = finiteOrZero(frame[1]);
    frame[1] = right.output[hopPos];
    if (++hopPos == kHop) {
      processFrame(0);
      processFrame(1);
      hopPos = 0;
    }
  }
}

void NoiseFilter::processFrame(int channel) {
  Channel& c = channels[channel];
  const auto& profile = profiles[activeProfile.load(std::memory_order_acquire) & 1u];
  float depth = strength.load(std::memory_order_relaxed);
  if (std::isfinite(depth)) {
    lastStrength = depth;
  } else {
    depth = lastStrength;
  }
  const float gmin = std::pow(10.0f, -depth / 20.0f);
  const float* w = window();

  // The packed real transform gives twice the DFT: P = 2X, so the bin level 20 log10(2|X|/512) is
  // 10 log10(|P|^2 / 512^2), with the same floor at -140 dB.
  windowToSplit(c.input, w, workRe, workIm);
  platform::dsp::SplitComplex split{workRe, workIm};
  realFft->realInPlace(split, kLog2Frame, platform::dsp::FftDirection::forward);
  float power[kBins + 3];
  constexpr float kToLevel = 1.0f / (512.0f * 512.0f);
  power[0] = workRe[0] * workRe[0];
  power[kBins - 1] = workIm[0] * workIm[0];
  power[kBins] = power[kBins + 1] = power[kBins + 2] = 1.0f; // the last group of four's spare lanes
  packedPower(workRe, workIm, power);
  const __m128 least = _mm_set1_ps(1e-14f);
  for (int k = 0; k < kBins; k += 4) {
    _mm_storeu_ps(power + k,
                  _mm_max_ps(_mm_mul_ps(_mm_loadu_ps(power + k), _mm_set1_ps(kToLevel)), least));
  }
  platform::dsp::toDb(power, 1.0f, power, kBins, false);

  // Instant rise, slow fall of the running spectrum; `padded` repeats the edge bins as their own
  // neighbours. Four bins at a time up to the last one (both choices computed, then selected).
  constexpr int kVectorBins = kBins - 1;
  float padded[kBins + 2];
  for (int k = 0; k < kVectorBins; k += 4) {
    const __m128 p = _mm_loadu_ps(power + k);
    const __m128 s = _mm_loadu_ps(c.smoothedDb + k);
    const __m128 fall =
        _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.7f), s), _mm_mul_ps(_mm_set1_ps(0.3f), p));
    const __m128 rise = _mm_cmpgt_ps(p, s);
    const __m128 next = _mm_or_ps(_mm_and_ps(rise, p), _mm_andnot_ps(rise, fall));
    _mm_storeu_ps(frameDb + k, p);
    _mm_storeu_ps(c.smoothedDb + k, next);
    _mm_storeu_ps(padded + k + 1, next);
  }
  {
    constexpr int k = kVectorBins;
    const float p = power[k];
    frameDb[k] = p;
    const float s = c.smoothedDb[k];
    c.smoothedDb[k] = p > s ? p : 0.7f * s + 0.3f * p;
    padded[k + 1] = c.smoothedDb[k];
  }
  padded[0] = padded[1];
  padded[kBins + 1] = padded[kBins];

  // Full reduction at 6 dB or less above the profile, none at 18 dB or more; gains open fast and
  // close slowly.
  float floorDb[kBins];
  for (int k = 0; k < kBins; ++k) floorDb[k] = profile[k].load(std::memory_order_relaxed) + 6.0f;
  const __m128 vMin = _mm_set1_ps(gmin);
  const __m128 vRange = _mm_set1_ps(1.0f - gmin);
  for (int k = 0; k < kVectorBins; k += 4) {
    const __m128 local = _mm_div_ps(
        _mm_add_ps(_mm_add_ps(_mm_loadu_ps(padded + k),
                              _mm_mul_ps(_mm_set1_ps(2.0f), _mm_loadu_ps(padded + k + 1))),
                   _mm_loadu_ps(padded + k + 2)),
        _mm_set1_ps(4.0f));
    const __m128 x = _mm_min_ps(
        _mm_max_ps(_mm_div_ps(_mm_sub_ps(local, _mm_loadu_ps(floorDb + k)), _mm_set1_ps(12.0f)),
                   _mm_setzero_ps()),
        _mm_set1_ps(1.0f));
    const __m128 target = _mm_add_ps(vMin, _mm_mul_ps(x, vRange));
    const __m128 g = _mm_loadu_ps(c.gain + k);
    const __m128 open =
        _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.4f), g), _mm_mul_ps(_mm_set1_ps(0.6f), target));
    const __m128 close =
        _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.85f), g), _mm_mul_ps(_mm_set1_ps(0.15f), target));
    const __m128 opening = _mm_cmpgt_ps(target, g);
    _mm_storeu_ps(c.gain + k, _mm_or_ps(_mm_and_ps(opening, open), _mm_andnot_ps(opening, close)));
  }
  {
    constexpr int k = kVectorBins;
    const float local = (padded[k] + 2.0f * padded[k + 1] + padded[k + 2]) / 4.0f;
    const float x = std::clamp((local - floorDb[k]) / 12.0f, 0.0f, 1.0f);
    const float target = gmin + x * (1.0f - gmin);
    const float g = c.gain[k];
    c.gain[k] = target > g ? 0.4f * g + 0.6f * target : 0.85f * g + 0.15f * target;
  }

  workRe[0] *= c.gain[0];
  workIm[0] *= c.gain[kBins - 1];
  applyGains(c.gain, workRe, workIm);
  // The packed inverse gives 1024 times the frame.
  realFft->realInPlace(split, kLog2Frame, platform::dsp::FftDirection::inverse);
  splitToOverlap(workRe, workIm, w, 0.5f / 1024.0f, c.overlap);
  std::copy(c.overlap, c.overlap + kHop, c.output);
  std::copy(c.overlap + kHop, c.overlap + kFrame, c.overlap);
  std::fill(c.overlap + kHistory, c.overlap + kFrame, 0.0f);
  std::copy(c.input + kHop, c.input + kFrame, c.input);
}

} // namespace velto
