// The echo canceller (adaptive partitioned filter plus residual suppression) and the bank's stage
// around it that runs ahead of the noise filter and the chain: far-end collection from the bus
// rings, 128-frame blocks, the 10 ms fade and the reset request.
#include "effects/echo_canceller.h"

#include "effects/echo_canceller_kernels.h"

#include "core/stereo_ring.h"
#include "effects/input_fx.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <xmmintrin.h>

namespace velto {

namespace {

constexpr int kLog2Frame = 8;
constexpr float kQuietFar = 1e-8f;
// Step control: the median of the blocks' error over estimate (in dB, moving 0.05 dB a block,
// 19 dB a second) is the share of the estimate the filter still misses; a block 10 dB above it
// is a near talker.
constexpr float kRatioStepDb = 0.05f;
constexpr float kLowestRatioDb = -60.0f;
constexpr float kHighestRatioDb = 10.0f;
constexpr float kTalkMarginDb = 10.0f;
constexpr int32_t kTalkHoldBlocks = 4;
constexpr float kMinLeak = 0.001f; // -30 dB: no filter is trusted beyond that
// First learning, before any block is held as a near talker: full speed over 5.3 s of far-end
// activity, so that the sounds a voice brings late in it are learned rather than held.
constexpr float kFirstStep = 0.6f;
constexpr float kFirstBlocks = 2000.0f;
constexpr float kLeastStepScale = 0.0625f; // after reverts and relearns in quick succession
constexpr int32_t kRapidSpans = 40;        // 10 s of far-end activity
constexpr float kRegularisation = 1e-9f + 1e-6f;
// The step's regularisation also follows the long-term level of what it is normalised by (about
// 1.3 s of far-end activity), so that the first blocks after a pause, whose history is nearly
// empty, cannot throw the filter off with the microphone's noise.
constexpr float kLongTermRegularisation = 0.01f;
constexpr float kLongTermSmooth = 0.998f;
// The update runs along what each far-end frame adds to the one before it: a share of the lag-one
// correlation of each bin's history is taken out of its input vector (an affine projection of
// order two, damped), so that a voice's steady harmonics do not hold the learning back.
constexpr float kDecorrelation = 0.7f;
// Weight uncertainty: where it starts, the share of a weight's power it regains per block (the
// room may move), the least it keeps, and how far a step lowers it (a tenth of the step's share).
constexpr float kStartUncertainty = 1.0f;
constexpr float kDrift = 1e-4f;
constexpr float kLeastUncertainty = 1e-6f;
constexpr float kShrink = 0.1f;
// Every partition keeps this share of the largest partition's weight in its step, so none stops
// learning; kept low, the empty lags ahead of a late echo take little of the step.
constexpr float kPartitionFloor = 0.05f;
// A block well above the usual ratio that the far end explains (coherent echo the filter has
// not learned yet) is learned from, not held against.
constexpr float kExplainedLearn = 0.6f;
// Unlearned echo: smoothing of the cross-spectra and powers (0.98 a block; a lag renewed every
// fourth block keeps about 140 ms), the share of the error that must be explained before the
// suppressor acts on it (a near talker keeps the share low), and how hard it then acts.
constexpr float kUnlearnedSmooth = 0.98f;
constexpr float kUnlearnedGate = 0.6f;
constexpr float kUnlearnedGain = 4.0f;
constexpr float kUnlearnedLagShare = 0.03f;
// Chance alone gives each lag that counts a coherence of (1 - a4)/(1 + a4); above this sum (over
// about 22 lags) it tells echo from a near talker no more.
constexpr float kMostChance = 0.9f;
// The suppressor acts fully while at most a quarter of the blocks of the last second or so had a
// spread filter that misses much of the echo, not at all above three quarters.
constexpr float kSpreadSmooth = 0.997f;
constexpr float kSpreadTrusted = 0.25f;
constexpr float kSpreadUntrusted = 0.75f;
// A spread filter that leaves less than a thousandth of its estimate (the reverberant room's
// long tail) holds its echo path all the same.
constexpr float kSpreadMissDb = -30.0f;
// Per-bin leak: starts at the whole estimate and moves 0.02 dB a block (7.5 dB a second), only in
// blocks within 3 dB of the usual ratio, where no near talker can lift it. Above a tenth it counts
// as a tenth; where it exceeds the whole filter's leak the suppressor over-subtracts by their
// ratio. A second tracker climbs five times as fast as it falls: it follows the bin's upper
// sixth, where a voice's sounds the filter has not met yet show. The suppressor trusts it while
// the far end talks alone and the median once a near talker has been heard in more than 60 % of
// the blocks of the last second or so, so that a talker is not over-subtracted.
constexpr float kBinLeakStep = 1.0046158f; // 10^(0.02 / 10)
constexpr float kBinLeakRise = 1.0232930f; // 10^(0.1 / 10)
constexpr float kTalkShareSmooth = 0.997f;
constexpr float kDoubleTalkShare = 0.6f;
constexpr float kBinLeakStart = 1.0f;
constexpr float kBinLeakLeast = 1e-6f;
constexpr float kBinLeakCap = 0.1f;
constexpr float kBinEchoOnlyDb = 3.0f;

void zero(float* v, size_t n) {
  std::memset(v, 0, n * sizeof(float));
}

// The per-bin loops of the filter and its update, over the first 128 bins (a count the compiler
// can vectorise without a remainder) and then over the last one.
constexpr int kEvenBins = EchoCanceller::kBins - 1;

// Four bins at a time for the per-bin loops below, with the same operations per bin as one at a
// time; the last bin (128) goes alone.
inline __m128 select(__m128 mask, __m128 yes, __m128 no) {
  return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
}

inline __m128 power4(const float* re, const float* im, int k) {
  const __m128 r = _mm_loadu_ps(re + k), i = _mm_loadu_ps(im + k);
  return _mm_add_ps(_mm_mul_ps(r, r), _mm_mul_ps(i, i));
}

} // namespace

static_assert(EchoCanceller::kBins == aecsimd::kBins &&
              EchoCanceller::kPartitions == aecsimd::kPartitions);

EchoCanceller::EchoCanceller()
    : fftSetup(std::make_unique<platform::dsp::FftSetup>(kLog2Frame)),
      kernels(&aecsimd::widestKernels()) {
  for (int n = 0; n < kFrame; ++n) {
    window[n] = static_cast<float>(
        std::sqrt(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (n + 0.5) / kFrame)));
  }
  zero(splitRe_, kFrame / 2);
  zero(splitIm_, kFrame / 2);
  zero(frame_, kFrame);
  zero(specRe_, kBins);
  zero(specIm_, kBins);
  zero(spec2Re_, kBins);
  zero(spec2Im_, kBins);
  reset();
}

