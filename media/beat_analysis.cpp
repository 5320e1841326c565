#include "media/beat_analysis.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "media/audio_file.h"
#include "platform/dsp/dsp.h"

namespace velto {
namespace {

namespace dsp = platform::dsp;

constexpr double kRate = 48000.0;
constexpr uint32_t kReadBlock = 4096;
constexpr int kFftLog2 = 10;
constexpr size_t kFftSize = size_t(1) << kFftLog2;
constexpr size_t kHop = 512;
constexpr size_t kFluxBins = 170;  // up to 7921.875 Hz
constexpr size_t kBodyBins = 64;   // 46.875 to 2953.125 Hz (bin 0 left out)
constexpr size_t kLowBins = 5;     // 46.875 to 187.5 Hz: kicks and bass notes
constexpr size_t kMeanRadius = 23; // adaptive threshold over 47 frames
constexpr double kOpeningWindow = 30.0;
constexpr double kClosingWindow = 40.0;
constexpr double kMinSpan = 8.0;
// One hop plus 4 ms: where a beat sits relative to the frame whose flux it raises.
constexpr double kPhaseLatency = 0.010666666666666666 + 0.004;

// Magnitudes of the first bins of a 1024-point packed real FFT (twice the plain discrete
// Fourier transform); bin 0 holds the DC term alone. Set-up and buffers are made once.
class Spectrum {
public:
  Spectrum() : fft_(kFftLog2), real_(kFftSize / 2), imag_(kFftSize / 2) {}

