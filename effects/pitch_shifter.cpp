// The pitch shifter (YIN detection, pitch-synchronous and correlation-aligned grains) and the
// three effects that feed it: pitch, octaver and harmonizer. Audio thread only.
#include "effects/pitch_shifter.h"

#include "effects/input_fx.h"
#include "platform/dsp/fft_kernel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

#include <emmintrin.h>

namespace velto {

namespace {

constexpr double kPi = std::numbers::pi;

// Detection on a 2:1 decimated frame: 1536 input samples, 468-sample difference window. Lags
// past 300 (periods below 80 Hz) shorten the window to what the frame holds instead of reaching
// further back, so the estimate stays as recent for low voices as for the others.
constexpr int kDecimated = 768;
constexpr int kWindow = 468;
constexpr int kMaxCandidate = 480; // 50 Hz
constexpr int kMaxLag = kMaxCandidate + 1;
constexpr int kMinCandidate = 24;
constexpr uint64_t kFirstDetection = 2049;
// The frame's correlations at every lag at once: the window and the frame as one complex
// transform of 1024 points, past the longest lag's reach (468 + 481), so nothing wraps.
constexpr int kLog2Correlation = 10;
constexpr int kCorrelation = 1 << kLog2Correlation;
constexpr uint32_t kDetectEvery = 256;

// "Alles": 1280-sample grains, hop 640. Start offsets reach up to half the longest period either
// way (192 on unvoiced input), searched in steps of 8, then 1.
constexpr int kHalfGrain = 640;
constexpr int kSearch = kMaxCandidate; // half the longest period, 960 samples
constexpr int kUnvoicedSearch = 192;
constexpr int kCoarseStep = 8;
constexpr int kMaxAlignSpan = 2 * kHalfGrain; // the overlap's input at the largest ratio, 2
constexpr int kMaxGrainInput = 4 * kHalfGrain + 4;

// "Stimme": a grain reaches one period either way, at most 560 samples. The period grid point
// nearest to the latency lies up to half a period (and an eighth for following the waveform)
// later, so a grain's last part may need input that arrives only after the grain is placed, one
// half grain before its centre plays: that part is added as the input comes in, every 64
// samples, and at least 600 samples before it plays. So the delay is the latency at every period,
// and grains shifted down stay two periods long down to 86 Hz. Marks follow the waveform within
// an eighth of a period.
constexpr double kShortestPeriod = 48.0;
constexpr double kLongestPeriod = 2.0 * kMaxCandidate;
constexpr int kMaxHalfGrain = PitchShifter::kLongestHalfGrain;
constexpr int kMaxReach = static_cast<int>(kLongestPeriod) / 8;
constexpr uint64_t kCompleteEvery = 64;
// Every fourth sample of the neighbourhood is enough to tell one period from the next.
constexpr int kTermStep = 4;
constexpr int kMaxFollowTerms = 2 * kMaxHalfGrain / kTermStep + 4;

std::array<float, 2 * kHalfGrain> makeGrainWindow() {
  std::array<float, 2 * kHalfGrain> w{};
  for (int i = 0; i < 2 * kHalfGrain; ++i) {
    w[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * i / (2.0 * kHalfGrain)));
  }
  return w;
}

// Built before main, so the audio thread never meets a guarded first-use initialisation.
const std::array<float, 2 * kHalfGrain> kGrainWindow = makeGrainWindow();
const platform::dsp::FftKernel kCorrelationFft(kLog2Correlation);

std::array<uint16_t, kCorrelation> makeBitReversed() {
  std::array<uint16_t, kCorrelation> r{};
  for (int i = 0; i < kCorrelation; ++i) {
    int v = 0;
    for (int b = 0; b < kLog2Correlation; ++b) v |= ((i >> b) & 1) << (kLog2Correlation - 1 - b);
    r[i] = static_cast<uint16_t>(v);
  }
  return r;
}
const std::array<uint16_t, kCorrelation> kBitReversed = makeBitReversed();

// Sum of (y[j + lag] - y[j])^2 over j < count, in eight running sums.
float differenceSum(const float* y, int lag, int count) {
  float lanes[8] = {};
  int j = 0;
  for (; j + 8 <= count; j += 8) {
    for (int l = 0; l < 8; ++l) {
      const float diff = y[j + l + lag] - y[j + l];
      lanes[l] += diff * diff;
    }
  }
  float sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) +
              ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
  for (; j < count; ++j) {
    const float diff = y[j + lag] - y[j];
    sum += diff * diff;
  }
  return sum;
}