EchoCanceller::~EchoCanceller() = default;

void EchoCanceller::clearFilter() {
  std::memset(filterRe, 0, sizeof(filterRe));
  std::memset(filterIm, 0, sizeof(filterIm));
  std::memset(crossRe, 0, sizeof(crossRe));
  std::memset(crossIm, 0, sizeof(crossIm));
  zero(lagWeight, kPartitions);
  zero(errorSmooth, kBins);
  zero(farSmooth, kBins);
  zero(unlearned, kBins);
  std::memset(groupSum, 0, sizeof(groupSum));
  lagGroup = 0;
  explained = 0.0f;
  std::fill(std::begin(partitionShare), std::end(partitionShare), 1.0f);
  std::fill(std::begin(binLeak), std::end(binLeak), kBinLeakStart);
  std::fill(std::begin(binLeakHigh), std::end(binLeakHigh), kBinLeakStart);
  talkShare = 0.0f;
  for (auto& row : uncertainty) std::fill(std::begin(row), std::end(row), kStartUncertainty);
}

// A filter learned anew starts from full-speed learning and forgets what it knew of its leak.
void EchoCanceller::relearn() {
  clearFilter();
  haveGood = false;
  badSpans = 0;
  stepScale = 1.0f;
  suppressionDb = 0.0f;
  echoReturnDb = 0.0f;
  nearPower = errorPower = 0.0f;
  leak = 1.0f;
  adapted = false;
  adaptedSum = 0.0f;
  talkHold = 0;
  usualRatioDb = 10.0f;
}

void EchoCanceller::judgeSpan(float nearEnergy, float errorEnergy) {
  spanNear += nearEnergy;
  spanError += errorEnergy;
  if (++spanBlocks < kSpanBlocks) return;
  const float nearSum = spanNear, errorSum = spanError;
  spansSinceRelearn = std::min(spansSinceRelearn + 1, kRapidSpans);
  spanNear = spanError = 0.0f;
  spanBlocks = 0;
  if (errorSum <= 0.5f * nearSum) {
    // At least 3 dB removed over the span: this filter (once this block's update is done) is
    // worth going back to.
    dueCopy_ = GoodCopy::keep;
    haveGood = true;
    badSpans = 0;
    stepScale = std::min(2.0f * stepScale, 1.0f);
    futileLearnings = 0;
    nextRestBlocks = kFirstRestBlocks;
  } else if (errorSum > nearSum + 1e-9f) {
    if (++badSpans == 1 && haveGood) {
      dueCopy_ = GoodCopy::restore; // after this block's update, which it overrides
      stepScale = std::max(0.5f * stepScale, kLeastStepScale);
      ++reverts;
    } else {
      // Even the last good filter does not fit: the echo path has changed, learn it anew. A
      // filter that fails again soon after (a near talker all along, most likely) learns anew at
      // half the step of the last time, or it would fail the same way for as long as the talker
      // goes on.
      relearnScale =
          spansSinceRelearn < kRapidSpans ? std::max(0.5f * relearnScale, kLeastStepScale) : 1.0f;
      spansSinceRelearn = 0;
      futileLearnings = haveGood ? 0 : futileLearnings + 1;
      // The update still to do leaves traces a relearning keeps (the step normaliser's level,
      // the constraint's turn, the directions lent to the other channel).
      adaptPending();
      relearn();
      stepScale = relearnScale;
      ++divergences;
      if (futileLearnings >= kFutileLearnings) {
        restBlocks = nextRestBlocks;
        nextRestBlocks = std::min(2 * nextRestBlocks, kLongestRestBlocks);
      }
    }
  }
}

void EchoCanceller::reset() {
  adaptDue_ = false;
  dueCopy_ = GoodCopy::none;
  directionsFresh = false;
  std::memset(historyRe, 0, sizeof(historyRe));
  std::memset(historyIm, 0, sizeof(historyIm));
  std::memset(historyPower, 0, sizeof(historyPower));
  std::memset(pairRe, 0, sizeof(pairRe));
  std::memset(pairIm, 0, sizeof(pairIm));
  std::fill(std::begin(lagSumRe), std::end(lagSumRe), 0.0);
  std::fill(std::begin(lagSumIm), std::end(lagSumIm), 0.0);
  std::fill(std::begin(lagPowerSum), std::end(lagPowerSum), 0.0);
  farLongTerm = 0.0f;
  newest = 0;
  zero(previousFar, kBlock);
  constraintIndex = 0;
  zero(previousError, kBlock);
  zero(previousEstimate, kBlock);
  std::fill(std::begin(gains), std::end(gains), 1.0f);
  zero(overlapTail, kBlock);
  quietCount = 0;
  divergences = 0;
  spanNear = 0.0f;
  spanError = 0.0f;
  spanBlocks = 0;
  reverts = 0;
  relearnScale = 1.0f;
  spansSinceRelearn = kRapidSpans;
  futileLearnings = 0;
  restBlocks = 0;
  nextRestBlocks = kFirstRestBlocks;
  spreadShare = 0.0f;
  relearn();
}