  // `input` holds kFftSize samples; writes the first `bins` (at most kFftSize / 2) magnitudes.
  void magnitudes(const float* input, float* out, size_t bins) {
    dsp::SplitComplex packed{real_.data(), imag_.data()};
    dsp::ctoz(input, packed, kFftSize / 2);
    fft_.realInPlace(packed, kFftLog2, dsp::FftDirection::forward);
    imag_[0] = 0.0f; // the packed Nyquist term
    for (size_t k = 0; k < bins; ++k) out[k] = std::hypot(real_[k], imag_[k]);
  }

private:
  dsp::FftSetup fft_;
  std::vector<float> real_;
  std::vector<float> imag_;
};

// Reads `duration` seconds from `start` as the mean of all channels; stops early at the end.
std::vector<float> readMono(AudioFileReader& reader, double startSeconds, double durationSeconds,
                            bool* ok) {
  std::vector<float> mono;
  *ok = reader.seekSeconds(std::max(startSeconds, 0.0));
  if (!*ok) return mono;
  size_t wanted = durationSeconds > 0 ? size_t(durationSeconds * kRate) : 0;
  mono.reserve(wanted);
  const uint32_t channels = reader.channels;
  std::vector<float> block(size_t(kReadBlock) * channels);
  while (mono.size() < wanted) {
    uint32_t ask = uint32_t(std::min<size_t>(kReadBlock, wanted - mono.size()));
    uint32_t got = reader.read(block.data(), ask);
    if (got == 0) break;
    for (uint32_t i = 0; i < got; ++i) {
      const float* frame = block.data() + size_t(i) * channels;
      float sum = 0.0f;
      for (uint32_t c = 0; c < channels; ++c) sum += frame[c];
      mono.push_back(sum / float(channels));
    }
  }
  return mono;
}

// The onset curve and a second one of the body of the sound: the rise of plain magnitudes below
// 3 kHz, where kicks, snares, claps, bass and voices sound but hi-hats and cymbals hardly do. It
// tells whether an onset between two beats is a drum or only a hi-hat. The low part of the body,
// below 190 Hz, is where kicks sound; the part above it holds a snare's or a clap's body without
// a kick's fundamental, beside which it would hardly show.
struct OnsetCurves {
  std::vector<float> full;
  std::vector<float> body;
  std::vector<float> low;
  std::vector<float> mid;
};

// Spectral flux of compressed magnitudes, one value per hop, and the flux of the body band.
OnsetCurves spectralFlux(const std::vector<float>& mono) {
  std::vector<float> window(kFftSize);
  dsp::hannWindow(window.data(), uint32_t(kFftSize), dsp::HannKind::normalised);
  Spectrum spectrum;
  std::vector<float> frame(kFftSize);
  std::vector<float> magnitude(kFluxBins);
  std::vector<float> previous(kFluxBins, 0.0f);
  std::vector<float> previousBody(kBodyBins, 0.0f);
  OnsetCurves flux;
  flux.full.reserve(mono.size() / kHop + 1);
  flux.body.reserve(mono.size() / kHop + 1);
  flux.low.reserve(mono.size() / kHop + 1);
  flux.mid.reserve(mono.size() / kHop + 1);
  for (size_t offset = 0; offset + kFftSize <= mono.size(); offset += kHop) {
    for (size_t n = 0; n < kFftSize; ++n) frame[n] = mono[offset + n] * window[n];
    spectrum.magnitudes(frame.data(), magnitude.data(), kFluxBins);
    float sum = 0.0f;
    for (size_t k = 0; k < kFluxBins; ++k) {
      float c = std::log(1.0f + 100.0f * magnitude[k]);
      sum += std::max(0.0f, c - previous[k]);
      previous[k] = c;
    }
    // Plain magnitudes: a soft hi-hat's spill below 3 kHz stays small beside a drum's body.
    float body = 0.0f, low = 0.0f;
    for (size_t k = 1; k < kBodyBins; ++k) {
      const float rise = std::max(0.0f, magnitude[k] - previousBody[k]);
      body += rise;
      if (k < kLowBins) low += rise;
      previousBody[k] = magnitude[k];
    }
    flux.full.push_back(sum);
    flux.body.push_back(flux.body.empty() ? 0.0f : body);
    flux.mid.push_back(flux.mid.empty() ? 0.0f : body - low);
    flux.low.push_back(flux.low.empty() ? 0.0f : low);
  }
  return flux;
}

// Flux above its local mean: keeps the onsets, drops the slowly moving floor.
std::vector<float> aboveLocalMean(const std::vector<float>& flux) {
  std::vector<float> curve(flux.size());
  const size_t last = flux.size() - 1;
  for (size_t i = 0; i < flux.size(); ++i) {
    size_t from = i >= kMeanRadius ? i - kMeanRadius : 0;
    size_t to = std::min(i + kMeanRadius, last);
    double sum = 0.0;
    for (size_t j = from; j <= to; ++j) sum += flux[j];
    double mean = sum / double(to - from + 1);
    curve[i] = float(std::max(0.0, double(flux[i]) - mean));
  }
  return curve;
}

// The three curves above their local means; all empty when the stretch cannot be read.
OnsetCurves onsetCurves(AudioFileReader& reader, double startSeconds, double durationSeconds) {
  bool ok = false;
  std::vector<float> mono = readMono(reader, startSeconds, durationSeconds, &ok);
  if (!ok || mono.size() < kReadBlock) return {};
  OnsetCurves flux = spectralFlux(mono);
  return {aboveLocalMean(flux.full), aboveLocalMean(flux.body), aboveLocalMean(flux.low),
          aboveLocalMean(flux.mid)};
}

// Autocorrelation at a fractional lag, divided by the number of overlapping frames.
double autocorrelation(const float* x, size_t n, double lag) {
  size_t i0 = size_t(lag);
  double f = lag - double(i0);
  if (i0 + 1 >= n) return 0.0;
  double sum = 0.0;
  for (size_t i = 0; i + i0 + 1 < n; ++i) {
    sum += double(x[i]) * ((1.0 - f) * double(x[i + i0]) + f * double(x[i + i0 + 1]));
  }
  return n - i0 < 2 ? sum : sum / double(n - i0);
}

// The curve spread over ±2 frames (a triangle over 21 ms each side): onsets played by hand stray
// by about 10 ms, and without the spread their autocorrelation at the beat would fall apart.
std::vector<float> spreadByTiming(const float* x, size_t n) {
  constexpr float kWeights[] = {1.0f / 9, 2.0f / 9, 3.0f / 9, 2.0f / 9, 1.0f / 9};
  std::vector<float> spread(n, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < 5; ++k) {
      if (i + k >= 2 && i + k - 2 < n) spread[i] += kWeights[k] * x[i + k - 2];
    }
  }
  return spread;
}

double tempoPrior(double bpm) {
  double octaves = std::log2(bpm / 120.0) / 0.9;
  return std::exp(-0.5 * octaves * octaves);
}

constexpr double kSlowest = 70.0;
constexpr double kFastest = 180.0;

double curveMean(const float* x, size_t n) {
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += x[i];
  return sum / double(n);
}

// The autocorrelation between whole lags, the curve read along a cubic through its four nearest
// frames: linear interpolation would put every peak on a whole lag, and a tempo whose beat falls
// between frames would be read at the neighbouring one (half a BPM off at 180 BPM, where the beats
// lie 31.4 frames apart). The products at the four whole lags around a lag share one range of
// frames, so that a period of whole frames keeps its peak on it; each set is worked out once.
class SmoothAutocorrelation {
public:
  SmoothAutocorrelation(const float* x, size_t n) : x_(x), n_(n), sums_(n) {}