// Dot product of a with b and energy of b over n values, four lanes at a time.
void dotAndEnergy(const float* a, const float* b, int n, float& dot, float& energy) {
  __m128 d = _mm_setzero_ps(), e = _mm_setzero_ps();
  int j = 0;
  for (; j + 4 <= n; j += 4) {
    const __m128 x = _mm_loadu_ps(b + j);
    d = _mm_add_ps(d, _mm_mul_ps(_mm_loadu_ps(a + j), x));
    e = _mm_add_ps(e, _mm_mul_ps(x, x));
  }
  alignas(16) float dl[4], el[4];
  _mm_store_ps(dl, d);
  _mm_store_ps(el, e);
  dot = (dl[0] + dl[1]) + (dl[2] + dl[3]);
  energy = (el[0] + el[1]) + (el[2] + el[3]);
  for (; j < n; ++j) {
    dot += a[j] * b[j];
    energy += b[j] * b[j];
  }
}

// Hann weights 0.5 - 0.5 cos(pi (w + m) / w) for m = from .. from + count - 1 into dst (room for
// count rounded up to 4): four phasors a sample apart, each turned by four samples per step,
// instead of a cosine per weight.
void hannWeights(float* dst, int w, int from, int count) {
  const double step = kPi / w;
  double c[4], s[4];
  for (int l = 0; l < 4; ++l) {
    const double phase = step * (w + from + l);
    c[l] = std::cos(phase);
    s[l] = std::sin(phase);
  }
  const double turnC = std::cos(4.0 * step), turnS = std::sin(4.0 * step);
  for (int j = 0; j < count; j += 4) {
    for (int l = 0; l < 4; ++l) {
      dst[j + l] = static_cast<float>(0.5 - 0.5 * c[l]);
      const double nc = c[l] * turnC - s[l] * turnS;
      s[l] = s[l] * turnC + c[l] * turnS;
      c[l] = nc;
    }
  }
}

int64_t nearest(double x) {
  return static_cast<int64_t>(std::llround(x)); // halves away from zero
}

double clampRatio(float ratio, PitchShifter::Mode mode) {
  if (!std::isfinite(ratio)) return 1.0;
  const double cap = mode == PitchShifter::Mode::all ? 2.0 : 4.0;
  return std::clamp(static_cast<double>(ratio), 0.25, cap);
}

} // namespace

void PitchShifter::reset() {
  std::memset(inputRing, 0, sizeof(inputRing));
  std::memset(outputRing, 0, sizeof(outputRing));
  std::fill(std::begin(started), std::end(started), false);
  std::fill(std::begin(nextMark), std::end(nextMark), 0.0);
  std::fill(std::begin(analysisMark), std::end(analysisMark), 0.0);
  std::fill(std::begin(lastMark), std::end(lastMark), 0.0);
  std::fill(std::begin(continuation), std::end(continuation), 0.0);
  std::fill(std::begin(placedOne), std::end(placedOne), false);
  std::fill(std::begin(pendingCount), std::end(pendingCount), 0);
  std::fill(std::begin(voiceDue), std::end(voiceDue), 0);
  hannWidth = 0;
  time = 0;
  period = kStartPeriod;
  voicedHz = 0.0f;
  sinceDetection = 0;
}

float PitchShifter::inputAt(double position) const {
  // Floor without a library call: truncate, then step down for negative fractions.
  auto i = static_cast<int64_t>(position);
  if (static_cast<double>(i) > position) --i;
  const auto frac = static_cast<float>(position - static_cast<double>(i));
  const float a = inputRing[static_cast<uint64_t>(i) & kMask];
  const float b = inputRing[static_cast<uint64_t>(i + 1) & kMask];
  return a + (b - a) * frac;
}

// A voice that sits out a call forgets its marks and its pending grains: when it comes back it
// starts afresh instead of catching up on every grain it missed meanwhile.
void PitchShifter::retireVoice(int v) {
  started[v] = false;
  voiceDue[v] = 0;
  pendingCount[v] = 0;
  std::memset(outputRing[v], 0, sizeof(outputRing[v]));
}

uint32_t PitchShifter::process(const float* in, float* const* out, const float* ratios, int voices,
                               uint32_t frames, Mode newMode) {
  if (frames == 0) return latency(newMode);
  if (newMode != mode) {
    reset();
    mode = newMode;
  }
  voices = std::clamp(voices, 0, kVoices);
  for (int v = voices; v < kVoices; ++v) {
    if (started[v]) retireVoice(v);
  }
  double r[kVoices] = {1.0, 1.0, 1.0};
  for (int v = 0; v < voices; ++v) {
    r[v] = clampRatio(ratios[v], mode);
    voiceDue[v] = 0; // the ratio may have changed
  }

  for (uint32_t i = 0; i < frames; ++i) {
    inputRing[time & kMask] = in[i];
    ++sinceDetection;
    if (time >= kFirstDetection && sinceDetection >= kDetectEvery) {
      sinceDetection = 0;
      detect();
      std::fill(std::begin(voiceDue), std::end(voiceDue), 0); // so may the period
    }
    const uint64_t slot = time & kMask;
    for (int v = 0; v < voices; ++v) {
      if (mode == Mode::all) {
        grainsAll(v, r[v]);
      } else if (time >= voiceDue[v]) {
        grainsVoice(v, r[v]);
      }
      out[v][i] = outputRing[v][slot];
      outputRing[v][slot] = 0.0f;
    }
    ++time;
  }
  return latency(mode);
}