// The platform transform packs N real samples as N/2 complex values and returns twice the DFT;
// the inverse of a packed plain DFT gives N times the signal.
void EchoCanceller::fwd(const float* time, float* re, float* im) {
  platform::dsp::SplitComplex split{splitRe_, splitIm_};
  platform::dsp::ctoz(time, split, kFrame / 2);
  fftSetup->realInPlace(split, kLog2Frame, platform::dsp::FftDirection::forward);
  platform::dsp::scale(splitRe_, 0.5f, re, kFrame / 2);
  platform::dsp::scale(splitIm_, 0.5f, im, kFrame / 2);
  re[kFrame / 2] = im[0];
  im[0] = 0.0f;
  im[kFrame / 2] = 0.0f;
}

void EchoCanceller::inv(const float* re, const float* im, float* time) {
  std::memcpy(splitRe_, re, sizeof(splitRe_));
  std::memcpy(splitIm_, im, sizeof(splitIm_));
  splitIm_[0] = re[kFrame / 2];
  platform::dsp::SplitComplex split{splitRe_, splitIm_};
  fftSetup->realInPlace(split, kLog2Frame, platform::dsp::FftDirection::inverse);
  platform::dsp::ztoc(split, time, kFrame / 2);
  platform::dsp::scale(time, 1.0f / kFrame, time, kFrame);
}

void EchoCanceller::addFarFrame(const float* farBlock) {
  std::memcpy(frame_, previousFar, sizeof(previousFar));
  std::memcpy(frame_ + kBlock, farBlock, sizeof(float) * kBlock);
  std::memcpy(previousFar, farBlock, sizeof(previousFar));
  const int before = newest;
  newest = (newest + 1) % kPartitions;
  // The lag sums cover the pairs of neighbouring frames the history holds: the oldest frame
  // (overwritten now) and its pair with the next one leave them.
  const int oldestPair = (newest + 1) % kPartitions;
  for (int k = 0; k < kBins; ++k) {
    lagPowerSum[k] -= historyPower[newest][k];
    lagSumRe[k] -= pairRe[oldestPair][k];
    lagSumIm[k] -= pairIm[oldestPair][k];
  }
  float* re = historyRe[newest];
  float* im = historyIm[newest];
  float* power = historyPower[newest];
  fwd(frame_, re, im);
  const float* pr = historyRe[before];
  const float* pi = historyIm[before];
  for (int k = 0; k < kBins; ++k) {
    power[k] = re[k] * re[k] + im[k] * im[k];
    pairRe[newest][k] = re[k] * pr[k] + im[k] * pi[k];
    pairIm[newest][k] = im[k] * pr[k] - re[k] * pi[k];
    lagSumRe[k] += pairRe[newest][k];
    lagSumIm[k] += pairIm[newest][k];
    lagPowerSum[k] += historyPower[before][k];
  }
  // Counted anew once per turn of the history, so that nothing a running sum picked up (an
  // overflowing frame, rounding) outlives the frames it came from.
  if (newest == 0) recountLags();
}

void EchoCanceller::recountLags() {
  const int oldest = (newest + 1) % kPartitions;
  for (int k = 0; k < kBins; ++k) lagSumRe[k] = lagSumIm[k] = lagPowerSum[k] = 0.0;
  for (int slot = 0; slot < kPartitions; ++slot) {
    if (slot != oldest) {
      for (int k = 0; k < kBins; ++k) {
        lagSumRe[k] += pairRe[slot][k];
        lagSumIm[k] += pairIm[slot][k];
      }
    }
    if (slot != newest) {
      for (int k = 0; k < kBins; ++k) lagPowerSum[k] += historyPower[slot][k];
    }
  }
}

// The windowed 256-point frames of the last two error blocks (specRe_/specIm_) and of the last two
// estimate blocks (spec2Re_/spec2Im_): what the step control and the suppressor look at.
void EchoCanceller::spectra(const float* error, const float* estimate) {
  for (int n = 0; n < kBlock; ++n) {
    frame_[n] = previousError[n] * window[n];
    frame_[n + kBlock] = error[n] * window[n + kBlock];
  }
  fwd(frame_, specRe_, specIm_);
  for (int n = 0; n < kBlock; ++n) {
    frame_[n] = previousEstimate[n] * window[n];
    frame_[n + kBlock] = estimate[n] * window[n + kBlock];
  }
  fwd(frame_, spec2Re_, spec2Im_);
}