  double operator()(double lag) {
    const double floor = std::floor(lag);
    if (!(floor >= 1.0) || floor + 4.0 >= double(n_)) return autocorrelation(x_, n_, lag);
    const size_t i = size_t(floor);
    const double t = lag - floor;
    Sums& s = sums_[i];
    if (!s.done) {
      const size_t count = n_ - i - 2;
      for (size_t m = 0; m < count; ++m) {
        const double a = x_[m];
        for (size_t j = 0; j < 4; ++j) s.p[j] += a * double(x_[m + i + j - 1]);
      }
      for (double& p : s.p) p /= double(count);
      s.done = true;
    }
    const double p0 = s.p[0], p1 = s.p[1], p2 = s.p[2], p3 = s.p[3];
    return p1 + 0.5 * t *
                    (p2 - p0 +
                     t * (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3 + t * (3.0 * (p1 - p2) + p3 - p0)));
  }

private:
  struct Sums {
    double p[4] = {0.0, 0.0, 0.0, 0.0}; // at lags i - 1 to i + 2
    bool done = false;
  };
  const float* x_;
  size_t n_;
  std::vector<Sums> sums_;
};

// The tempo within half a BPM of `around` whose first eight beat multiples line up best; no
// preference for any tempo here. An answer on the window's edge may lie beyond it, so the window
// moves there and the search runs again (a few times at most, and not past the tempo range).
// `betweenFrames` reads the autocorrelation along the cubic between whole lags, not linearly.
double fineTempo(const float* x, size_t n, double frameRate, double around, bool betweenFrames) {
  constexpr double kReach = 0.5, kStep = 0.01;
  constexpr int kSteps = 100, kMoves = 4;
  std::optional<SmoothAutocorrelation> smooth;
  if (betweenFrames) smooth.emplace(x, n);
  double centre = around;
  double tempo = around;
  for (int move = 0; move <= kMoves; ++move) {
    double bestScore = -1.0;
    int bestStep = 0;
    for (int step = 0; step <= kSteps; ++step) {
      const double bpm = centre - kReach + kStep * step;
      double score = 0.0;
      for (int k = 1; k <= 8; ++k) {
        const double lag = k * frameRate * 60.0 / bpm;
        score += smooth ? (*smooth)(lag) : autocorrelation(x, n, lag);
      }
      if (score > bestScore) {
        bestScore = score;
        bestStep = step;
        tempo = bpm;
      }
    }
    const bool onEdge = bestStep == 0 || bestStep == kSteps;
    if (!onEdge || tempo <= kSlowest - kReach || tempo >= kFastest + kReach) break;
    centre = tempo;
  }
  return tempo;
}

// The curve linearly interpolated at `offset`, `offset + period`, ...: their sum, and how many.
double combSum(const float* x, size_t n, double period, double offset, int* count) {
  double sum = 0.0;
  int beats = 0;
  for (;; ++beats) {
    double p = offset + beats * period;
    if (!(p + 1.0 < double(n))) break;
    size_t i = size_t(p);
    double frac = p - double(i);
    sum += double(x[i]) * (1.0 - frac) + double(x[i + 1]) * frac;
  }
  if (count) *count = beats;
  return sum;
}

// Offset in frames, on a quarter-frame grid, of the beat comb with the largest sum.
double bestOffset(const float* x, size_t n, double period) {
  double offset = 0.0;
  double bestSum = -1.0;
  for (int step = 0;; ++step) {
    double o = 0.25 * step;
    // Offsets beyond the curve sum to 0 and cannot beat an earlier one.
    if (!(o < period) || (step > 0 && o + 1.0 >= double(n))) break;
    double sum = combSum(x, n, period, o, nullptr);
    if (sum > bestSum) {
      bestSum = sum;
      offset = o;
    }
  }
  return offset;
}

// How far the curve rises above its mean on the beats of `bpm`, at their best phase.
double beatStrength(const float* x, size_t n, double frameRate, double bpm, double mean) {
  double period = 60.0 * frameRate / bpm;
  int count = 0;
  double sum = combSum(x, n, period, bestOffset(x, n, period), &count);
  return count > 0 ? sum / count - mean : 0.0;
}

// The largest curve value within `reach` frames of `p`: an onset's peak may fall in either
// neighbouring frame, and a drummer's hits stray from the grid by a normal error of up to 12 ms,
// beyond two frames (21 ms) for one hit in ten or so.
double peakNear(const float* x, size_t n, double p, size_t reach) {
  size_t centre = size_t(std::lround(p));
  size_t from = centre > reach ? centre - reach : 0;
  double peak = 0.0;
  for (size_t i = from; i <= centre + reach && i < n; ++i) peak = std::max(peak, double(x[i]));
  return peak;
}

// Peaks of `x` at the pulses of `period` frames, at their best phase in `phaseCurve` found afresh
// for every 16 pulses (a tempo a few hundredths of a BPM off would otherwise drift off the onsets
// over a long window), and, when `between` is given, at the points midway between the pulses.
// A pulse takes its peak within three frames (32 ms); a point between them only within two, as
// what passes for a hit there decides for twice the tempo, and the end of a note or a ring
// rises a little now and then. With `twiceGrid`, the pulses are placed on the best comb of twice
// their tempo, on whichever half of it carries more: asking whether twice the tempo is the beat,
// its own pulses are the ones to look at, and a comb of the slower tempo alone may rather fall on
// a syncopated part (a bass line on the "and" of 2 and 4) than on the drums.
std::vector<double> pulsePeaks(const float* phaseCurve, const float* x, size_t n, double period,
                               std::vector<double>* between, bool twiceGrid = false) {
  constexpr int kBlock = 16;
  constexpr size_t kPulseReach = 3, kBetweenReach = 2;
  std::vector<double> pulses;
  for (double start = 0.0; start + period + 1.0 < double(n); start += kBlock * period) {
    size_t from = size_t(start);
    size_t length = std::min(n - from, size_t((kBlock + 1) * period) + 2);
    const float* block = phaseCurve + from;
    double offset = 0.0;
    if (twiceGrid) {
      const double half = 0.5 * period;
      offset = bestOffset(block, length, half);
      if (combSum(block, length, period, offset + half, nullptr) >
          combSum(block, length, period, offset, nullptr)) {
        offset += half;
      }
    } else {
      offset = bestOffset(block, length, period);
    }
    double phase = double(from) + offset;
    for (int k = 0; k < kBlock; ++k) {
      double p = phase + k * period;
      if (!(p + 1.0 < double(n))) break;
      pulses.push_back(peakNear(x, n, p, kPulseReach));
      if (between && p + 0.5 * period + 1.0 < double(n)) {
        between->push_back(peakNear(x, n, p + 0.5 * period, kBetweenReach));
      }
    }
  }
  return pulses;
}

// A pulse's typical onset: the value four fifths up the sorted list, so that rests on some
// pulses do not lower it.
double typicalPeak(std::vector<double> peaks) {
  const size_t upper = peaks.size() * 4 / 5;
  std::nth_element(peaks.begin(), peaks.begin() + upper, peaks.end());
  return peaks[upper];
}

// The typical onset of `peaks`, but at least a third of `strongest`: where only a few pulses carry
// a drum, the typical one is a mere trace (a hi-hat's spill, a note's ring), and however evenly
// that trace recurs it is no onset.
double typicalAbove(const std::vector<double>& peaks, double strongest) {
  constexpr double kTrace = 1.0 / 3.0;
  return std::max(typicalPeak(peaks), kTrace * strongest);
}

// Marks the peaks above `share` times their typical one.
void markCarried(const std::vector<double>& peaks, double typical, double share,
                 std::vector<bool>& carried) {
  if (!(typical > 0.0)) return;
  for (size_t i = 0; i < peaks.size() && i < carried.size(); ++i) {
    if (peaks[i] > share * typical) carried[i] = true;
  }
}

// Pulses at either end of the curve that may be left out when quiet: a comb placed over the whole
// curve puts one before a late first beat, and the curve's last frames cut the closing hit short;
// that lead-in and tail are no rests of the pattern.
constexpr size_t kEdgePulses = 2;

// Share of the pulses carried, without up to `edge` quiet ones at either end.
double shareOf(const std::vector<bool>& carried, size_t edge) {
  size_t from = 0, to = carried.size();
  while (from < edge && from < to && !carried[from]) ++from;
  while (carried.size() - to < edge && to > from && !carried[to - 1]) --to;
  return to == from
             ? 0.0
             : double(std::count(carried.begin() + long(from), carried.begin() + long(to), true)) /
                   double(to - from);
}

// Share of the pulses of `bpm`, placed by the body curve, that carry an onset stronger than
// `share` times a pulse's typical one, in the body curve or (when given) the low or the mid one.
// In the body curve, a kick and a snare taking turns carry every pulse of their beat; hi-hats
// between the beats leave those points quiet. A kick of little more than its fundamental hardly
// rises in the body beside a snare's broad band, but it stands out in the low curve; a clap
// sounding mostly above 2 kHz hardly rises beside a kick and a bass note, but it does in the mid
// curve.
// In the mid curve, a pulse whose typical one is only a kick's trace above 190 Hz is carried by
// an open hat's spill below 3 kHz as well; an onset there counts only where it also reaches a
// tenth of the body's typical pulse, which a clap or a snare does many times over and a hat's
// spill does not.
double coverage(const float* place, const float* body, const float* low, const float* mid, size_t n,
                double frameRate, double bpm, double share, size_t edge = kEdgePulses) {
  constexpr double kMidFloor = 0.1;
  const double period = 60.0 * frameRate / bpm;
  std::vector<bool> carried;
  double bodyTypical = 0.0;
  for (const float* curve : {body, low, mid}) {
    if (!curve) continue;
    const std::vector<double> pulses = pulsePeaks(place, curve, n, period, nullptr);
    if (pulses.size() < 4) return 0.0;
    carried.resize(pulses.size(), false);
    const double strongest = *std::max_element(pulses.begin(), pulses.end());
    const double typical = typicalAbove(pulses, strongest);
    if (curve == body) bodyTypical = typical;
    if (curve == mid && curve != body) {
      markCarried(pulses, std::max(typical, kMidFloor * bodyTypical / share), share, carried);
    } else {
      markCarried(pulses, typical, share, carried);
    }
  }
  return shareOf(carried, edge);
}

// Share of the points midway between the beats of `bpm` that carry an onset stronger than
// `share` times their own typical one, in the body, the low or the mid curve. Twice the tempo is a
// beat only when these points are carried nearly all (whether by a weaker drum than the beats' does
// not matter): a syncopated part (a bass line on the "and" of 2 and 4) fills some of them bar by
// bar, and with the beats it can fill three pulses of four of the double tempo. In the low curve
// a note that ends over a kick's ring leaves a rise as well (the two beat against each other, and
// the ring alone can be louder); there an onset between the beats counts only beside the kicks
// on them.
double betweenCoverage(const float* place, const float* body, const float* low, const float* mid,
                       size_t n, double frameRate, double bpm, double share) {
  const double period = 60.0 * frameRate / bpm;
  std::vector<bool> carried;
  const float* curves[] = {body, low, mid};
  for (size_t c = 0; c < 3; ++c) {
    const float* curve = curves[c];
    if (!curve) continue;
    std::vector<double> between;
    const std::vector<double> on = pulsePeaks(place, curve, n, period, &between, true);
    if (between.size() < 4) return 0.0;
    carried.resize(between.size(), false);
    const double onTypical = typicalPeak(on);
    const bool lowCurve = c == 1;
    markCarried(between,
                lowCurve ? std::max(typicalPeak(between), onTypical)
                         : typicalAbove(between, onTypical),
                share, carried);
  }
  return shareOf(carried, kEdgePulses);
}

// Whether the low onsets (kicks) fall rather between the beats of `period` frames than on them,
// the beats placed by `place`.
bool kicksBetween(const float* place, const float* low, size_t n, double period) {
  std::vector<double> between;
  const std::vector<double> on = pulsePeaks(place, low, n, period, &between);
  double onSum = 0.0, betweenSum = 0.0;
  for (double v : on) onSum += v;
  for (double v : between) betweenSum += v;
  return !between.empty() && betweenSum / double(between.size()) > onSum / double(on.size());
}

// The autocorrelation finds a period of the music, which may be the beat, two of them or one
// and a half. Among the tempos at simple ratios to it, the strongest onsets mark a metrical
// level; the beat is then the fastest level within the range whose pulses nearly all carry a
// drum or another onset of the body, not only a hi-hat.
double metricalTempo(const float* x, const float* place, const float* body, const float* low,
                     const float* mid, size_t n, double frameRate, double found) {
  const double mean = curveMean(x, n);
  constexpr double kRatios[] = {0.5, 2.0 / 3.0, 1.0, 1.5, 2.0};
  // Near ties (onsets on every eighth and hardly any accent) keep what the autocorrelation found.
  constexpr double kClearlyStronger = 1.05;
  constexpr double kBodyShare = 0.3;
  double tempo = found;
  double strongest = beatStrength(x, n, frameRate, found, mean);
  double needed = kClearlyStronger * strongest;
  // A period of one and a half beats whose pulses fall on a beat, a bass note on the "and" and a
  // hat's spill in turn can sum to more than the beat's; it is taken for the stronger level only
  // where its pulses carry the body as often as those of the first reading do.
  double foundCover = -1.0;
  for (double ratio : kRatios) {
    double bpm = found * ratio;
    if (bpm < kSlowest || bpm > kFastest || ratio == 1.0) continue;
    double strength = beatStrength(x, n, frameRate, bpm, mean);
    if (!(strength > needed && strength > strongest)) continue;
    if (ratio == 1.5 || ratio == 2.0 / 3.0) {
      if (foundCover < 0.0) {
        foundCover = coverage(place, body, low, mid, n, frameRate, found, kBodyShare);
      }
      if (coverage(place, body, low, mid, n, frameRate, bpm, kBodyShare) < foundCover) continue;
    }
    strongest = strength;
    tempo = bpm;
  }
  constexpr double kRegular = 0.7;
  // Above the three in four a syncopated part with a fill now and then can reach.
  constexpr double kNearlyAll = 0.8;
  // Twice `slow` is the beat when its pulses nearly all carry the body of the sound, and either
  // the points between the beats of `slow` are carried on their own or the kicks fall between
  // them: a syncopated bass line fills some off-beats, a half-time reading puts the kick there.
  // Kicks between them are a half-time reading's mark, and there a two-step's snare on 2 and 4
  // and kicks on 1 and the "and" of 3 leave one pulse of four bare by design: a hit or two
  // pushed out of its pulse by the drummer's timing must not drop it under the three in four.
  constexpr double kThreeOfFourLoose = 2.0 / 3.0;
  auto doubleIsBeat = [&](double slow) {
    const double cover = coverage(place, body, low, mid, n, frameRate, slow * 2, kBodyShare);
    if (cover >= kRegular &&
        betweenCoverage(place, body, low, mid, n, frameRate, slow, kBodyShare) >= kNearlyAll) {
      return true;
    }
    return cover >= kThreeOfFourLoose && kicksBetween(place, low, n, 60.0 * frameRate / slow);
  };
  // A period of one and a half beats catches a kick and an open hat in turn: a level whose pulses
  // miss the body now and then gives way to one at 3/2 or 2/3 of it that nearly always hits it.
  constexpr double kClearlyRegular = 0.2;
  // Where both levels carry the body nearly always (a floor kit's kick on every beat, an open hat
  // and a bass note between them), their strong onsets tell them apart: a period of one and a half
  // beats puts every other pulse on a weaker off-beat, the beat has a strong onset on each.
  constexpr double kStrongShare = 0.5, kEvery = 0.95;
  double regularity = coverage(place, body, low, mid, n, frameRate, tempo, kBodyShare);
  for (double ratio : {1.5, 2.0 / 3.0}) {
    const double bpm = tempo * ratio;
    if (bpm < kSlowest || bpm > kFastest) continue;
    const double other = coverage(place, body, low, mid, n, frameRate, bpm, kBodyShare);
    auto strongOnEvery = [&] {
      const double strong = coverage(place, body, low, mid, n, frameRate, bpm, kStrongShare);
      return strong >= kEvery &&
             strong >= coverage(place, body, low, mid, n, frameRate, tempo, kStrongShare) +
                           kClearlyRegular;
    };
    if ((other >= kRegular && other >= regularity + kClearlyRegular) ||
        (other >= regularity && strongOnEvery())) {
      tempo = bpm;
      regularity = other;
      break;
    }
  }
  // A level whose pulses carry the body less than half the time is no beat, whichever step led
  // there (a first reading at one and a half beats, and a step of 3/2 or 2/3 from it that never
  // meets the beat again): the simple ratio of the first reading whose pulses carry it most takes
  // its place, settled below between half and twice.
  constexpr double kIrregular = 0.5;
  if (regularity < kIrregular) {
    const double enough = std::max(kRegular, regularity + kClearlyRegular);
    double most = 0.0;
    for (double ratio : {0.5, 2.0 / 3.0, 0.75, 1.0, 4.0 / 3.0, 1.5, 2.0}) {
      const double bpm = found * ratio;
      if (bpm < kSlowest || bpm > kFastest) continue;
      const double other = coverage(place, body, low, mid, n, frameRate, bpm, kBodyShare);
      if (other >= enough && other > most) {
        most = other;
        tempo = bpm;
      }
    }
  }
  if (tempo * 2 <= kFastest && doubleIsBeat(tempo)) return tempo * 2;
  if (tempo / 2 >= kSlowest && !doubleIsBeat(tempo / 2) &&
      coverage(place, body, low, mid, n, frameRate, tempo / 2, kBodyShare) >= kRegular) {
    return tempo / 2;
  }
  return tempo;
}

// How steady a beat of `bpm` is, 0 to 1: the autocorrelation at the beat against the energy,
// both of the curve's onsets that stand out of its texture (above twice the level that nine
// frames in ten stay below, and without the first frame, which holds the whole opening
// spectrum). The floor of onsets that never stops in held notes and noise, and its ripple from
// beating partials, must not pass for a beat; neither must a smooth swell that repeats (vibrato,
// tremolo), which rises over many frames where a struck onset rises within one or two.
double beatConfidence(const float* x, size_t n, double frameRate, double bpm) {
  if (n < 4) return 0.0;
  std::vector<float> sorted(x + 1, x + n);
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() * 9 / 10, sorted.end());
  const double floor = 2.0 * double(sorted[sorted.size() * 9 / 10]);
  std::vector<float> onsets(n, 0.0f);
  for (size_t i = 1; i < n; ++i) onsets[i] = float(std::max(0.0, double(x[i]) - floor));
  // Most beats must carry an onset that stands out: pulses on every other beat are a slower
  // tempo's, and stay at a half with all pulses counted.
  constexpr double kHalf = 0.5, kMost = 0.75;
  const double regularity = std::clamp(
      (coverage(onsets.data(), onsets.data(), nullptr, nullptr, n, frameRate, bpm, 0.0, 0) -
       kHalf) /
          (kMost - kHalf),
      0.0, 1.0);
  // Each curve without its mean, and its mean energy.
  auto centre = [n](std::vector<float>& v) {
    const double mean = curveMean(v.data(), n);
    double energy = 0.0;
    for (float& value : v) {
      value = float(double(value) - mean);
      energy += double(value) * double(value);
    }
    return energy / double(n);
  };
  std::vector<float> spread = spreadByTiming(onsets.data(), n);
  const double meanEnergy = centre(onsets);
  const double spreadEnergy = centre(spread);
  if (!(meanEnergy > 0.0) || !(spreadEnergy > 0.0)) return 0.0;
  // The beat, two of them and a bar of four: a kick and a snare taking turns correlate less at
  // one beat than at two, a syncopated pattern most at the bar.
  const double lag = frameRate * 60.0 / bpm;
  const double periodicity =
      (autocorrelation(spread.data(), n, lag) + autocorrelation(spread.data(), n, 2 * lag) +
       autocorrelation(spread.data(), n, 4 * lag)) /
      (3 * spreadEnergy);
  // Neighbouring frames of struck onsets correlate little; those of a swell nearly fully.
  const double smoothness = autocorrelation(onsets.data(), n, 1.0) / meanEnergy;
  constexpr double kSharp = 0.3, kSmooth = 0.6;
  const double sharpness = std::clamp((kSmooth - smoothness) / (kSmooth - kSharp), 0.0, 1.0);
  return std::clamp(periodicity, 0.0, 1.0) * sharpness * regularity;
}