bool PitchShifter::detectsWithin(uint32_t frames) const {
  // The first sample of the call at which both conditions in process() hold.
  const uint64_t started = time >= kFirstDetection ? 0 : kFirstDetection - time;
  const uint64_t due = sinceDetection + 1 >= kDetectEvery ? 0 : kDetectEvery - 1 - sinceDetection;
  return std::max(started, due) < frames;
}

void PitchShifter::detect() {
  // The frame in plain memory first, so that averaging pairs runs in vector lanes.
  float frame[2 * kDecimated];
  const uint64_t oldest = time - (2 * kDecimated - 1);
  const auto start = static_cast<uint32_t>(oldest & kMask);
  const uint32_t straight = std::min<uint32_t>(2 * kDecimated, kRing - start);
  std::memcpy(frame, inputRing + start, straight * sizeof(float));
  std::memcpy(frame + straight, inputRing, (2 * kDecimated - straight) * sizeof(float));
  float y[kDecimated + 1];
  for (int j = 0; j < kDecimated; ++j) y[j] = 0.5f * (frame[2 * j] + frame[2 * j + 1]);
  y[kDecimated] = 0.0f;
  double lanes[4] = {};
  for (int j = 0; j < kDecimated; j += 4) {
    for (int l = 0; l < 4; ++l) lanes[l] += double{y[j + l]} * y[j + l];
  }
  const double frameEnergy = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  if (frameEnergy == 0.0) {
    voicedHz = 0.0f; // digital silence: unvoiced, the period keeps its last value
    return;
  }

  // The difference at each lag is both energies less twice the correlation of the window with the
  // frame; the frame is zero past its end, so a long lag's correlation covers just its pairs.
  alignas(16) float re[kCorrelation], im[kCorrelation];
  float productRe[kCorrelation], productIm[kCorrelation];
  std::memcpy(re, y, kWindow * sizeof(float));
  std::fill(re + kWindow, re + kCorrelation, 0.0f);
  std::memcpy(im, y, kDecimated * sizeof(float));
  std::fill(im + kDecimated, im + kCorrelation, 0.0f);
  kCorrelationFft.transform(re, im, kLog2Correlation, false);
  // With Z = A + iY: A = (Z(k) + conj Z(-k)) / 2, Y = (Z(k) - conj Z(-k)) / 2i; the product
  // conj(A) Y transforms back to the correlation. The transform leaves bin k at its bit-reversed
  // index, read there instead of reordering; the product of bin -k is the conjugate of bin k's.
  const auto* reversed = kBitReversed.data();
  for (int k = 0; k <= kCorrelation / 2; ++k) {
    const int mirror = (kCorrelation - k) & (kCorrelation - 1);
    const int at = reversed[k], mirrorAt = reversed[mirror];
    const float ar = 0.5f * (re[at] + re[mirrorAt]), ai = 0.5f * (im[at] - im[mirrorAt]);
    const float yr = 0.5f * (im[at] + im[mirrorAt]), yi = -0.5f * (re[at] - re[mirrorAt]);
    productRe[k] = ar * yr + ai * yi;
    productIm[k] = ar * yi - ai * yr;
    productRe[mirror] = productRe[k];
    productIm[mirror] = -productIm[k];
  }
  // The correlation is real: its even and odd lags come back as the real and imaginary parts of
  // one half-size inverse, of (P(k) + P(k + N/2)) + i (P(k) - P(k + N/2)) e^(2 pi i k / N).
  constexpr int kHalf = kCorrelation / 2;
  const float* cosine = kCorrelationFft.cosines(kLog2Correlation);
  const float* negativeSine = kCorrelationFft.negativeSines(kLog2Correlation);
  alignas(16) float packedRe[kHalf], packedIm[kHalf];
  for (int k = 0; k < kHalf; ++k) {
    const float sumRe = productRe[k] + productRe[k + kHalf];
    const float sumIm = productIm[k] + productIm[k + kHalf];
    const float diffRe = productRe[k] - productRe[k + kHalf];
    const float diffIm = productIm[k] - productIm[k + kHalf];
    const float c = cosine[k], sn = -negativeSine[k];
    packedRe[k] = sumRe - (diffRe * sn + diffIm * c);
    packedIm[k] = sumIm + (diffRe * c - diffIm * sn);
  }
  kCorrelationFft.transform(packedRe, packedIm, kLog2Correlation - 1, true);
  // Lag l sits at the bit-reversed place of l / 2 among the half-size bins.
  const auto correlation = [&](int lag) {
    const int at = reversed[lag >> 1] >> 1;
    return (lag & 1) != 0 ? packedIm[at] : packedRe[at];
  };
  // energy[i]: the sum of y[j]^2 over j < i, filled as far as the lags reach.
  double energy[kDecimated + 1];
  energy[0] = 0.0;
  int filled = 0;
  const auto fill = [&](int upTo) {
    for (; filled < upTo; ++filled)
      energy[filled + 1] = energy[filled] + double{y[filled]} * y[filled];
  };

  float dn[kMaxLag + 1];
  double runningAt[kMaxLag + 1];
  double running = 0.0;
  int tau = -1;
  constexpr double kUnscale = 1.0 / kCorrelation;
  // The transform's rounding spreads from the whole frame (both parts share one transform).
  const double rounding = 1e-5 * frameEnergy;
  // The first dip is taken as soon as the lag after it is known: longer lags only matter when
  // there is none.
  for (int lag = 1; lag <= kMaxLag && tau < 0; ++lag) {
    // Long lags leave fewer pairs inside the frame; their sum is scaled to the full window.
    const int count = std::min(kWindow, kDecimated - lag);
    fill(lag + count);
    const double energies = energy[count] + (energy[lag + count] - energy[lag]);
    const double difference = energies - 2.0 * kUnscale * correlation(lag);
    // A difference within that rounding is summed directly, or a frame that starts in silence
    // would look perfectly periodic; where both parts are silent it is zero.
    float sum = 0.0f;
    if (difference > rounding) {
      sum = static_cast<float>(difference);
    } else if (energies > 0.0) {
      sum = differenceSum(y, lag, count);
    }
    if (count < kWindow) sum *= static_cast<float>(kWindow) / static_cast<float>(count);
    running += sum;
    runningAt[lag] = running;
    dn[lag] = running == 0.0 ? 1.0f : static_cast<float>(sum * lag / running);
    const int t = lag - 1;
    if (t >= kMinCandidate && dn[t] < 0.15f && dn[t - 1] >= dn[t] && dn[t] <= dn[lag]) tau = t;
  }

  if (tau < 0) {
    tau = kMinCandidate;
    for (int t = kMinCandidate + 1; t <= kMaxCandidate; ++t) {
      if (dn[t] < dn[tau]) tau = t;
    }
    if (dn[tau] > 0.3f) {
      voicedHz = 0.0f; // unvoiced: the period keeps its last value
      return;
    }
  }

  // The dip and its neighbours again, summed directly: the fraction of a lag comes from small
  // differences the transform's rounding would blur.
  double around[3];
  for (int i = 0; i < 3; ++i) {
    const int lag = tau - 1 + i;
    const int count = std::min(kWindow, kDecimated - lag);
    float sum = differenceSum(y, lag, count);
    if (count < kWindow) sum *= static_cast<float>(kWindow) / static_cast<float>(count);
    around[i] = runningAt[lag] == 0.0 ? 1.0 : static_cast<float>(sum * lag / runningAt[lag]);
  }
  const double a = around[0], b = around[1], c = around[2];
  const double curve = a - 2.0 * b + c;
  double delta = 0.0;
  if (std::fabs(curve) > 1e-9) delta = std::clamp(0.5 * (a - c) / curve, -0.5, 0.5);
  period = std::clamp(2.0 * (tau + delta), kShortestPeriod, kLongestPeriod);
  voicedHz = static_cast<float>(48000.0 / period);
}

