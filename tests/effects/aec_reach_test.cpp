// The echo canceller behind a loudspeaker later than its device reports (a wireless speaker):
// music and voice far ends, the echo within the filter's reach and beyond it, a near talker in
// double talk.
#include "core/stereo_ring.h"
#include "effects/echo_canceller.h"
#include "effects/input_fx.h"

#include "tests/effects/aec_room.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace velto {
namespace {

using namespace test::aec;

constexpr uint32_t kCall = 480;
constexpr float kMic = 0.000316f; // -70 dBFS
constexpr uint32_t kReportedMs = 100;
constexpr size_t kFrames = kRate * 36;

// Six partials falling by 1/k, up to 12 kHz.
double harmonicTone(double hz, double t) {
  double v = 0.0;
  for (int k = 1; k <= 6 && hz * k < 12000.0; ++k) {
    v += std::sin(2.0 * std::numbers::pi * hz * k * t) / k;
  }
  return v;
}

// Music at 120 bpm: a chord every two beats (four chords, each held and decaying), a slow melody
// of one note every three beats over it, a kick on every beat and a hat on the off-beats.
std::vector<float> musicFarEnd(size_t n, float rms, unsigned seed) {
  constexpr double kChords[4][3] = {
      {261.6, 329.6, 392.0}, {196.0, 246.9, 293.7}, {220.0, 261.6, 329.6}, {174.6, 220.0, 261.6}};
  constexpr double kMelody[8] = {523.3, 587.3, 659.3, 587.3, 523.3, 493.9, 440.0, 493.9};
  constexpr double kBeat = 0.5;
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<float> out(n);
  double hatLow = 0.0, sumSq = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const auto beat = static_cast<size_t>(t / kBeat);
    const double inBeat = t - static_cast<double>(beat) * kBeat;
    const double inChord = t - static_cast<double>(beat / 2) * 2.0 * kBeat;
    double v = 0.0;
    for (const double hz : kChords[(beat / 2) % 4])
      v += 0.3 * harmonicTone(hz, t) * (0.4 + 0.6 * std::exp(-inChord));
    v += 0.4 * harmonicTone(kMelody[(beat / 3) % 8], t) * std::exp(-1.5 * inBeat);
    const double kickHz = 50.0 + 100.0 * std::exp(-30.0 * inBeat);
    v += 0.9 * std::sin(2.0 * std::numbers::pi * kickHz * inBeat) * std::exp(-12.0 * inBeat);
    const double white = g(rng);
    hatLow += 0.5 * (white - hatLow);
    if (inBeat >= kBeat / 2) v += 0.15 * (white - hatLow) * std::exp(-40.0 * (inBeat - kBeat / 2));
    out[i] = static_cast<float>(v);
    sumSq += v * v;
  }
  const auto scale = static_cast<float>(rms / std::sqrt(sumSq / static_cast<double>(n)));
  for (auto& s : out) s *= scale;
  return out;
}

// The talker speaks in three spans, at the echo's level; the far end plays alone between them.
struct Span {
  size_t from, to;
};
constexpr Span kTalk[] = {{5 * kRate, 12 * kRate}, {16 * kRate, 24 * kRate}, {28 * kRate, kFrames}};
constexpr Span kEchoAlone[] = {{12 * kRate + kRate / 2, 16 * kRate},
                               {24 * kRate + kRate / 2, 28 * kRate}};

std::vector<float> cancelBehind(const std::vector<float>& far, const std::vector<float>& near) {
  StereoRing ring{kRingFrames};
  const auto bank = cancellerBank(ring, kReportedMs);
  return runStage(*bank, ring, far, near, kCall);
}