// Step size per bin (into step) from the residual echo the filter leaves against the error it
// sees; false when nothing may adapt (a quiet far end, a near talker).
bool EchoCanceller::adaptStep(float errorEnergy, float estimateEnergy, float farEnergy,
                              const float* estimate, float* step) {
  if (farEnergy <= kQuietFar) return false;
  // A near talker: the error stands far above what it usually is against the estimate.
  // Adaptation holds while it lasts and a little after; the median of that ratio moves only
  // outside such spans, so a long talk cannot drag it up.
  const float ratioDb = 10.0f * std::log10((errorEnergy + 1e-12f) / (estimateEnergy + 1e-12f));
  if (adapted && explained < kExplainedLearn && ratioDb > usualRatioDb + kTalkMarginDb) {
    talkHold = kTalkHoldBlocks;
  }
  talkShare *= kTalkShareSmooth;
  if (talkHold > 0) {
    talkShare += 1.0f - kTalkShareSmooth;
    --talkHold;
    ++quietCount;
    return false;
  }
  quietCount = 0;
  usualRatioDb += ratioDb < usualRatioDb ? -kRatioStepDb : kRatioStepDb;
  usualRatioDb = std::clamp(usualRatioDb, kLowestRatioDb, kHighestRatioDb);
  leak = std::clamp(std::pow(10.0f, 0.1f * usualRatioDb), kMinLeak, 1.0f);
  echoReturnDb = -10.0f * std::log10(leak);

  if (ratioDb < usualRatioDb + kBinEchoOnlyDb) {
    const __m128 fall = _mm_set1_ps(kBinLeakStep), rise = _mm_set1_ps(kBinLeakRise);
    const __m128 least = _mm_set1_ps(kBinLeakLeast), most = _mm_set1_ps(kBinLeakStart);
    for (int k = 0; k < kEvenBins; k += 4) {
      const __m128 e2 = power4(specRe_, specIm_, k);
      const __m128 y2 = power4(spec2Re_, spec2Im_, k);
      const __m128 keep = _mm_cmplt_ps(y2, _mm_set1_ps(1e-12f));
      const __m128 leakK = _mm_loadu_ps(binLeak + k);
      const __m128 moved = select(_mm_cmplt_ps(e2, _mm_mul_ps(leakK, y2)), _mm_div_ps(leakK, fall),
                                  _mm_mul_ps(leakK, fall));
      _mm_storeu_ps(binLeak + k, select(keep, leakK, _mm_min_ps(_mm_max_ps(moved, least), most)));
      const __m128 high = _mm_loadu_ps(binLeakHigh + k);
      const __m128 highMoved = select(_mm_cmplt_ps(e2, _mm_mul_ps(high, y2)),
                                      _mm_div_ps(high, fall), _mm_mul_ps(high, rise));
      _mm_storeu_ps(binLeakHigh + k,
                    select(keep, high, _mm_min_ps(_mm_max_ps(highMoved, least), most)));
    }
    for (int k = kEvenBins; k < kBins; ++k) {
      const float e2 = specRe_[k] * specRe_[k] + specIm_[k] * specIm_[k];
      const float y2 = spec2Re_[k] * spec2Re_[k] + spec2Im_[k] * spec2Im_[k];
      if (y2 < 1e-12f) continue;
      const float moved =
          e2 < binLeak[k] * y2 ? binLeak[k] / kBinLeakStep : binLeak[k] * kBinLeakStep;
      binLeak[k] = std::clamp(moved, kBinLeakLeast, kBinLeakStart);
      const float high = binLeakHigh[k];
      binLeakHigh[k] = std::clamp(e2 < high * y2 ? high / kBinLeakStep : high * kBinLeakRise,
                                  kBinLeakLeast, kBinLeakStart);
    }
  }
  if (!adapted) {
    // First learning: full speed until the filter has seen a few seconds of echo.
    for (int k = 0; k < kBins; ++k) step[k] = kFirstStep * relearnScale;
    adaptedSum += kFirstStep;
    if (adaptedSum > kFirstStep * kFirstBlocks) adapted = true;
    return true;
  }
  // The residual echo is leak x |Y|^2 per bin. Each bin steps by its residual over its error,
  // blended with the whole block's (at most one half); the spectra are the very ones the
  // gradient is made of, so whatever a near talker leaks into a bin slows that bin.
  blockSpectrum(estimate, yGradRe_, yGradIm_);
  const float whole = std::min(3.0f * leak * estimateEnergy / (errorEnergy + 1e-20f), 0.5f);
  const __m128 vLeak = _mm_set1_ps(leak),
               vWhole = _mm_mul_ps(_mm_set1_ps(0.3f), _mm_set1_ps(whole));
  for (int k = 0; k < kEvenBins; k += 4) {
    const __m128 e2 = _mm_add_ps(power4(gradRe_, gradIm_, k), _mm_set1_ps(1e-12f));
    const __m128 y2 = power4(yGradRe_, yGradIm_, k);
    const __m128 r = _mm_min_ps(_mm_mul_ps(vLeak, y2), _mm_mul_ps(_mm_set1_ps(0.5f), e2));
    _mm_storeu_ps(
        step + k,
        _mm_div_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.7f), r), _mm_mul_ps(vWhole, e2)), e2));
  }
  for (int k = kEvenBins; k < kBins; ++k) {
    const float e2 = gradRe_[k] * gradRe_[k] + gradIm_[k] * gradIm_[k] + 1e-12f;
    const float y2 = yGradRe_[k] * yGradRe_[k] + yGradIm_[k] * yGradIm_[k];
    const float r = std::min(leak * y2, 0.5f * e2);
    step[k] = (0.7f * r + 0.3f * whole * e2) / e2;
  }
  return true;
}

// The spectra of the error block and of the estimate block, each after 128 zeros: the gradient
// and what the step weighs it against. Both are needed only while the far end sounds, the second
// only once the first learning is over.
void EchoCanceller::blockSpectrum(const float* block, float* re, float* im) {
  zero(frame_, kBlock);
  std::memcpy(frame_ + kBlock, block, sizeof(float) * kBlock);
  fwd(frame_, re, im);
}