void PitchShifter::grainsAll(int v, double r) {
  const double latencySamples = kAllLatency;
  const auto now = static_cast<double>(time);
  if (!started[v]) {
    nextMark[v] = now + kHalfGrain;
    placedOne[v] = false;
    started[v] = true;
  }
  float* acc = outputRing[v];
  while (now >= nextMark[v] - kHalfGrain) {
    const double cm = nextMark[v];
    const int64_t centre = nearest(cm);
    const double s = cm - latencySamples + (placedOne[v] ? alignAll(v, cm - latencySamples, r) : 0);
    // The input the grain reads, copied once into plain memory (ratios reach 2 at most).
    const auto first = static_cast<int64_t>(std::floor(s - kHalfGrain * r)) - 1;
    const int length = std::min(static_cast<int>(2.0 * kHalfGrain * r) + 4, kMaxGrainInput);
    float input[kMaxGrainInput];
    for (int i = 0; i < length; ++i) input[i] = inputRing[static_cast<uint64_t>(first + i) & kMask];
    const auto base = static_cast<double>(first);
    for (int m = -kHalfGrain; m < kHalfGrain; ++m) {
      const double position = (s + m * r) - base;
      const auto i = static_cast<int>(position);
      const auto frac = static_cast<float>(position - i);
      const float sample = input[i] + (input[i + 1] - input[i]) * frac;
      acc[static_cast<uint64_t>(centre + m) & kMask] += kGrainWindow[m + kHalfGrain] * sample;
    }
    // Where this grain would read on at the next grain's centre.
    continuation[v] = s + kHalfGrain * r;
    placedOne[v] = true;
    nextMark[v] = cm + kHalfGrain;
  }
}