// The tempo of an onset curve, its level among half and twice it told by the body curve.
double estimateTempo(const float* curve, const float* body, const float* low, const float* mid,
                     size_t count, double frameRate, double* confidence) {
  if (!curve || !(frameRate > 0) || count < size_t(4.0 * frameRate)) return 0.0;
  const std::vector<float> spread = spreadByTiming(curve, count);

  double best = 0.0;
  double bestScore = 0.0;
  for (int step = 0; step <= 220; ++step) {
    double bpm = kSlowest + 0.5 * step;
    double lag = frameRate * 60.0 / bpm;
    double score = tempoPrior(bpm) * (autocorrelation(spread.data(), count, lag) +
                                      0.5 * autocorrelation(spread.data(), count, 2.0 * lag));
    if (score > bestScore) {
      bestScore = score;
      best = bpm;
    }
  }
  if (best <= 0.0) return 0.0;

  // The pulses are placed by the body and, once more, its part above the kicks: where a kick
  // falls as often between the beats as on them (a two-step's kick on the "and" of 3), the
  // snare or clap on 2 and 4 must settle their phase, and above 190 Hz it is not outweighed.
  std::vector<float> place(count);
  for (size_t i = 0; i < count; ++i) place[i] = body[i] + mid[i];

  // Once more around another metrical level if the onsets choose one.
  double tempo = fineTempo(spread.data(), count, frameRate, best, false);
  double level = metricalTempo(curve, place.data(), body, low, mid, count, frameRate, tempo);
  // The levels are weighed at the linear reading; the level chosen is then read between frames.
  tempo = fineTempo(spread.data(), count, frameRate, level, true);

  if (confidence) *confidence = beatConfidence(curve, count, frameRate, tempo);
  return tempo;
}