void EchoCanceller::trackUnlearned() {
  const EchoCanceller& far = farHistory();
  const float a = kUnlearnedSmooth, b = 1.0f - kUnlearnedSmooth;
  const float* farRe = far.historyRe[far.newest];
  const float* farIm = far.historyIm[far.newest];
  for (int k = 0; k < kEvenBins; k += 4) {
    const __m128 va = _mm_set1_ps(a), vb = _mm_set1_ps(b);
    _mm_storeu_ps(errorSmooth + k, _mm_add_ps(_mm_mul_ps(va, _mm_loadu_ps(errorSmooth + k)),
                                              _mm_mul_ps(vb, power4(gradRe_, gradIm_, k))));
    _mm_storeu_ps(farSmooth + k, _mm_add_ps(_mm_mul_ps(va, _mm_loadu_ps(farSmooth + k)),
                                            _mm_mul_ps(vb, power4(farRe, farIm, k))));
  }
  for (int k = kEvenBins; k < kBins; ++k) {
    const float e2 = gradRe_[k] * gradRe_[k] + gradIm_[k] * gradIm_[k];
    const float x2 = far.historyRe[far.newest][k] * far.historyRe[far.newest][k] +
                     far.historyIm[far.newest][k] * far.historyIm[far.newest][k];
    errorSmooth[k] = a * errorSmooth[k] + b * e2;
    farSmooth[k] = a * farSmooth[k] + b * x2;
  }
  // Each lag is renewed every fourth block, with the step that gives it the same memory; only
  // the lags the echo path lives at count (each adds its chance share to the bias).
  const float a4 = a * a * a * a, b4 = 1.0f - a4;
  float* group = groupSum[lagGroup];
  zero(group, kBins);
  float weights = 0.0f;
  for (int p = 0; p < kPartitions; ++p) weights += lagWeight[p];
  for (int p = lagGroup; p < kPartitions; p += 4) {
    const float w = lagWeight[p];
    if (w == 0.0f) continue;
    const int h = (far.newest - p + kPartitions) % kPartitions;
    kernels->crossSpectrum(a4, b4, w, gradRe_, gradIm_, far.historyRe[h], far.historyIm[h],
                           crossRe[p], crossIm[p], group);
  }
  lagGroup = (lagGroup + 1) % 4;
  // Over that many lags the coherence is chance and explains nothing. Spread that wide while it
  // misses much of the echo, the filter holds no echo path: one beyond the echo's reach learns a
  // steady far end's repeats at every lag.
  const float bias = weights * (1.0f - a4) / (1.0f + a4);
  const bool spread = bias > kMostChance;
  if (restBlocks == 0) {
    const bool unfit = spread && usualRatioDb > kSpreadMissDb;
    spreadShare = kSpreadSmooth * spreadShare + (unfit ? 1.0f - kSpreadSmooth : 0.0f);
  }
  if (spread) {
    zero(unlearned, kBins);
    explained = 0.0f;
    return;
  }
  const __m128 vBias = _mm_set1_ps(bias), vSpan = _mm_set1_ps(1.0f - bias);
  for (int k = 0; k < kEvenBins; k += 4) {
    const __m128 sum = _mm_add_ps(
        _mm_add_ps(_mm_add_ps(_mm_loadu_ps(groupSum[0] + k), _mm_loadu_ps(groupSum[1] + k)),
                   _mm_loadu_ps(groupSum[2] + k)),
        _mm_loadu_ps(groupSum[3] + k));
    const __m128 rho = _mm_div_ps(
        sum, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(errorSmooth + k), _mm_loadu_ps(farSmooth + k)),
                        _mm_set1_ps(1e-20f)));
    const __m128 share = _mm_div_ps(_mm_sub_ps(rho, vBias), vSpan);
    _mm_storeu_ps(unlearned + k,
                  _mm_min_ps(_mm_max_ps(share, _mm_setzero_ps()), _mm_set1_ps(1.0f)));
  }
  float explainedSum = 0.0f, errorSum = 0.0f;
  for (int k = 0; k < kEvenBins; ++k) {
    explainedSum += unlearned[k] * errorSmooth[k];
    errorSum += errorSmooth[k];
  }
  for (int k = kEvenBins; k < kBins; ++k) {
    const float sum = groupSum[0][k] + groupSum[1][k] + groupSum[2][k] + groupSum[3][k];
    const float rho = sum / (errorSmooth[k] * farSmooth[k] + 1e-20f);
    unlearned[k] = std::clamp((rho - bias) / (1.0f - bias), 0.0f, 1.0f);
    explainedSum += unlearned[k] * errorSmooth[k];
    errorSum += errorSmooth[k];
  }
  explained = explainedSum / (errorSum + 1e-20f);
}

void EchoCanceller::adapt(const float* step, float scale) {
  // Each partition steps along its far-end frame less a share of the frame before it (a from the
  // bins' lag-one correlation, over the larger of the two frames' powers: a bin the far end has
  // just started to sound has an empty past, and a over the past alone would throw its learning
  // into the older partitions). The normalised gradient, step x E over the power those directions
  // give each bin's weights (by their share and uncertainty), is the same for every partition.
  const EchoCanceller& far = farHistory();
  float weighted[kBins];
  zero(weighted, kBins);
  // The directions depend on the far end alone: a canceller on the same far end that has just
  // worked them out for this block lends them.
  const bool lent = farSource != nullptr && farSource->directionsFresh;
  const EchoCanceller& directions = lent ? *farSource : *this;
  if (lent) {
    for (int p = 0; p < kPartitions; ++p) {
      kernels->keptDirectionPower(directions.directionRe[p], directions.directionIm[p],
                                  partitionShare[p], uncertainty[p], weighted);
    }
  } else {
    float aRe[kBins], aIm[kBins];
    const int oldest = (far.newest + 1) % kPartitions;
    for (int k = 0; k < kBins; ++k) {
      const double lagPower = far.lagPowerSum[k];
      const double newer = lagPower + far.historyPower[far.newest][k] - far.historyPower[oldest][k];
      const double scale = kDecorrelation / (std::max({lagPower, newer, 0.0}) + 1e-12);
      aRe[k] = static_cast<float>(far.lagSumRe[k] * scale);
      aIm[k] = static_cast<float>(far.lagSumIm[k] * scale);
    }
    float zeros[kBins];
    zero(zeros, kBins);
    // Each partition's frame x and the one before it, x' (none for the oldest frame).
    for (int p = 0; p < kPartitions; ++p) {
      const int at = (far.newest - p + kPartitions) % kPartitions;
      const int next = (at - 1 + kPartitions) % kPartitions;
      const bool last = p + 1 == kPartitions;
      kernels->directionPower(aRe, aIm, far.historyRe[at], far.historyIm[at],
                              last ? zeros : far.historyRe[next],
                              last ? zeros : far.historyIm[next], partitionShare[p], uncertainty[p],
                              weighted, directionRe[p], directionIm[p]);
    }
    directionsFresh = true;
  }
  float mean = 0.0f;
  for (int k = 0; k < kBins; ++k) mean += weighted[k];
  // A frame that overflowed leaves nothing behind once it has left the history.
  if (std::isfinite(mean)) {
    farLongTerm = kLongTermSmooth * farLongTerm + (1.0f - kLongTermSmooth) * mean / kBins;
  }
  const float regularisation = kRegularisation + kLongTermRegularisation * farLongTerm;
  float gRe[kBins], gIm[kBins], h[kBins];
  for (int k = 0; k < kBins; ++k) {
    const float norm = step[k] * scale / (weighted[k] + regularisation);
    gRe[k] = norm * gradRe_[k];
    gIm[k] = norm * gradIm_[k];
    h[k] = kShrink * norm;
  }
  float energy[kPartitions];
  float largest = 0.0f;
  for (int p = 0; p < kPartitions; ++p) {
    float* wr = filterRe[p];
    float* wi = filterIm[p];
    const float power = kernels->updatePartition(
        partitionShare[p], gRe, gIm, h, directions.directionRe[p], directions.directionIm[p],
        kDrift, kLeastUncertainty, wr, wi, uncertainty[p]);
    energy[p] = std::sqrt(power + 1e-12f);
    largest = std::max(largest, energy[p]);
  }
  // Shares for the next block: after each partition's weight, with the floor for every
  // partition; they add up to the partition count.
  float total = 0.0f;
  for (int p = 0; p < kPartitions; ++p) {
    energy[p] += kPartitionFloor * largest;
    total += energy[p];
  }
  for (int p = 0; p < kPartitions; ++p) partitionShare[p] = kPartitions * energy[p] / total;
  // The lags the echo path lives at, for the unlearned echo: partitions within 15 dB of the
  // strongest.
  for (int p = 0; p < kPartitions; ++p) {
    const float w = (energy[p] - kPartitionFloor * largest) / (largest + 1e-12f);
    lagWeight[p] = w * w >= kUnlearnedLagShare ? 1.0f : 0.0f;
  }
  // The gradient constraint (a partition's taps stay within its 128 samples), one partition
  // per block in turn.
  float* wr = filterRe[constraintIndex];
  float* wi = filterIm[constraintIndex];
  inv(wr, wi, frame_);
  zero(frame_ + kBlock, kBlock);
  fwd(frame_, wr, wi);
  constraintIndex = (constraintIndex + 1) % kPartitions;
}

