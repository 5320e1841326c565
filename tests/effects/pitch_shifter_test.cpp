// The pitch shifter on its own: period detection, latency, resets, ratio limits and voices that
// sit out and come back.
#include "effects/pitch_shifter.h"

#include "tests/effects/pitch_signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace velto {
namespace {

using test::shift::cents;
using test::shift::sawtooth;
using test::shift::whiteNoise;
using Mode = PitchShifter::Mode;

// Feeds `in` through one voice in 64-sample calls; returns the voice.
std::vector<float> shiftOne(PitchShifter& shifter, const std::vector<float>& in, float ratio,
                            Mode mode) {
  std::vector<float> out(in.size());
  for (size_t pos = 0; pos < in.size(); pos += 64) {
    const auto n = static_cast<uint32_t>(std::min<size_t>(64, in.size() - pos));
    float* voice[1] = {out.data() + pos};
    shifter.process(in.data() + pos, voice, &ratio, 1, n, mode);
  }
  return out;
}

TEST(PitchShifter, DetectsThePeriodOfSungNotes) {
  for (const double hz : {52.0, 61.74, 73.42, 82.0, 110.0, 196.0, 261.63, 440.0, 659.26, 987.77}) {
    auto shifter = std::make_unique<PitchShifter>();
    shiftOne(*shifter, sawtooth(9600, hz, 0.5f), 1.0f, Mode::voice);
    ASSERT_GT(shifter->voicedFrequency(), 0.0f) << hz;
    EXPECT_NEAR(cents(shifter->voicedFrequency(), hz), 0.0, 3.0) << hz;
    EXPECT_NEAR(shifter->currentPeriod(), 48000.0 / shifter->voicedFrequency(), 1e-3) << hz;
  }
}

// The estimate of the frame the shifter holds, summed directly: the decimated frame's difference
// at every lag, the first dip below 0.15 of its cumulative mean (else the smallest, voiced up to
// 0.3), refined by a parabola. Returns 0 when unvoiced.
double directPeriod(const PitchShifter& shifter) {
  constexpr int kFrame = 768, kWindow = 468, kLongest = 480;
  const uint64_t newest = shifter.time - 1;
  std::vector<double> y(kFrame);
  for (int j = 0; j < kFrame; ++j) {
    const uint64_t at = newest - (2 * kFrame - 1) + 2 * static_cast<uint64_t>(j);
    y[j] = 0.5 * (double{shifter.inputRing[at & PitchShifter::kMask]} +
                  shifter.inputRing[(at + 1) & PitchShifter::kMask]);
  }
  std::vector<double> dn(kLongest + 2, 1.0);
  double running = 0.0;
  for (int lag = 1; lag <= kLongest + 1; ++lag) {
    const int count = std::min(kWindow, kFrame - lag);
    double sum = 0.0;
    for (int j = 0; j < count; ++j) sum += (y[j + lag] - y[j]) * (y[j + lag] - y[j]);
    sum *= static_cast<double>(kWindow) / count;
    running += sum;
    dn[lag] = running > 0.0 ? sum * lag / running : 1.0;
  }
  int tau = -1;
  for (int t = 24; t <= kLongest && tau < 0; ++t) {
    if (dn[t] < 0.15 && dn[t - 1] >= dn[t] && dn[t] <= dn[t + 1]) tau = t;
  }
  if (tau < 0) {
    tau =
        static_cast<int>(std::min_element(dn.begin() + 24, dn.begin() + kLongest + 1) - dn.begin());
    if (dn[tau] > 0.3) return 0.0;
  }
  const double a = dn[tau - 1], b = dn[tau], c = dn[tau + 1];
  const double curve = a - 2.0 * b + c;
  const double delta = std::fabs(curve) > 1e-9 ? std::clamp(0.5 * (a - c) / curve, -0.5, 0.5) : 0.0;
  return 2.0 * (tau + delta);
}

// Every estimate over a run across the ring's end agrees with the direct sums of the same frame:
// voiced or not, and the period to a hundredth of a sample, from -80 dBFS to full scale.
TEST(PitchShifter, DetectionAgreesWithDirectSumsOfTheFrame) {
  struct Case {
    const char* name;
    std::vector<float> signal;
  };
  auto noisy = test::shift::glottalVowel(12000, 90.0, 180.0);
  const auto noise = whiteNoise(noisy.size(), 0.05f, 9);
  for (size_t i = 0; i < noisy.size(); ++i) noisy[i] += noise[i];
  auto quiet = sawtooth(12000, 233.0, 1e-4f);
  const Case cases[] = {
      {"sawtooth 147 Hz", sawtooth(12000, 147.0, 0.5f)},
      {"sawtooth 233 Hz at -80 dBFS", std::move(quiet)},
      {"sawtooth 61 Hz, full scale", sawtooth(12000, 61.0, 1.0f)},
      {"gliding vowel 70-130 Hz", test::shift::glottalVowel(12000, 70.0, 130.0)},
      {"vowel in noise", std::move(noisy)},
      {"noise", whiteNoise(12000, 0.5f, 5)},
  };
  for (const auto& c : cases) {
    auto shifter = std::make_unique<PitchShifter>();
    float voice[1];
    float* out[1] = {voice};
    const float ratio = 1.0f;
    int compared = 0;
    for (size_t t = 0; t < c.signal.size(); ++t) {
      shifter->process(&c.signal[t], out, &ratio, 1, 1, Mode::voice);
      if (shifter->time <= 2049 || shifter->sinceDetection != 0) continue;
      ++compared;
      const double want = directPeriod(*shifter);
      ASSERT_EQ(shifter->voicedFrequency() > 0.0f, want > 0.0) << c.name << " at " << t;
      if (want > 0.0) {
        ASSERT_NEAR(shifter->currentPeriod(), std::clamp(want, 48.0, 960.0), 0.01)
            << c.name << " at " << t;
      }
    }
    EXPECT_GE(compared, 38) << c.name;
  }
}

TEST(PitchShifter, DetectionWaitsFor2049SamplesAndRunsEvery256) {
  auto shifter = std::make_unique<PitchShifter>();
  const auto tone = sawtooth(4096, 200.0, 0.5f);
  float voice[1];
  float* out[1] = {voice};
  const float ratio = 1.0f;
  for (uint32_t t = 0; t < 2049; ++t) {
    shifter->process(&tone[t], out, &ratio, 1, 1, Mode::voice);
    ASSERT_EQ(shifter->currentPeriod(), 480.0) << t; // the start period until the first estimate
    ASSERT_EQ(shifter->voicedFrequency(), 0.0f) << t;
  }
  shifter->process(&tone[2049], out, &ratio, 1, 1, Mode::voice); // sample 2049: first detection
  EXPECT_NEAR(shifter->currentPeriod(), 240.0, 0.5);
  EXPECT_EQ(shifter->sinceDetection, 0u);
  for (uint32_t t = 2050; t < 2050 + 255; ++t) {
    shifter->process(&tone[t], out, &ratio, 1, 1, Mode::voice);
  }
  EXPECT_EQ(shifter->sinceDetection, 255u);
  shifter->process(&tone[2305], out, &ratio, 1, 1, Mode::voice);
  EXPECT_EQ(shifter->sinceDetection, 0u);
}

// While a note comes in after digital silence, the detection frame starts silent: no estimate
// on the way may be voiced above the note (one frame may still read the octave below, from a
// window only partly filled), and the note is found once it fills the frame.
TEST(PitchShifter, NoteAfterSilenceIsNeverTakenForAHigherPitch) {
  struct Case {
    double hz;
    size_t silence; // samples of silence before the note
  };
  const Case cases[] = {{110.0, 4096}, {110.0, 4160}, {220.0, 4096},
                        {220.0, 4224}, {440.0, 4096}, {440.0, 4288}};
  for (const auto& c : cases) {
    auto shifter = std::make_unique<PitchShifter>();
    std::vector<float> in(c.silence, 0.0f);
    const auto note = sawtooth(4096, c.hz, 0.5f);
    in.insert(in.end(), note.begin(), note.end());
    float voice[1];
    float* out[1] = {voice};
    const float ratio = 1.0f;
    int estimates = 0;
    for (size_t t = 0; t < in.size(); ++t) {
      shifter->process(&in[t], out, &ratio, 1, 1, Mode::voice);
      if (shifter->sinceDetection != 0 || shifter->voicedFrequency() == 0.0f) continue;
      ++estimates;
      EXPECT_LT(cents(shifter->voicedFrequency(), c.hz), 50.0)
          << c.hz << " Hz after " << c.silence << ", at " << t;
    }
    EXPECT_GT(estimates, 8) << c.hz;
    EXPECT_NEAR(cents(shifter->voicedFrequency(), c.hz), 0.0, 3.0) << c.hz;
  }
}

TEST(PitchShifter, NoiseAndSilenceAreUnvoicedAndKeepThePeriod) {
  auto shifter = std::make_unique<PitchShifter>();
  shiftOne(*shifter, sawtooth(6000, 300.0, 0.5f), 1.0f, Mode::voice);
  ASSERT_NEAR(shifter->currentPeriod(), 160.0, 0.5);
  ASSERT_GT(shifter->voicedFrequency(), 0.0f);
  // Once the detection frame holds only noise, the estimate says "unvoiced" and the period stays
  // where the last voiced frame left it.
  shiftOne(*shifter, whiteNoise(3000, 0.5f, 3), 1.0f, Mode::voice);
  EXPECT_EQ(shifter->voicedFrequency(), 0.0f);
  const double period = shifter->currentPeriod();
  EXPECT_NEAR(period, 160.0, 1.0);
  shiftOne(*shifter, whiteNoise(6000, 0.5f, 4), 1.0f, Mode::voice);
  EXPECT_EQ(shifter->voicedFrequency(), 0.0f);
  EXPECT_EQ(shifter->currentPeriod(), period);
  shiftOne(*shifter, std::vector<float>(6000, 0.0f), 1.0f, Mode::voice);
  EXPECT_EQ(shifter->voicedFrequency(), 0.0f);
  EXPECT_EQ(shifter->currentPeriod(), period);
}

TEST(PitchShifter, ReportsLatencyWithoutRenderingAtZeroFrames) {
  auto shifter = std::make_unique<PitchShifter>();
  float dummy = 0.0f;
  float* out[1] = {&dummy};
  const float ratio = 1.0f;
  EXPECT_EQ(shifter->process(&dummy, out, &ratio, 1, 0, Mode::voice), 1200u);
  EXPECT_EQ(shifter->process(&dummy, out, &ratio, 1, 0, Mode::all), 2112u);
  EXPECT_EQ(shifter->time, 0u);
  EXPECT_EQ(shifter->currentMode(), Mode::voice); // asking for a latency changes nothing
}

TEST(PitchShifter, UnityRatioReproducesTheInputAfterAboutTheLatency) {
  // Mode "Alles" at ratio 1: Hann grains at half overlap sum to one and each grain continues the
  // previous one, so a steady tone comes back whole, delayed by the latency less the chosen
  // alignment offset (at most 192 either way).
  auto shifter = std::make_unique<PitchShifter>();
  // 200 Hz: a whole number of samples per period, so any period-aligned grain continues exactly.
  const auto in = test::shift::sawtooth(24000, 200.0, 0.5f);
  const auto out = shiftOne(*shifter, in, 1.0f, Mode::all);
  double bestDb = 0.0;
  for (size_t delay = 2112 - 192; delay <= 2112 + 192; ++delay) {
    double err = 0.0, ref = 0.0;
    for (size_t t = 8000; t < in.size(); ++t) {
      err += std::pow(out[t] - in[t - delay], 2.0);
      ref += std::pow(in[t - delay], 2.0);
    }
    bestDb = std::min(bestDb, 10.0 * std::log10(err / ref));
  }
  EXPECT_LT(bestDb, -40.0);
}

TEST(PitchShifter, ChangingTheModeStartsFromSilence) {
  auto shifter = std::make_unique<PitchShifter>();
  const auto in = sawtooth(20000, 220.0, 0.5f);
  const auto before = shiftOne(*shifter, in, 1.0f, Mode::voice);
  ASSERT_GT(test::shift::windowedMagnitude(before, 8000, 8000, 220.0), 100.0);
  const auto after = shiftOne(*shifter, in, 1.0f, Mode::all);
  EXPECT_EQ(shifter->currentMode(), Mode::all);
  // Every grain of the first 600 output samples reads input from before the reset: silence.
  for (size_t t = 0; t < 600; ++t) ASSERT_EQ(after[t], 0.0f) << t;
  EXPECT_GT(test::shift::windowedMagnitude(after, 8000, 8000, 220.0), 100.0);
}

TEST(PitchShifter, RatiosAreHeldToTheModesRange) {
  struct Case {
    Mode mode;
    float asked, heldTo;
  };
  const Case cases[] = {{Mode::voice, 8.0f, 4.0f},
                        {Mode::voice, 0.1f, 0.25f},
                        {Mode::all, 3.0f, 2.0f},
                        {Mode::all, 0.05f, 0.25f},
                        {Mode::all, NAN, 1.0f}};
  const auto in = sawtooth(12000, 180.0, 0.5f);
  for (const Case& c : cases) {
    auto a = std::make_unique<PitchShifter>();
    auto b = std::make_unique<PitchShifter>();
    const auto asked = shiftOne(*a, in, c.asked, c.mode);
    const auto held = shiftOne(*b, in, c.heldTo, c.mode);
    EXPECT_EQ(asked, held) << c.asked;
  }
}

TEST(PitchShifter, AVoiceThatSitsOutComesBackFresh) {
  // Voice 2 rendered, then left out for a second, then rendered again: from then on it must sound
  // exactly as in a shifter that never rendered it before, not replay missed grains at once.
  for (const Mode mode : {Mode::voice, Mode::all}) {
    auto a = std::make_unique<PitchShifter>();
    auto b = std::make_unique<PitchShifter>();
    const auto in = sawtooth(48000 * 2, 200.0, 0.5f);
    const float ratios[2] = {0.5f, 0.25f};
    std::vector<float> v0(64), v1a(64), v1b(64);
    bool compared = false;
    for (size_t pos = 0; pos < in.size(); pos += 64) {
      const size_t block = pos / 64;
      const bool secondInA = block < 200 || block >= 950;
      const bool secondInB = block >= 950;
      float* outA[2] = {v0.data(), v1a.data()};
      float* outB[2] = {v0.data(), v1b.data()};
      a->process(in.data() + pos, outA, ratios, secondInA ? 2 : 1, 64, mode);
      b->process(in.data() + pos, outB, ratios, secondInB ? 2 : 1, 64, mode);
      if (block >= 950) {
        ASSERT_EQ(v1a, v1b) << "block " << block;
        compared = true;
      }
    }
    EXPECT_TRUE(compared);
  }
}

TEST(PitchShifter, AFallingPitchLeavesNoGhostOneRingTurnLater) {
  // A jump from 1000 Hz to 100 Hz lengthens the grains at once; grains placed right after the
  // jump reach back before the current output position. What they would write there would come
  // out again one ring turn (8192 samples) later, in the silence after the note.
  auto shifter = std::make_unique<PitchShifter>();
  const size_t jump = 24000, low = 3000;
  const auto high = sawtooth(jump, 1000.0, 0.5f);
  const auto deep = sawtooth(low, 100.0, 0.5f);
  std::vector<float> in(jump + low + 20000, 0.0f);
  std::copy(high.begin(), high.end(), in.begin());
  std::copy(deep.begin(), deep.end(), in.begin() + jump);
  const auto out = shiftOne(*shifter, in, 0.8f, Mode::voice);
  ASSERT_NEAR(shifter->currentPeriod(), 480.0, 5.0);
  float during = 0.0f;
  for (size_t t = jump + 1500; t < jump + low; ++t) during = std::max(during, std::fabs(out[t]));
  EXPECT_GT(during, 0.1f);
  for (size_t t = jump + low + 3000; t < in.size(); ++t) ASSERT_EQ(out[t], 0.0f) << t - jump;
}

} // namespace
} // namespace velto