// The start offset from `base` whose input best continues the previous grain: the normalised
// correlation of the input before each candidate with the input before where the previous grain
// would have read on. Compared in the input, over the grain's overlap but at least one period, so
// a downward shift (whose overlap holds less than a period of input) still finds the period.
// Offsets reach half a period either way, so exactly one of them lines up with the waveform and
// the delay stays centred on the latency instead of drifting to one end; unvoiced input keeps a
// fixed reach. Coarse steps first, then every offset around the best, then a fraction.
double PitchShifter::alignAll(int v, double base, double r) const {
  const double limit = static_cast<double>(time) - kHalfGrain * r;
  const int wanted =
      voicedHz > 0.0f ? std::min(kSearch, static_cast<int>(std::ceil(0.5 * period)) + kCoarseStep)
                      : kUnvoicedSearch;
  const int reach = std::clamp(static_cast<int>(std::floor(limit - base)), 0, wanted);
  const double overlap = std::max(kHalfGrain * r, period);
  const int span =
      std::clamp(static_cast<int>(overlap) / kTermStep * kTermStep, kTermStep, kMaxAlignSpan);
  const int terms = span / kTermStep;
  float reference[kMaxAlignSpan / kTermStep];
  for (int j = 0; j < terms; ++j) reference[j] = inputAt(continuation[v] - span + j * kTermStep);
  float referenceEnergy, unused;
  dotAndEnergy(reference, reference, terms, unused, referenceEnergy);
  // The input every candidate may read, copied once so the correlations run over plain memory,
  // and again split into its four phases, so that each candidate's terms lie side by side.
  const auto first = static_cast<int64_t>(std::floor(base)) - reach - span;
  const int length = 2 * reach + span;
  float window[2 * kSearch + kMaxAlignSpan + kTermStep];
  for (int i = 0; i < length; ++i) {
    window[i] = inputRing[static_cast<uint64_t>(first + i) & kMask];
  }
  const int perPhase = (length + kTermStep - 1) / kTermStep;
  float phases[kTermStep][(2 * kSearch + kMaxAlignSpan) / kTermStep + 1];
  for (int q = 0; q < kTermStep; ++q) {
    for (int i = 0; i < perPhase; ++i) {
      phases[q][i] = inputRing[static_cast<uint64_t>(first + kTermStep * i + q) & kMask];
    }
  }
  const auto score = [&](int o) {
    float dot, energy;
    dotAndEnergy(reference, phases[(o + reach) % kTermStep] + (o + reach) / kTermStep, terms, dot,
                 energy);
    return dot / std::sqrt(energy * referenceEnergy + 1e-20f);
  };
  int best = 0;
  float bestScore = score(0);
  for (int o = -reach; o <= reach; o += kCoarseStep) {
    const float sc = score(o);
    if (sc > bestScore) bestScore = sc, best = o;
  }
  const int coarse = best;
  for (int o = std::max(-reach, coarse - kCoarseStep + 1);
       o <= std::min(reach, coarse + kCoarseStep - 1); ++o) {
    const float sc = score(o);
    if (sc > bestScore) bestScore = sc, best = o;
  }
  // To a fraction of a sample, from every sample of the span, so the grains of a steady tone keep
  // its exact period.
  if (best <= -reach || best >= reach) return best;
  float own[kMaxAlignSpan];
  for (int j = 0; j < span; ++j) own[j] = inputAt(continuation[v] - span + j);
  float ownEnergy;
  dotAndEnergy(own, own, span, unused, ownEnergy);
  const auto exact = [&](int o) {
    float dot, energy;
    dotAndEnergy(own, window + (o + reach), span, dot, energy);
    return dot / std::sqrt(energy * ownEnergy + 1e-20f);
  };
  const double a = exact(best - 1), b = exact(best), c = exact(best + 1);
  const double curve = a - 2.0 * b + c;
  return curve < 0.0 ? best + std::clamp(0.5 * (a - c) / curve, -0.5, 0.5) : best;
}

