// The bank's time-based effects: chorus, echo and reverb. Audio thread only. Each keeps the dry
// signal at full level and adds its wet signal scaled by its own mix; all their rings and lines
// are sized when the bank is built, and none adds latency.
#include "effects/input_fx.h"

#include <emmintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <numbers>

namespace velto {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kSqrt3Half = 0.86602540378443864676; // sin(1/3 turn)
constexpr float kSamplesPerMs = 48.0f;
constexpr uint32_t kEchoMaxDelay = 96060;
constexpr float kEchoGlide = 0.0005f; // per sample: a time constant of 2000 samples
constexpr uint32_t kReverbPreMax = 9662;
constexpr float kReverbLineMax = 4796.0f;
constexpr float kReverbBases[8] = {1153, 1327, 1559, 1801, 2063, 2357, 2633, 2939};
constexpr uint32_t kAllpassDelays[4] = {142, 107, 379, 277};
constexpr float kAllpassCoef = 0.6f;
constexpr float kHadamardScale = 0.35355338f; // 1 / sqrt(8)

float param(const std::atomic<float>& p) {
  return p.load(std::memory_order_relaxed);
}

// Linear read at fractional position q of a ring; q is brought into range first.
float readRing(const float* ring, uint32_t length, double q) {
  while (q < 0.0) q += length;
  auto i = static_cast<uint32_t>(q);
  const auto frac = static_cast<float>(q - i);
  if (i >= length) i -= length; // q just below zero can round up to the length itself
  const uint32_t next = i + 1 == length ? 0 : i + 1;
  return ring[i] + (ring[next] - ring[i]) * frac;
}

// Adds a wet pair to the output through the mid/side spread.
void spread(float a, float b, float width, float mix, float& left, float& right) {
  const float mid = (a + b) * 0.5f;
  const float side = (a - b) * 0.5f * width;
  left += (mid + side) * mix;
  right += (mid - side) * mix;
}

} // namespace

void InputFx::chorus(float* left, float* right, uint32_t frames) {
  const auto& p = params[FxId::chorus];
  const int voices = std::clamp(static_cast<int>(param(p[0])), 1, 4);
  const float norm = 1.0f / std::sqrt(static_cast<float>(voices));
  const float base = param(p[1]) * kSamplesPerMs;
  const float swing = param(p[2]) * kSamplesPerMs;
  const double step = param(p[3]) * kTwoPi / 48000.0;
  const float across = 1.0f - param(p[4]) / 100.0f; // share of a voice on the far side
  const float mix = param(p[5]) / 100.0f;
  const auto length = static_cast<uint32_t>(chorusRing[0].size());
  float* ringL = chorusRing[0].data();
  float* ringR = chorusRing[1].data();

  // Each voice's sine starts the block from the library's value and then turns by the phase
  // step as a rotation, which stays within rounding of the sine over a block. The step is below
  // 0.00066 rad: four terms of each series are exact to the last bit.
  const double step2 = step * step;
  const double turnSin = step * (1.0 - step2 / 6.0 * (1.0 - step2 / 20.0 * (1.0 - step2 / 42.0)));
  const double turnCos = 1.0 - step2 / 2.0 * (1.0 - step2 / 12.0 * (1.0 - step2 / 30.0));
  const double startSin = std::sin(chorusPhase), startCos = std::cos(chorusPhase);
  double sine[4], cosine[4];
  float toLeft[4], toRight[4];
  for (int v = 0; v < voices; ++v) {
    // The voices sit a whole turn / voices apart: 0, 1/4, 1/3, 1/2, 2/3, 3/4 of a turn.
    const int quarter = 4 * v % voices == 0 ? 4 * v / voices : -1;
    const double offsetSin = quarter == 1      ? 1.0
                             : quarter == 3    ? -1.0
                             : quarter >= 0    ? 0.0
                             : 3 * v == voices ? kSqrt3Half
                                               : -kSqrt3Half;
    const double offsetCos = quarter == 0 ? 1.0 : quarter == 2 ? -1.0 : quarter >= 0 ? 0.0 : -0.5;
    sine[v] = startSin * offsetCos + startCos * offsetSin;
    cosine[v] = startCos * offsetCos - startSin * offsetSin;
    const bool leftSide = voices == 1 || v % 2 == 0;
    const bool rightSide = voices == 1 || v % 2 == 1;
    toLeft[v] = leftSide ? 1.0f : across;
    toRight[v] = rightSide ? 1.0f : across;
  }

  for (uint32_t k = 0; k < frames; ++k) {
    ringL[chorusWrite] = left[k];
    ringR[chorusWrite] = right[k];
    float sumL = 0.0f, sumR = 0.0f;
    for (int v = 0; v < voices; ++v) {
      const auto s = static_cast<float>(sine[v]);
      const double nextSin = sine[v] * turnCos + cosine[v] * turnSin;
      cosine[v] = cosine[v] * turnCos - sine[v] * turnSin;
      sine[v] = nextSin;
      const float d = base + 1.0f + swing * (s + 1.0f) / 2.0f;
      double q = static_cast<double>(chorusWrite) - d;
      while (q < 0.0) q += length;
      auto i = static_cast<uint32_t>(q);
      const auto frac = static_cast<float>(q - i);
      if (i >= length) i -= length;
      const uint32_t next = i + 1 == length ? 0 : i + 1;
      const float l = ringL[i] + (ringL[next] - ringL[i]) * frac;
      const float r = ringR[i] + (ringR[next] - ringR[i]) * frac;
      const float x = (l + r) * 0.5f * norm;
      sumL += x * toLeft[v];
      sumR += x * toRight[v];
    }
    left[k] += sumL * mix;
    right[k] += sumR * mix;
    chorusWrite = chorusWrite + 1 == length ? 0 : chorusWrite + 1;
    chorusPhase += step;
    if (chorusPhase >= kTwoPi) chorusPhase -= kTwoPi;
  }
}