void EchoCanceller::suppress(float strength, float* outBlock) {
  // Echo the filter has not learned shows in the error's coherence with the far end; it is
  // taken out only while it makes up most of the error.
  const float unlearnedGain = explained >= kUnlearnedGate ? kUnlearnedGain : 0.0f;
  // Only as far as the filter holds an echo path: without one its estimate follows the far end
  // wherever it repeats, and taking that out would take a near talker with it.
  const float trust = std::clamp(
      (kSpreadUntrusted - spreadShare) / (kSpreadUntrusted - kSpreadTrusted), 0.0f, 1.0f);
  const float residual = std::clamp(leak, 0.001f, 1.0f);
  const float over = (29.0f * strength * strength + 1.0f) * residual;
  const float floorGain = std::pow(10.0f, -(24.0f * strength + 6.0f) / 20.0f);
  const float* lagLeak = talkShare > kDoubleTalkShare ? binLeak : binLeakHigh;
  const __m128 one = _mm_set1_ps(1.0f), vOver = _mm_set1_ps(over), vFloor = _mm_set1_ps(floorGain);
  const __m128 vUnlearned = _mm_set1_ps(unlearnedGain), vResidual = _mm_set1_ps(residual);
  const __m128 vDistrust = _mm_set1_ps(1.0f - trust);
  for (int k = 0; k < kEvenBins; k += 4) {
    const __m128 e2 = power4(specRe_, specIm_, k);
    const __m128 y2 = power4(spec2Re_, spec2Im_, k);
    const __m128 behind =
        _mm_div_ps(_mm_min_ps(_mm_loadu_ps(lagLeak + k), _mm_set1_ps(kBinLeakCap)), vResidual);
    const __m128 binOver = _mm_mul_ps(vOver, _mm_max_ps(behind, one));
    const __m128 take =
        _mm_max_ps(_mm_div_ps(_mm_mul_ps(binOver, y2), _mm_add_ps(e2, _mm_set1_ps(1e-9f))),
                   _mm_mul_ps(vUnlearned, _mm_loadu_ps(unlearned + k)));
    const __m128 full = _mm_min_ps(_mm_max_ps(_mm_sub_ps(one, take), vFloor), one);
    const __m128 g = _mm_add_ps(full, _mm_mul_ps(vDistrust, _mm_sub_ps(one, full)));
    const __m128 old = _mm_loadu_ps(gains + k);
    const __m128 gain =
        select(_mm_cmplt_ps(g, old), g, _mm_mul_ps(_mm_set1_ps(0.5f), _mm_add_ps(old, g)));
    _mm_storeu_ps(gains + k, gain);
    _mm_storeu_ps(specRe_ + k, _mm_mul_ps(_mm_loadu_ps(specRe_ + k), gain));
    _mm_storeu_ps(specIm_ + k, _mm_mul_ps(_mm_loadu_ps(specIm_ + k), gain));
  }
  for (int k = kEvenBins; k < kBins; ++k) {
    const float e2 = specRe_[k] * specRe_[k] + specIm_[k] * specIm_[k];
    const float y2 = spec2Re_[k] * spec2Re_[k] + spec2Im_[k] * spec2Im_[k];
    // A bin that lags the rest of the filter is suppressed by its own leak.
    const float lagging = talkShare > kDoubleTalkShare ? binLeak[k] : binLeakHigh[k];
    const float behind = std::min(lagging, kBinLeakCap) / residual;
    const float binOver = over * std::max(1.0f, behind);
    const float full =
        std::clamp(1.0f - std::max(binOver * y2 / (e2 + 1e-9f), unlearnedGain * unlearned[k]),
                   floorGain, 1.0f);
    const float g = full + (1.0f - trust) * (1.0f - full);
    // Gains fall at once and recover halfway per block.
    gains[k] = g < gains[k] ? g : 0.5f * (gains[k] + g);
    specRe_[k] *= gains[k];
    specIm_[k] *= gains[k];
  }

  inv(specRe_, specIm_, frame_);
  for (int n = 0; n < kBlock; ++n) {
    outBlock[n] = frame_[n] * window[n] + overlapTail[n];
    overlapTail[n] = frame_[n + kBlock] * window[n + kBlock];
  }
}

void EchoCanceller::process(float* nearBlock, const float* farBlock, float strength) {
  cancel(nearBlock, farBlock, strength);
  adaptPending();
}