struct Phases {
  double first = 0.0;
  double last = 0.0;
};

// The combs that may place the beats of a window: the onset curve's best, and the body curve's
// best, with what the body curve sums to on each.
struct Combs {
  double offset = 0.0, bodyOffset = 0.0;
  double on = 0.0, bodyOn = 0.0; // body curve per beat
};

// The combs over the window's first kPhaseBeats beats only: a comb a few tenths of a BPM off
// drifts by a beat's fraction over a whole window, and the phase that fits the whole window best
// then misses the opening onsets by as much, which the refinement from two far beats would take
// for the truth.
Combs beatCombs(const OnsetCurves& curves, double bpm) {
  constexpr double kPhaseBeats = 16.0;
  const size_t stretch = size_t(kPhaseBeats * 60.0 * kOnsetFrameRate / bpm) + 2;
  const size_t n = std::min(curves.full.size(), stretch);
  const double period = 60.0 * kOnsetFrameRate / bpm;
  Combs c;
  c.offset = bestOffset(curves.full.data(), n, period);
  c.bodyOffset = bestOffset(curves.body.data(), n, period);
  int onCount = 0, bodyCount = 0;
  c.on = combSum(curves.body.data(), n, period, c.offset, &onCount);
  c.bodyOn = combSum(curves.body.data(), n, period, c.bodyOffset, &bodyCount);
  c.on = onCount > 0 ? std::max(0.0, c.on / onCount) : 0.0;
  c.bodyOn = bodyCount > 0 ? c.bodyOn / bodyCount : 0.0;
  return c;
}

