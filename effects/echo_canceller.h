// One channel of the acoustic echo canceller: a partitioned frequency-domain adaptive filter of
// 64 x 128 taps on 256-point frames with a hop of 128, followed by a per-bin residual suppressor.
// Owned (two per bank, left and right) by an effect bank through unique pointers; constructed and
// destroyed on the main thread, everything else runs on the owning input's audio thread.
#pragma once

#include "platform/dsp/dsp.h"

#include <cstdint>
#include <memory>

namespace velto {

namespace aecsimd {
struct Kernels;
}

class EchoCanceller {
public:
  static constexpr int kBlock = 128;
  static constexpr int kFrame = 256;
  static constexpr int kBins = 129;
  static constexpr int kPartitions = 64;

  // An echo that comes back more than kReferenceAim after the reference is written (the output
  // and input devices' reported latencies) is brought to kReferenceAim by holding the reference
  // back, up to kMaxReferenceDelay: the room's tail keeps the rest of the filter, and a latency
  // reported too high by up to kReferenceAim still leaves the echo within reach.
  static constexpr uint32_t kReferenceAim = 2880;       // 60 ms
  static constexpr uint32_t kMaxReferenceDelay = 24000; // 500 ms
  static constexpr uint32_t referenceDelay(uint64_t latencyFrames) {
    if (latencyFrames <= kReferenceAim) return 0;
    return static_cast<uint32_t>(latencyFrames - kReferenceAim < kMaxReferenceDelay
                                     ? latencyFrames - kReferenceAim
                                     : kMaxReferenceDelay);
  }

  EchoCanceller(); // main thread: FFT set-up, window, unity gains
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // audio thread: forgets the far-end history, the filter and every estimate.
  void reset();
  // The plain real DFT of 256 samples (bins 0..128; bins 0 and 128 have no imaginary part) and
  // its exact inverse. Audio-safe.
  void fwd(const float* time, float* re, float* im);
  void inv(const float* re, const float* im, float* time);
  // audio thread: cancels and suppresses one block of 128 near-end samples in place against the
  // matching far-end block; strength 0..1 sets over-subtraction and the suppression floor.
  void process(float* nearBlock, const float* farBlock, float strength);
  // audio thread: process() in two parts, so that a caller can spread a block's work over two
  // callbacks. cancel() gives the block's output and leaves the filter's update (and the copies
  // to or from the last good filter) pending; adaptPending() does them. cancel() does what is
  // pending first, but a canceller whose far-end history another one reads must not cancel()
  // before the reader's adaptPending(). reset() drops what is pending.
  void cancel(float* nearBlock, const float* farBlock, float strength);
  void adaptPending();

  // Set on the main thread before any audio: the canceller whose far-end history this one reads
  // instead of transforming the same far-end blocks again (the right channel of a stereo input
  // reads the left's). That one must process each block first; this one's own history stays
  // unused.
  const EchoCanceller* farSource = nullptr;

  std::unique_ptr<platform::dsp::FftSetup> fftSetup;
  // The loops over every partition: the widest the processor has (both give the same output).
  const aecsimd::Kernels* kernels;
  float window[kFrame];

  float historyRe[kPartitions][kBins];
  float historyIm[kPartitions][kBins];
  float historyPower[kPartitions][kBins]; // |X|^2 of each stored frame
  int newest = 0;
  // Lag-one correlation of each bin's history: the products of neighbouring frames (by the newer
  // one's slot) and their running sums over the history, with the older frames' power.
  float pairRe[kPartitions][kBins];
  float pairIm[kPartitions][kBins];
  double lagSumRe[kBins];
  double lagSumIm[kBins];
  double lagPowerSum[kBins];
  float filterRe[kPartitions][kBins];
  float filterIm[kPartitions][kBins];
  float previousFar[kBlock];
  int constraintIndex = 0;
  float previousError[kBlock];
  float previousEstimate[kBlock];
  float gains[kBins];
  float overlapTail[kBlock];
  float echoReturnDb = 0.0f; // the echo return estimate in dB: -10 log10(leak)
  float nearPower = 0.0f;
  float errorPower = 0.0f;
  int32_t quietCount = 0;
  float suppressionDb = 0.0f;
  uint32_t divergences = 0; // times the filter was cleared after diverging

  // Divergence guard: the filter is judged over spans of far-end activity, long enough that a
  // decaying tail in a pause cannot decide. A span that removes echo keeps the filter as the last
  // good one; a span where the filter adds more than it removes reverts to that copy and halves
  // the step; only a second such span in a row clears the filter (the echo path has changed).
  static constexpr int kSpanBlocks = 94; // 250 ms of far-end activity
  float goodRe[kPartitions][kBins];
  float goodIm[kPartitions][kBins];
  bool haveGood = false;
  float spanNear = 0.0f;
  float spanError = 0.0f;
  int spanBlocks = 0;
  int badSpans = 0;
  float stepScale = 1.0f;
  uint32_t reverts = 0;      // times the filter went back to the last good copy
  float relearnScale = 1.0f; // the step a filter learned anew starts at
  int32_t spansSinceRelearn = 0;
  // An echo out of the filter's reach (a loudspeaker later than its reported latency, or one
  // that reports none) fails every learning without one good span. After two such learnings in a
  // row the filter rests, clear, for 10 s of far-end activity, twice as long after each further
  // one (up to a minute), instead of learning anew over and over.
  static constexpr int32_t kFutileLearnings = 2;
  static constexpr int32_t kFirstRestBlocks = 40 * kSpanBlocks;
  static constexpr int32_t kLongestRestBlocks = 240 * kSpanBlocks;
  int32_t futileLearnings = 0;
  int32_t restBlocks = 0; // far-end blocks the filter still rests
  int32_t nextRestBlocks = kFirstRestBlocks;