// A speaker that reports 100 ms, with its echo 0 to 400 ms later than that. Within the filter's
// reach the echo is reduced as before; beyond it the filter removes no echo and the talker must
// come through as they do without a far end, within 1 dB in every span of double talk. So too in
// a reverberant room, whose filter spreads over its whole length, with the echo reduced as well.
TEST(AecReach, BeyondReachTheTalkerPassesInDoubleTalkWithinReachTheEchoIsReduced) {
  const auto music = musicFarEnd(kFrames, 0.1f, 3);
  const auto voice = speechLikeFarEnd(kFrames, 0.1f, 5);
  const auto speech = speechLikeFarEnd(kFrames, 1.0f, 11);
  const std::vector<float> silence(kFrames, 0.0f);
  struct Case {
    const char* far;
    uint32_t laterMs;
    double t60;         // the room's tail: 0.15 s at a desk, 0.5 s in a reverberant room
    float tailRms;      // of its taps
    bool talkerChecked; // beyond reach, and in the reverberant room
    double leastErleDb; // with the far end alone; beyond reach: the input is never made louder
                        // (the long tail is learned later, past the first talk)
  };
  for (const Case c :
       {Case{"music", 0, 0.15, 0.02f, false, 18.0}, Case{"music", 60, 0.15, 0.02f, false, 18.0},
        Case{"music", 120, 0.15, 0.02f, true, -0.5}, Case{"music", 250, 0.15, 0.02f, true, -0.5},
        Case{"music", 400, 0.15, 0.02f, true, -0.5}, Case{"voice", 0, 0.15, 0.02f, false, 40.0},
        Case{"voice", 60, 0.15, 0.02f, false, 20.0}, Case{"voice", 120, 0.15, 0.02f, true, -0.5},
        Case{"voice", 250, 0.15, 0.02f, true, -0.5}, Case{"voice", 400, 0.15, 0.02f, true, -0.5},
        Case{"voice", 0, 0.5, 0.04f, true, 20.0}}) {
    const std::string name = std::string(c.far) + " " + std::to_string(c.laterMs) +
                             " ms late, tail " + std::to_string(c.t60) + " s";
    const auto& far = std::string(c.far) == "music" ? music : voice;
    const uint32_t delay = (kReportedMs + c.laterMs) * (kRate / 1000) + 240;
    // The tail ends 100 ms after the direct path, within the filter when the echo is on time.
    const auto tail = std::min(static_cast<uint32_t>(c.t60 * 0.9 * kRate), kRate / 10);
    const auto echo = convolve(far, roomResponse(delay, 0.5f, c.t60, c.tailRms, delay + tail, 2));
    double echoPower = 0.0;
    for (const float s : echo) echoPower += double{s} * s;
    const double echoRms = std::sqrt(echoPower / kFrames);
    std::vector<float> talker(kFrames, 0.0f);
    for (const Span& span : kTalk) {
      for (size_t i = span.from; i < span.to; ++i)
        talker[i] = static_cast<float>(speech[i] * echoRms);
    }
    const auto noise = whiteFarEnd(kFrames, kMic, 41);
    const auto near = mixed(mixed(echo, noise), talker);
    const auto out = cancelBehind(far, near);
    const auto alone = cancelBehind(silence, mixed(talker, noise));
    for (const Span& span : kTalk) {
      const double lossDb = voiceLossDb(talker, out, span.from, span.to);
      const double aloneDb = voiceLossDb(talker, alone, span.from, span.to);
      RecordProperty(name + " talker from " + std::to_string(span.from / kRate) + " s",
                     std::to_string(lossDb - aloneDb) + " dB");
      if (c.talkerChecked) {
        EXPECT_NEAR(lossDb, aloneDb, 1.0) << name << " from " << span.from / kRate << " s";
      }
    }
    for (const Span& span : kEchoAlone) {
      const double erle = erleDb(near, out, span.from, span.to);
      RecordProperty(name + " echo from " + std::to_string(span.from / kRate) + " s",
                     std::to_string(erle) + " dB");
      EXPECT_GE(erle, c.leastErleDb) << name << " from " << span.from / kRate << " s";
    }
  }
}

} // namespace
} // namespace velto