// The point within an eighth of a period around `predicted` whose two-period neighbourhood
// (every fourth sample) correlates best (normalised) with the Hann-weighted neighbourhood of
// `previous`, to a fraction of a sample. The neighbourhoods end where the input that has arrived
// ends for the latest candidate, so every candidate is compared over the same offsets.
double PitchShifter::followWaveform(double previous, double predicted, double p, int w) const {
  const auto now = static_cast<double>(time);
  const int reach = std::max(1, static_cast<int>(p / 8.0));
  const int64_t anchor = nearest(previous);
  const int64_t base = nearest(predicted);
  const int64_t arrived = static_cast<int64_t>(time) - (base + reach) + 1;
  const int end = static_cast<int>(std::min<int64_t>(w, arrived));
  if (end <= -w) return predicted;
  const int terms = (end + w + kTermStep - 1) / kTermStep;
  float reference[kMaxFollowTerms];
  for (int j = 0; j < terms; ++j) {
    reference[j] = hannTable[kTermStep * j] *
                   inputRing[static_cast<uint64_t>(anchor - w + j * kTermStep) & kMask];
  }
  // The input of all candidates split into its four phases, so that each candidate's terms lie
  // side by side.
  const int count = 2 * reach + 1;
  const int perPhase = (count + kTermStep - 1) / kTermStep + terms;
  const int64_t first = base - reach - w;
  float phases[kTermStep][(2 * kMaxReach + kTermStep) / kTermStep + kMaxFollowTerms];
  for (int q = 0; q < kTermStep; ++q) {
    for (int i = 0; i < perPhase; ++i) {
      phases[q][i] = inputRing[static_cast<uint64_t>(first + kTermStep * i + q) & kMask];
    }
  }
  float scores[2 * kMaxReach + 1];
  for (int o = 0; o < count; ++o) {
    float dot, energy;
    dotAndEnergy(reference, phases[o % kTermStep] + o / kTermStep, terms, dot, energy);
    scores[o] = dot / std::sqrt(energy + 1e-12f);
  }
  int best = 0;
  for (int i = 1; i < count; ++i) {
    if (scores[i] > scores[best]) best = i;
  }
  double delta = 0.0;
  if (best > 0 && best + 1 < count) {
    const double a = scores[best - 1], b = scores[best], c = scores[best + 1];
    const double curve = a - 2.0 * b + c;
    if (curve < 0.0) delta = std::clamp(0.5 * (a - c) / curve, -0.5, 0.5);
  }
  // The reference sat at the rounded previous mark: carry its fraction over, so rounding never
  // accumulates from mark to mark.
  const double found =
      static_cast<double>(base - reach + best) + delta + (previous - static_cast<double>(anchor));
  return std::min(found, now);
}

// Adds offsets [from, to) of grain g, skipping cells already played out (they would resurface one
// ring turn later); contiguous runs between the rings' wrap points.
void PitchShifter::addGrain(int v, const PendingGrain& g, int from, int to) {
  from = static_cast<int>(std::clamp<int64_t>(static_cast<int64_t>(time) - g.centre, from, to));
  if (from >= to) return;
  float weights[2 * kMaxHalfGrain + 4];
  const float* table = hannTable + (from + g.halfWidth);
  if (g.halfWidth != hannWidth) {
    hannWeights(weights, g.halfWidth, from, to - from);
    table = weights;
  }
  float* acc = outputRing[v];
  for (int m = from; m < to;) {
    const uint64_t at = static_cast<uint64_t>(g.centre + m) & kMask;
    const uint64_t src = static_cast<uint64_t>(g.source + m) & kMask;
    const int run = static_cast<int>(
        std::min<uint64_t>({static_cast<uint64_t>(to - m), kRing - at, kRing - src}));
    float* out = acc + at;
    const float* x = inputRing + src;
    const float* weight = table + (m - from);
    for (int j = 0; j < run; ++j) out[j] += weight[j] * g.gain * x[j];
    m += run;
  }
}

void PitchShifter::completeGrains(int v) {
  int kept = 0;
  for (int i = 0; i < pendingCount[v]; ++i) {
    PendingGrain g = pending[v][i];
    const int64_t arrived = static_cast<int64_t>(time) - g.source + 1;
    const int to = static_cast<int>(std::min<int64_t>(g.halfWidth, arrived));
    if (to > g.next) {
      addGrain(v, g, g.next, to);
      g.next = to;
    }
    if (g.next < g.halfWidth) pending[v][kept++] = g;
  }
  pendingCount[v] = kept;
}