  // Step control: the share of the estimate's power the filter still misses ("leak"), from the
  // median of the blocks' error over estimate outside near talk. leak x |Y|^2 is the residual
  // echo per bin; each bin adapts by its residual over its error, so a bin a near talker fills
  // (or that holds only noise) hardly moves while one that still holds echo learns at full speed.
  float leak = 1.0f;
  float usualRatioDb = 10.0f; // median of the blocks' error over estimate, in dB
  int32_t talkHold = 0;       // blocks adaptation still holds after a near talker was heard
  bool adapted = false;       // past the first learning at full speed
  float adaptedSum = 0.0f;
  // Per partition share of the step, after the energy each partition's weights hold: an echo
  // path that starts late or dies early puts the learning where its taps are.
  float partitionShare[kPartitions];
  // How much each weight (per partition and bin) has still to learn, against the bin's other
  // partitions: it falls with every step by the share of the bin's far-end power its partition
  // held, and regains a little of the weight's own power per block. A bin's step goes to its
  // partitions by share x uncertainty: partitions the far end has taught much step less, those
  // it has seldom reached more.
  float uncertainty[kPartitions][kBins];
  // Each partition's update direction of this block (its far-end frame less a share of the one
  // before), fresh once this canceller has adapted in the current block.
  float directionRe[kPartitions][kBins];
  float directionIm[kPartitions][kBins];
  bool directionsFresh = false;
  // Echo the filter has not learned yet: the error's smoothed cross-spectrum with the far end at
  // the lags where the echo path holds its energy (a quarter of them in turn per block), against
  // the error's and the far end's smoothed power. A near talker does not correlate with the far
  // end and leaves it near zero.
  float crossRe[kPartitions][kBins];
  float crossIm[kPartitions][kBins];
  float lagWeight[kPartitions]; // 1 at the lags that count, 0 elsewhere
  float errorSmooth[kBins];
  float farSmooth[kBins];
  float unlearned[kBins];   // per bin: the error's share explained beyond chance, 0..1
  float groupSum[4][kBins]; // weighted |cross|^2 of each quarter of the lags
  int lagGroup = 0;         // the quarter renewed next
  float explained = 0.0f;   // the whole error's share explained, 0..1
  // Per bin, the share of the estimate the filter still misses there: a median tracker like
  // `leak`'s but slower, moved only by blocks that hold echo alone. It starts at the whole
  // estimate, so a bin the filter has not learned yet is suppressed harder until it catches up.
  float binLeak[kBins];
  float binLeakHigh[kBins]; // the same, after the bin's upper sixth of blocks
  // Share of recent far-end blocks whose filter spread its weight over too many lags while it
  // missed much of the echo: the filter of an echo beyond its reach (it learns how the far end
  // repeats itself). Its estimate tells the suppressor nothing; kept through relearning.
  float spreadShare = 0.0f;
  float talkShare = 0.0f;   // share of recent far-end blocks held as a near talker
  float farLongTerm = 0.0f; // the step normaliser's long-term level, for its regularisation

private:
  const EchoCanceller& farHistory() const { return farSource != nullptr ? *farSource : *this; }
  void clearFilter();
  void relearn();
  void judgeSpan(float nearEnergy, float errorEnergy);
  void addFarFrame(const float* farBlock);
  void recountLags();
  void spectra(const float* error, const float* estimate);
  bool adaptStep(float errorEnergy, float estimateEnergy, float farEnergy, const float* estimate,
                 float* step);
  void blockSpectrum(const float* block, float* re, float* im);
  void adapt(const float* step, float scale);
  void trackUnlearned();
  void suppress(float strength, float* outBlock);

  // The update cancel() left for adaptPending(): its step per bin and the step scale of its block
  // (a span judged in the same block may change the scale for the next one), then the filter
  // kept as the good one or put back from it.
  enum class GoodCopy : uint8_t { none, keep, restore };
  bool adaptDue_ = false;
  float dueStep_[kBins];
  float dueScale_ = 1.0f;
  GoodCopy dueCopy_ = GoodCopy::none;

  // FFT scratch: packed split form, two frames and their spectra.
  float splitRe_[kFrame / 2], splitIm_[kFrame / 2];
  float frame_[kFrame];
  float specRe_[kBins], specIm_[kBins];
  float spec2Re_[kBins], spec2Im_[kBins];
  float gradRe_[kBins], gradIm_[kBins];
  float yGradRe_[kBins], yGradIm_[kBins];
};

} // namespace velto