// The beats are placed by the onset curve's comb, or by the body curve's when that carries
// clearly more of the body (kicks on the beats, open hats between them: the hats' broad spectrum
// gives them the larger flux). Both ends of a track are placed by the body curve where either
// end asks for it: where a bass note joins every other open hat, one end alone may tip to the
// hats, and the beats from the two ends would then lie a swung off-beat apart. Where the onset
// curve's comb lies on the kicks, the body curve's lies there too.
Phases findPhases(const OnsetCurves& opening, const OnsetCurves& closing, double start,
                  double closingStart, double bpm) {
  constexpr double kClearlyMore = 2.0;
  const bool both = !closing.full.empty();
  const Combs first = beatCombs(opening, bpm);
  const Combs last = both ? beatCombs(closing, bpm) : first;
  const bool byBody =
      first.bodyOn > kClearlyMore * first.on || last.bodyOn > kClearlyMore * last.on;
  auto time = [byBody](const Combs& c) {
    return std::max(0.0, (byBody ? c.bodyOffset : c.offset) / kOnsetFrameRate + kPhaseLatency);
  };
  Phases p;
  p.first = start + time(first);
  p.last = both ? closingStart + time(last) : p.first;
  return p;
}

} // namespace

double estimateBpm(const float* curve, size_t count, double frameRate, double* confidence) {
  return estimateTempo(curve, curve, curve, curve, count, frameRate, confidence);
}