void EchoCanceller::adaptPending() {
  if (adaptDue_) {
    adaptDue_ = false;
    adapt(dueStep_, dueScale_);
  }
  if (dueCopy_ == GoodCopy::keep) {
    std::memcpy(goodRe, filterRe, sizeof(goodRe));
    std::memcpy(goodIm, filterIm, sizeof(goodIm));
  } else if (dueCopy_ == GoodCopy::restore) {
    std::memcpy(filterRe, goodRe, sizeof(filterRe));
    std::memcpy(filterIm, goodIm, sizeof(filterIm));
  }
  dueCopy_ = GoodCopy::none;
}

void EchoCanceller::cancel(float* nearBlock, const float* farBlock, float strength) {
  // The last block's update first: the estimate below needs its filter.
  adaptPending();
  strength = std::clamp(std::isfinite(strength) ? strength : 0.0f, 0.0f, 1.0f);
  // One NaN or infinity would stay in the far-end history, the power sums and the gains for good:
  // such samples count as silence.
  float farClean[kBlock];
  if (!std::isfinite(platform::dsp::sumOfSquares(farBlock, kBlock))) {
    for (int n = 0; n < kBlock; ++n) farClean[n] = std::isfinite(farBlock[n]) ? farBlock[n] : 0.0f;
    farBlock = farClean;
  }
  if (!std::isfinite(platform::dsp::sumOfSquares(nearBlock, kBlock))) {
    for (int n = 0; n < kBlock; ++n) {
      if (!std::isfinite(nearBlock[n])) nearBlock[n] = 0.0f;
    }
  }
  directionsFresh = false;
  if (farSource == nullptr) addFarFrame(farBlock);
  const EchoCanceller& far = farHistory();

  // Echo estimate by overlap-save: the second half of the filtered frame. A resting filter is
  // clear (it was cleared before its rest and does not learn during it): no echo to estimate.
  float estimate[kBlock];
  float error[kBlock];
  if (restBlocks > 0) {
    zero(estimate, kBlock);
  } else {
    float yRe[kBins], yIm[kBins];
    int slots[kPartitions];
    for (int p = 0; p < kPartitions; ++p) slots[p] = (far.newest - p + kPartitions) % kPartitions;
    kernels->filterSum(filterRe, filterIm, far.historyRe, far.historyIm, slots, yRe, yIm);
    inv(yRe, yIm, frame_);
    std::memcpy(estimate, frame_ + kBlock, sizeof(estimate));
  }
  for (int n = 0; n < kBlock; ++n) error[n] = nearBlock[n] - estimate[n];

  const float nearEnergy = platform::dsp::sumOfSquares(nearBlock, kBlock);
  const float errorEnergy = platform::dsp::sumOfSquares(error, kBlock);
  const float estimateEnergy = platform::dsp::sumOfSquares(estimate, kBlock);
  const float farEnergy = platform::dsp::sumOfSquares(farBlock, kBlock) / kBlock;

  if (!std::isfinite(errorEnergy)) {
    // Numbers gone bad: back to the last good filter (or none) and the plain input.
    const bool restore = haveGood;
    relearn();
    if (restore) {
      std::memcpy(filterRe, goodRe, sizeof(filterRe));
      std::memcpy(filterIm, goodIm, sizeof(filterIm));
      haveGood = true;
      ++reverts;
    } else {
      ++divergences;
    }
    spanNear = spanError = 0.0f;
    spanBlocks = 0;
    std::memcpy(error, nearBlock, sizeof(error));
    zero(estimate, kBlock);
    spectra(error, estimate);
  } else {
    spectra(error, estimate);
    if (farEnergy > kQuietFar) blockSpectrum(error, gradRe_, gradIm_);
    // With the far end quiet nothing can be explained by it: the suppressor leaves it be.
    if (farEnergy > kQuietFar) {
      trackUnlearned();
    } else {
      explained = 0.0f;
    }
    const bool resting = restBlocks > 0;
    if (resting && farEnergy > kQuietFar) --restBlocks;
    if (!resting && adaptStep(errorEnergy, estimateEnergy, farEnergy, estimate, dueStep_)) {
      // The block's output needs nothing the update changes: it waits for adaptPending().
      adaptDue_ = true;
      dueScale_ = stepScale;
      // The published suppression is judged where the echo fills the microphone.
      if (estimateEnergy >= 0.25f * nearEnergy) {
        nearPower = 0.95f * nearPower + 0.05f * nearEnergy;
        errorPower = 0.95f * errorPower + 0.05f * errorEnergy;
        suppressionDb = 10.0f * std::log10((nearPower + 1e-12f) / (errorPower + 1e-12f));
      }
    }
    if (!resting && farEnergy > kQuietFar) judgeSpan(nearEnergy, errorEnergy);
    // Whatever the filter does meanwhile, a block never leaves louder than it came in.
    // The estimate stays: it still tells the suppressor how much echo the input holds.
    if (errorEnergy > 2.0f * nearEnergy + 1e-9f) {
      std::memcpy(error, nearBlock, sizeof(error));
      spectra(error, estimate);
    }
  }

  suppress(strength, nearBlock);
  std::memcpy(previousError, error, sizeof(error));
  std::memcpy(previousEstimate, estimate, sizeof(estimate));
}

// ---- the bank's stage ----

namespace {

constexpr uint32_t kStageChunk = 4096;
constexpr uint32_t kBacklogLimit = 4096; // waiting frames beyond the chunk that trigger a cut
constexpr uint32_t kBacklogKeep = 1024;  // frames beyond the chunk kept after a cut
constexpr float kStageFadeStep = 0.0020833334f; // 1/480 per frame: 10 ms

// A far end that has run ahead is cut back; the reader owns the read position.
void limitBacklog(StereoRing& ring, uint32_t chunk) {
  const uint64_t w = ring.writeIndex.load(std::memory_order_acquire);
  const uint64_t r = ring.readIndex.load(std::memory_order_relaxed);
  if (w - r > uint64_t{chunk} + kBacklogLimit) {
    ring.readIndex.store(w - (uint64_t{chunk} + kBacklogKeep), std::memory_order_release);
  }
}

} // namespace