void PitchShifter::grainsVoice(int v, double r) {
  const double latencySamples = kVoiceLatency;
  const auto now = static_cast<double>(time);
  if (pendingCount[v] > 0 && time % kCompleteEvery == 0) completeGrains(v);
  const double p = period;
  // Shifted up, a grain reaches one output period either way, so neighbours overlap by half.
  // Grains two input periods long would cancel each other's fundamental, and a soft high voice,
  // whose fundamental stands far above its other harmonics, would keep its own pitch. Shifted
  // down they stay two periods long as far as they may.
  const double half = r > 1.0 ? std::min(p / r, 0.5 * (latencySamples - 0.5 * p))
                              : std::min(p, static_cast<double>(kMaxHalfGrain));
  // The step to the next grain uses the period detected when that grain is due, not the one of
  // the previous grain's time: a detection much nearer to the input the grain reads, so the
  // shifted pitch follows a gliding voice instead of trailing it.
  if (placedOne[v]) nextMark[v] = lastMark[v] + p / r;
  if (started[v] && now < nextMark[v] - half) {
    scheduleVoice(v, half);
    return;
  }
  const int w = static_cast<int>(half);
  if (w >= 1 && w != hannWidth) {
    hannWeights(hannTable, w, -w, 2 * w);
    hannWidth = w;
  }
  if (!started[v]) {
    nextMark[v] = now + half;
    analysisMark[v] = nextMark[v] - latencySamples;
    placedOne[v] = false;
    started[v] = true;
  }
  const float gain = r < 1.0 ? static_cast<float>(1.0 / std::sqrt(r)) : 1.0f;
  while (now >= nextMark[v] - half) {
    const double x = nextMark[v];
    // The analysis grid point nearest to where this grain's input lies; following the waveform
    // needs its search to end on input that has arrived.
    const double k = std::round((x - latencySamples - analysisMark[v]) / p);
    double position = analysisMark[v] + k * p;
    const double reach = std::max(1.0, std::floor(p / 8.0));
    while (position + reach + 1.0 > now) position -= p;
    // Once the grid has moved on by whole periods, follow the waveform: the new mark is where the
    // input best repeats the neighbourhood of the previous one, so successive marks stay one
    // period apart on the waveform instead of hopping between its peaks.
    if (voicedHz > 0.0f && position != analysisMark[v] && w >= 1) {
      position = followWaveform(analysisMark[v], position, p, w);
    }
    analysisMark[v] = position;
    if (w >= 1) {
      PendingGrain g{nearest(x), nearest(position), w, -w, gain};
      const int64_t arrived = static_cast<int64_t>(time) - g.source + 1;
      g.next = static_cast<int>(std::clamp<int64_t>(arrived, -w, w));
      addGrain(v, g, -w, g.next);
      if (g.next < w && pendingCount[v] < kPendingGrains) pending[v][pendingCount[v]++] = g;
    }
    lastMark[v] = x;
    placedOne[v] = true;
    nextMark[v] = x + p / r;
  }
  scheduleVoice(v, half);
}

// Until the period or the ratio changes, nothing happens to the voice before its next grain is
// due or its pending grains' next completion.
void PitchShifter::scheduleVoice(int v, double half) {
  auto due = static_cast<uint64_t>(std::max(0.0, std::ceil(nextMark[v] - half)));
  if (pendingCount[v] > 0) due = std::min(due, (time / kCompleteEvery + 1) * kCompleteEvery);
  voiceDue[v] = std::max(due, time + 1);
}

// ---- the three effects ----