void InputFx::echo(float* left, float* right, uint32_t frames) {
  const auto& p = params[FxId::echo];
  const float target =
      std::clamp(param(p[0]) * 0.001f * 48000.0f, 1.0f, static_cast<float>(kEchoMaxDelay));
  const float feedback = param(p[1]) / 100.0f;
  const float mix = param(p[2]) / 100.0f;
  const auto pole = static_cast<float>(std::exp(-kTwoPi * param(p[3]) / 48000.0));
  const bool pingPong = param(p[4]) >= 0.5f;
  const float width = param(p[5]) / 100.0f;
  const auto length = static_cast<uint32_t>(echoLine[0].size());
  float* lineL = echoLine[0].data();
  float* lineR = echoLine[1].data();

  for (uint32_t k = 0; k < frames; ++k) {
    // The delay glides, so a change of time bends the repeats instead of jumping.
    echoDelay += (target - echoDelay) * kEchoGlide;
    const double q = static_cast<double>(echoWrite) - echoDelay;
    echoLow[0] += (readRing(lineL, length, q) - echoLow[0]) * (1.0f - pole);
    echoLow[1] += (readRing(lineR, length, q) - echoLow[1]) * (1.0f - pole);
    if (pingPong) {
      // The input enters on the left; every repeat crosses to the other side.
      lineL[echoWrite] = (left[k] + right[k]) * 0.5f + echoLow[1] * feedback;
      lineR[echoWrite] = echoLow[0] * feedback;
    } else {
      lineL[echoWrite] = left[k] + echoLow[0] * feedback;
      lineR[echoWrite] = right[k] + echoLow[1] * feedback;
    }
    spread(echoLow[0], echoLow[1], width, mix, left[k], right[k]);
    echoWrite = (echoWrite + 1) % length;
  }
}