void InputFx::prepareFarEndDelays() {
  if (aecFarLines.empty()) aecFarLines.assign(size_t{kFarEnds} * kFarLineFrames, 0.0f);
}

void InputFx::clearAec() {
  aecLeft->reset();
  aecRight->reset();
  aecFill = 0;
  for (float* block : {aecNearL, aecNearR, aecFar, aecOutL, aecOutR}) {
    zero(block, EchoCanceller::kBlock);
  }
  for (int slot = 0; slot < kFarEnds; ++slot) {
    if (farEnd[slot] != nullptr) farEnd[slot]->drain();
    if (!aecFarLines.empty())
      zero(aecFarLines.data() + static_cast<size_t>(slot) * kFarLineFrames, kFarLineFrames);
  }
}

void InputFx::processPre(float* interleaved, uint32_t frames) {
  float target = 1.0f;
  if (enabled[FxId::aec].load(std::memory_order_relaxed)) {
    if (aecFade == 0.0f) clearAec(); // starting from fully off: no stale filter, no backlog
  } else {
    if (aecFade == 0.0f) return;
    target = 0.0f;
  }
  const uint32_t request = aecReset.load(std::memory_order_acquire);
  bool fresh = request != aecResetSeen;
  aecResetSeen = request;
  const bool delayed = !aecFarLines.empty();
  for (int slot = 0; slot < kFarEnds && delayed; ++slot) {
    const uint32_t delay = std::min(aecFarDelay[slot].load(std::memory_order_relaxed),
                                    EchoCanceller::kMaxReferenceDelay);
    // Another delay is another echo path: what the filter learned no longer fits.
    fresh = fresh || delay != aecFarDelaySeen[slot];
    aecFarDelaySeen[slot] = delay;
  }
  if (fresh) clearAec();
  // A call shorter than a block leaves the block's update to the next call (at half a block, one
  // without a block of its own); longer calls do it at once, while its data is still cached. A
  // call without a block whose chain detects pitch is dear already: the update then waits for
  // the next block. Either way a pending update is done before the call's block, the right
  // canceller's too: it reads the left's far-end history, which the left's block moves on.
  const bool spread = frames < EchoCanceller::kBlock;
  if (!spread || aecFill + frames >= EchoCanceller::kBlock || !pitchDetectsWithin(frames)) {
    aecLeft->adaptPending();
    aecRight->adaptPending();
  }
  const float strength =
      std::clamp(params[FxId::aec][0].load(std::memory_order_relaxed) / 100.0f, 0.0f, 1.0f);

  float* farStereo = aecWork.data();
  float* farMono = aecWork.data() + 2 * kStageChunk;
  for (uint32_t offset = 0; offset < frames; offset += kStageChunk) {
    const uint32_t chunk = std::min(kStageChunk, frames - offset);
    zero(farMono, chunk);
    for (int slot = 0; slot < kFarEnds; ++slot) {
      StereoRing* ring = farEnd[slot];
      if (ring == nullptr) continue;
      limitBacklog(*ring, chunk);
      const uint32_t got = ring->read(farStereo, chunk);
      if (!delayed) {
        for (uint32_t i = 0; i < got; ++i) {
          farMono[i] += (farStereo[2 * i] + farStereo[2 * i + 1]) * 0.5f;
        }
        continue;
      }
      // Through the slot's delay line; missing frames go in as silence so the delay holds.
      float* line = aecFarLines.data() + static_cast<size_t>(slot) * kFarLineFrames;
      constexpr uint32_t kMask = kFarLineFrames - 1;
      const uint32_t delay = aecFarDelaySeen[slot];
      for (uint32_t i = 0; i < chunk; ++i) {
        const uint32_t at = (aecFarLinePos + i) & kMask;
        line[at] = i < got ? (farStereo[2 * i] + farStereo[2 * i + 1]) * 0.5f : 0.0f;
        farMono[i] += line[(at - delay) & kMask];
      }
    }
    if (delayed) aecFarLinePos = (aecFarLinePos + chunk) & (kFarLineFrames - 1);

    float* frame = interleaved + size_t{offset} * 2;
    for (uint32_t i = 0; i < chunk; ++i) {
      const float dryL = frame[2 * i];
      const float dryR = frame[2 * i + 1];
      const float wetL = aecOutL[aecFill];
      const float wetR = aecOutR[aecFill];
      aecNearL[aecFill] = dryL;
      aecNearR[aecFill] = dryR;
      aecFar[aecFill] = farMono[i];
      if (++aecFill == EchoCanceller::kBlock) {
        aecFill = 0;
        const size_t bytes = sizeof(float) * EchoCanceller::kBlock;
        if (std::memcmp(aecNearL, aecNearR, bytes) != 0) {
          aecLeft->cancel(aecNearL, aecFar, strength);
          aecRight->cancel(aecNearR, aecFar, strength);
          std::memcpy(aecOutL, aecNearL, bytes);
          std::memcpy(aecOutR, aecNearR, bytes);
        } else {
          // A mono input: one canceller serves both channels.
          aecLeft->cancel(aecNearL, aecFar, strength);
          std::memcpy(aecOutL, aecNearL, bytes);
          std::memcpy(aecOutR, aecNearL, bytes);
        }
        if (!spread) {
          aecLeft->adaptPending();
          aecRight->adaptPending();
        }
      }
      if (aecFade < target) {
        aecFade = std::min(aecFade + kStageFadeStep, 1.0f);
      } else if (aecFade > target) {
        aecFade = std::max(aecFade - kStageFadeStep, 0.0f);
      }
      frame[2 * i] = dryL + (wetL - dryL) * aecFade;
      frame[2 * i + 1] = dryR + (wetR - dryR) * aecFade;
    }
  }
  aecSuppressionDb.store(aecLeft->suppressionDb, std::memory_order_relaxed);
}

} // namespace velto