namespace {

PitchShifter::Mode modeOf(float value) {
  return value >= 0.5f ? PitchShifter::Mode::all : PitchShifter::Mode::voice;
}

constexpr int kMajor[7] = {0, 2, 4, 5, 7, 9, 11};
constexpr int kMinor[7] = {0, 2, 3, 5, 7, 8, 10};
constexpr float kVoicePan[3] = {-1.0f, 1.0f, 0.0f};

int floorDiv(int a, int b) {
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// Note number (key 0 = C) of scale degree d; scale 0 major, 1 minor, 2 chromatic.
int degreePitch(int d, int key, int scale) {
  const int perOctave = scale == 2 ? 12 : 7;
  const int octave = floorDiv(d, perOctave);
  const int within = d - perOctave * octave;
  const int semis = scale == 0 ? kMajor[within] : scale == 1 ? kMinor[within] : within;
  return key + 12 * octave + semis;
}

} // namespace

bool InputFx::pitchDetectsWithin(uint32_t frames) const {
  constexpr FxId kShifting[3] = {FxId::pitch, FxId::octaver, FxId::harmonizer};
  for (int j = 0; j < 3; ++j) {
    const FxId id = kShifting[j];
    const bool running = wetLevel[id] > 0.0f || enabled[id].load(std::memory_order_relaxed);
    if (running && shifters[j].detectsWithin(frames)) return true;
  }
  return false;
}

void InputFx::pitch(float* left, float* right, uint32_t frames) {
  const float semitones = params[FxId::pitch][1].load(std::memory_order_relaxed);
  const float mix = params[FxId::pitch][2].load(std::memory_order_relaxed) / 100.0f;
  const PitchShifter::Mode mode = modeOf(params[FxId::pitch][0].load(std::memory_order_relaxed));
  const auto ratio = static_cast<float>(std::exp2(semitones / 12.0));

  for (uint32_t i = 0; i < frames; ++i) monoIn[i] = (left[i] + right[i]) * 0.5f;
  float* out[1] = {voiceOut[0]};
  const uint32_t delay = shifters[0].process(monoIn, out, &ratio, 1, frames, mode);

  // The dry pair waits exactly as long as the shifted voice.
  const uint32_t lineFrames = static_cast<uint32_t>(pitchDry.size() / 2);
  float* line = pitchDry.data();
  for (uint32_t i = 0; i < frames; ++i) {
    const uint32_t write = pitchDryIndex;
    line[2 * write] = left[i];
    line[2 * write + 1] = right[i];
    const uint32_t read = (write + lineFrames - delay) % lineFrames;
    const float dryL = line[2 * read];
    const float dryR = line[2 * read + 1];
    pitchDryIndex = write + 1 == lineFrames ? 0 : write + 1;
    const float shifted = voiceOut[0][i];
    left[i] = dryL * (1.0f - mix) + shifted * mix;
    right[i] = dryR * (1.0f - mix) + shifted * mix;
  }
}

void InputFx::octaver(float* left, float* right, uint32_t frames) {
  const PitchShifter::Mode mode = modeOf(params[FxId::octaver][0].load(std::memory_order_relaxed));
  const float level1 = params[FxId::octaver][1].load(std::memory_order_relaxed) / 100.0f;
  const float level2 = params[FxId::octaver][2].load(std::memory_order_relaxed) / 100.0f;
  const float warmth = params[FxId::octaver][3].load(std::memory_order_relaxed);
  const auto pole = static_cast<float>(std::exp(-2.0 * kPi * warmth / 48000.0));

  for (uint32_t i = 0; i < frames; ++i) monoIn[i] = (left[i] + right[i]) * 0.5f;
  const float ratios[2] = {0.5f, 0.25f};
  float* out[2] = {voiceOut[0], voiceOut[1]};
  const int voices = level2 > 0.0f ? 2 : 1;
  shifters[1].process(monoIn, out, ratios, voices, frames, mode);
  if (voices == 1) std::fill_n(voiceOut[1], frames, 0.0f);

  const float follow = 1.0f - pole;
  for (uint32_t i = 0; i < frames; ++i) {
    octaverLow[0] += (voiceOut[0][i] - octaverLow[0]) * follow;
    octaverLow[1] += (voiceOut[1][i] - octaverLow[1]) * follow;
    const float wet = octaverLow[0] * level1 + octaverLow[1] * level2;
    left[i] += wet;
    right[i] += wet;
  }
}

void InputFx::harmonizer(float* left, float* right, uint32_t frames) {
  const PitchShifter::Mode mode =
      modeOf(params[FxId::harmonizer][0].load(std::memory_order_relaxed));
  const int key = static_cast<int>(params[FxId::harmonizer][1].load(std::memory_order_relaxed));
  const int scale = static_cast<int>(params[FxId::harmonizer][2].load(std::memory_order_relaxed));
  int steps[3];
  for (int j = 0; j < 3; ++j) {
    steps[j] = static_cast<int>(params[FxId::harmonizer][3 + j].load(std::memory_order_relaxed));
  }
  const float mix = params[FxId::harmonizer][6].load(std::memory_order_relaxed) / 100.0f;
  const float width = params[FxId::harmonizer][7].load(std::memory_order_relaxed) / 100.0f;

  // Voices land on the scale relative to the sung pitch of the previous detection.
  const float f0 = shifters[2].voicedFrequency();
  if (f0 > 0.0f) {
    const double note = 69.0 + 12.0 * std::log2(f0 / 440.0);
    // Degrees rise with d: the last one at or below the note, or the next one when strictly
    // nearer (the lower one wins a tie), within degrees -60..90.
    int below = -60, above = 90;
    if (degreePitch(above, key, scale) <= note) {
      below = above;
    } else {
      while (above - below > 1) {
        const int middle = below + (above - below) / 2;
        (degreePitch(middle, key, scale) <= note ? below : above) = middle;
      }
    }
    int nearestDegree = below;
    if (below < 90 && std::fabs(degreePitch(below + 1, key, scale) - note) <
                          std::fabs(degreePitch(below, key, scale) - note)) {
      nearestDegree = below + 1;
    }
    for (int j = 0; j < 3; ++j) {
      const double target =
          std::exp2((degreePitch(nearestDegree + steps[j], key, scale) - note) / 12.0);
      harmonizerRatio[j] += (static_cast<float>(target) - harmonizerRatio[j]) * 0.3f;
    }
  }

  const int voices = steps[2] != 0 ? 3 : steps[1] != 0 ? 2 : steps[0] != 0 ? 1 : 0;
  if (voices == 0) return;
  for (uint32_t i = 0; i < frames; ++i) monoIn[i] = (left[i] + right[i]) * 0.5f;
  float* out[3] = {voiceOut[0], voiceOut[1], voiceOut[2]};
  shifters[2].process(monoIn, out, harmonizerRatio, voices, frames, mode);

  float toLeft[3] = {}, toRight[3] = {};
  for (int j = 0; j < voices; ++j) {
    if (steps[j] == 0) continue;
    const float pan = kVoicePan[j] * width;
    toLeft[j] = 1.0f - std::max(pan, 0.0f);
    toRight[j] = 1.0f - std::max(-pan, 0.0f);
  }
  for (uint32_t i = 0; i < frames; ++i) {
    float sumL = 0.0f, sumR = 0.0f;
    for (int j = 0; j < voices; ++j) {
      sumL += voiceOut[j][i] * toLeft[j];
      sumR += voiceOut[j][i] * toRight[j];
    }
    left[i] += mix * sumL;
    right[i] += mix * sumR;
  }
}

} // namespace velto