void InputFx::reverb(float* left, float* right, uint32_t frames) {
  const auto& p = params[FxId::reverb];
  const float mix = param(p[0]) / 100.0f;
  const float size = param(p[1]) / 100.0f;
  const float decaySamples = param(p[2]) * 48000.0f;
  const auto pole = static_cast<float>(std::exp(-kTwoPi * param(p[3]) / 48000.0));
  const float predelay = param(p[4]) * 0.001f * 48000.0f;
  const float width = param(p[5]) / 100.0f;

  // The room size moves 5 % of the way per block so that a change does not click.
  reverbSize = reverbSize < 0.0f ? size : reverbSize + (size - reverbSize) * 0.05f;
  const float scale = 0.4f + 1.2f * reverbSize;
  float lengths[8], gains[8];
  for (int i = 0; i < 8; ++i) {
    lengths[i] = std::min(kReverbBases[i] * scale, kReverbLineMax);
    gains[i] = std::pow(10.0f, -3.0f * lengths[i] / decaySamples); // -60 dB after "decay"
  }
  const auto preLength = static_cast<uint32_t>(reverbPre.size());
  const auto preBack =
      static_cast<uint32_t>(std::min(std::max(predelay, 0.0f), static_cast<float>(kReverbPreMax)));
  const auto lineLength = static_cast<uint32_t>(reverbLines[0].size());
  float* lines[8];
  for (int i = 0; i < 8; ++i) lines[i] = reverbLines[i].data();

  // Within a block every line is read at a fixed distance behind the write position, so the
  // fractional part of each read stays the same and only the integer positions move on.
  uint32_t tap[8];
  float tapFrac[8];
  for (int i = 0; i < 8; ++i) {
    double q = static_cast<double>(reverbWrite) - lengths[i];
    while (q < 0.0) q += lineLength;
    tap[i] = static_cast<uint32_t>(q);
    tapFrac[i] = static_cast<float>(q - tap[i]);
    if (tap[i] >= lineLength) tap[i] -= lineLength;
  }

  // The block runs in stages: the input through predelay and all-passes, then every line's
  // reads, then the network frame by frame, then every line's writes. The shortest line (461
  // frames) is longer than a block, so no read of this block sees a write of it, as in a frame
  // by frame run.
  static_assert(kReverbBases[0] * 0.4f > InputFx::kBlock + 1);
  frames = std::min(frames, InputFx::kBlock); // runOne hands over one block at most
  alignas(16) float feed[InputFx::kBlock];
  uint32_t preIndex = reverbPreIndex;
  uint32_t preRead = (preIndex + preLength - preBack) % preLength;
  uint32_t allpassIndex[4];
  std::copy(std::begin(reverbAllpassIndex), std::end(reverbAllpassIndex), allpassIndex);
  for (uint32_t k = 0; k < frames; ++k) {
    reverbPre[preIndex] = (left[k] + right[k]) * 0.5f;
    float u = reverbPre[preRead];
    preIndex = preIndex + 1 == preLength ? 0 : preIndex + 1;
    preRead = preRead + 1 == preLength ? 0 : preRead + 1;
    for (int s = 0; s < 4; ++s) {
      const uint32_t index = allpassIndex[s];
      const float y = reverbAllpass[s][(index + 512 - kAllpassDelays[s]) % 512];
      const float v = u + kAllpassCoef * y;
      reverbAllpass[s][index] = v;
      u = y - kAllpassCoef * v;
      allpassIndex[s] = (index + 1) % 512;
    }
    feed[k] = u;
  }
  reverbPreIndex = preIndex;
  std::copy(std::begin(allpassIndex), std::end(allpassIndex), std::begin(reverbAllpassIndex));

  alignas(16) float taps[8][InputFx::kBlock];
  for (int i = 0; i < 8; ++i) {
    const float* line = lines[i];
    const float frac = tapFrac[i];
    uint32_t at = tap[i];
    uint32_t k = 0;
    // Up to the ring's end without a wrap, then one read at a time.
    const uint32_t straight = std::min(frames, lineLength - 1 - at);
    for (; k < straight; ++k) {
      taps[i][k] = line[at + k] + (line[at + k + 1] - line[at + k]) * frac;
    }
    at += straight;
    for (; k < frames; ++k) {
      const uint32_t next = at + 1 == lineLength ? 0 : at + 1;
      taps[i][k] = line[at] + (line[next] - line[at]) * frac;
      at = next;
    }
  }

  // The eight damping states live in two registers for the block. They are mixed by the 8 x 8
  // Hadamard matrix in Sylvester order (entry -1 where i AND j has an odd number of set bits),
  // unscaled, as three butterfly stages four lanes at a time.
  const __m128 damp = _mm_set1_ps(1.0f - pole);
  const __m128 hadamardScale = _mm_set1_ps(kHadamardScale);
  const __m128 gainLo = _mm_loadu_ps(gains), gainHi = _mm_loadu_ps(gains + 4);
  const __m128 negateOdd = _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, 0, INT32_MIN, 0));
  const __m128 negateHigh = _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, INT32_MIN, 0, 0));
  __m128 dampLo = _mm_loadu_ps(reverbDamp), dampHi = _mm_loadu_ps(reverbDamp + 4);
  alignas(16) float back[8][InputFx::kBlock];
  for (uint32_t k = 0; k < frames; ++k) {
    const __m128 tapLo = _mm_set_ps(taps[3][k], taps[2][k], taps[1][k], taps[0][k]);
    const __m128 tapHi = _mm_set_ps(taps[7][k], taps[6][k], taps[5][k], taps[4][k]);
    dampLo = _mm_add_ps(dampLo, _mm_mul_ps(_mm_sub_ps(tapLo, dampLo), damp));
    dampHi = _mm_add_ps(dampHi, _mm_mul_ps(_mm_sub_ps(tapHi, dampHi), damp));
    // Pairs (0 1), (2 3): a + b, a - b.
    __m128 lo =
        _mm_add_ps(_mm_shuffle_ps(dampLo, dampLo, _MM_SHUFFLE(2, 2, 0, 0)),
                   _mm_xor_ps(_mm_shuffle_ps(dampLo, dampLo, _MM_SHUFFLE(3, 3, 1, 1)), negateOdd));
    __m128 hi =
        _mm_add_ps(_mm_shuffle_ps(dampHi, dampHi, _MM_SHUFFLE(2, 2, 0, 0)),
                   _mm_xor_ps(_mm_shuffle_ps(dampHi, dampHi, _MM_SHUFFLE(3, 3, 1, 1)), negateOdd));
    // Pairs (0 2), (1 3).
    lo = _mm_add_ps(_mm_shuffle_ps(lo, lo, _MM_SHUFFLE(1, 0, 1, 0)),
                    _mm_xor_ps(_mm_shuffle_ps(lo, lo, _MM_SHUFFLE(3, 2, 3, 2)), negateHigh));
    hi = _mm_add_ps(_mm_shuffle_ps(hi, hi, _MM_SHUFFLE(1, 0, 1, 0)),
                    _mm_xor_ps(_mm_shuffle_ps(hi, hi, _MM_SHUFFLE(3, 2, 3, 2)), negateHigh));
    // Halves: (i, i + 4).
    const __m128 mixedLo = _mm_add_ps(lo, hi);
    const __m128 mixedHi = _mm_sub_ps(lo, hi);
    const __m128 u = _mm_set1_ps(feed[k]);
    alignas(16) float row[8];
    _mm_store_ps(row, _mm_add_ps(_mm_mul_ps(_mm_mul_ps(mixedLo, hadamardScale), gainLo), u));
    _mm_store_ps(row + 4, _mm_add_ps(_mm_mul_ps(_mm_mul_ps(mixedHi, hadamardScale), gainHi), u));
    for (int i = 0; i < 8; ++i) back[i][k] = row[i];

    alignas(16) float o[8];
    _mm_store_ps(o, dampLo);
    _mm_store_ps(o + 4, dampHi);
    const float wetL = (o[0] - o[1] + o[2] - o[3] + o[4] - o[5] + o[6] - o[7]) * 0.25f;
    const float wetR = (o[0] + o[1] - o[2] - o[3] + o[4] + o[5] - o[6] - o[7]) * 0.25f;
    spread(wetL, wetR, width, mix, left[k], right[k]);
  }
  _mm_storeu_ps(reverbDamp, dampLo);
  _mm_storeu_ps(reverbDamp + 4, dampHi);

  const uint32_t first = std::min(frames, lineLength - reverbWrite);
  for (int i = 0; i < 8; ++i) {
    std::copy(back[i], back[i] + first, lines[i] + reverbWrite);
    std::copy(back[i] + first, back[i] + frames, lines[i]);
  }
  reverbWrite = (reverbWrite + frames) % lineLength;
}

} // namespace velto