double estimatePhase(const float* curve, size_t count, double frameRate, double bpm) {
  double period = 60.0 * frameRate / bpm;
  if (!(period > 0.0) || !curve) return kPhaseLatency;
  return std::max(0.0, bestOffset(curve, count, period) / frameRate + kPhaseLatency);
}

BeatInfo analyzeBeats(const std::string& path, double startSeconds, double endSeconds) {
  BeatInfo info;
  AudioFileReader reader;
  std::string error;
  if (!reader.open(path, error)) return info;
  double end = endSeconds;
  if (end <= 0.0) end = reader.fileRate > 0 ? double(reader.fileFrames) / reader.fileRate : 0.0;
  double span = end - startSeconds;
  if (!(span >= kMinSpan)) return info;

  double closingLength = std::min(span, kClosingWindow);
  double closingStart = end - closingLength;
  const OnsetCurves opening = onsetCurves(reader, startSeconds, std::min(span, kOpeningWindow));
  const OnsetCurves closing = onsetCurves(reader, closingStart, closingLength);
  reader.close();
  if (opening.full.empty()) return info;

  const OnsetCurves& longer = opening.full.size() > closing.full.size() ? opening : closing;
  double confidence = 0.0;
  double bpm = estimateTempo(longer.full.data(), longer.body.data(), longer.low.data(),
                             longer.mid.data(), longer.full.size(), kOnsetFrameRate, &confidence);
  info.bpm = bpm;
  if (bpm <= 0.0) return info;
  info.confidence = confidence;
  Phases phases = findPhases(opening, closing, startSeconds, closingStart, bpm);

  // Two beats far apart pin the tempo far more finely than the autocorrelation can. A comb a
  // little off the tempo drifts over its window and places its beat off the first onset by as
  // much; the finer tempo places the beats better again, so once more until they agree.
  constexpr int kPasses = 4;
  for (int pass = 0; pass < kPasses; ++pass) {
    const double beat = 60.0 / bpm;
    const double distance = phases.last - phases.first;
    const double beats = std::round(distance / beat);
    if (!(beats >= 16.0 && std::fabs(distance / beats - beat) < 0.01 * beat)) break;
    const double refined = beats * 60.0 / distance;
    if (refined == bpm) break;
    bpm = refined;
    phases = findPhases(opening, closing, startSeconds, closingStart, bpm);
  }
  info.bpm = bpm;
  info.firstBeat = phases.first;
  info.lastBeat = phases.last;
  info.valid = confidence > 0.1;
  return info;
}

} // namespace velto
