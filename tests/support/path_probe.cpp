#include "tests/support/path_probe.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace velto::test {
namespace {

constexpr int kRate = 48000;
// An output frame whose value entered longer ago than this is not traced (a value seen in an
// earlier period of the counter).
constexpr int64_t kLongestTrace = 16384;

// Frames the input's record must run on unbroken before the values entering it are trusted: a
// record that leaps or holds a gap took a whole cycle's frames out of step (another consumer of
// the same port was late), and where they entered says nothing of the path. Cycles of up to
// 1024, the longest quantum the paths are judged at.
constexpr int64_t kSteadyFrames = 1024;

// The counter value of a sample, 0 when it holds none.
uint32_t counterOf(float sample) {
  const long step = std::lround(double(sample) * 32768.0);
  return step >= 1 && step <= long(kCounterPeriod) ? uint32_t(step) : 0;
}

// Two counters recorded side by side leaping by the same step in the same frame: the recording
// lost the frames between, and they count as time that passed. Those frames; 0 for none.
int64_t recordingLost(uint32_t a, uint32_t lastA, uint32_t b, uint32_t lastB) {
  if (a == 0 || b == 0 || lastA == 0 || lastB == 0) return 0;
  const uint32_t stepA = (a + kCounterPeriod - lastA) % kCounterPeriod;
  const uint32_t stepB = (b + kCounterPeriod - lastB) % kCounterPeriod;
  return stepA == stepB && stepA > 1 ? int64_t(stepA) - 1 : 0;
}

} // namespace

std::vector<float> countedTone(double hz, double amplitude, int millis) {
  const size_t frames = size_t(kRate) * size_t(millis) / 1000;
  std::vector<float> samples(2 * frames);
  for (size_t f = 0; f < frames; ++f) {
    samples[2 * f] = float(amplitude * std::sin(2.0 * M_PI * hz * double(f) / kRate));
    samples[2 * f + 1] = float(1 + f % kCounterPeriod) / 32768.0f;
  }
  return samples;
}

PathJudgement judgePath(const std::vector<float>& recorded, uint32_t channels, uint32_t in,
                        uint32_t out) {
  PathJudgement judged;
  if (channels == 0 || in >= channels || out >= channels) return judged;
  const size_t frames = recorded.size() / channels;
  std::vector<int64_t> entered(kCounterPeriod + 1, -1); // value -> the time it last entered
  std::vector<bool> trusted(kCounterPeriod + 1, false); // it entered within a steady record
  int64_t steady = 0;                                   // the record's unbroken frames so far
  std::map<int64_t, size_t> distances;
  int64_t previous = -1;
  // Frames the recorder itself lost so far: times count in the frames the path played, so a
  // recording that skipped a block does not make a path with a latency look shorter.
  int64_t lost = 0;
  uint32_t lastIn = 0;
  uint32_t lastOut = 0;
  // The output's current run of frames without the counter, and whether the input carried it
  // all along (at the run's own frames and one distance earlier).
  int64_t silentRun = 0;
  bool inputCarried = true;
  auto carried = [&](int64_t at) {
    return at >= 0 && size_t(at) < frames && counterOf(recorded[size_t(at) * channels + in]) != 0;
  };
  for (size_t f = 0; f < frames; ++f) {
    const uint32_t vin = counterOf(recorded[f * channels + in]);
    const uint32_t v = counterOf(recorded[f * channels + out]);
    if (v == 0 && previous >= 0) {
      ++silentRun;
      inputCarried = inputCarried && vin != 0 && carried(int64_t(f) - previous);
    } else if (v != 0) {
      if (silentRun >= kShortestSilence && inputCarried) ++judged.silences;
      silentRun = 0;
      inputCarried = true;
    }
    const int64_t lostHere = recordingLost(vin, lastIn, v, lastOut);
    lost += lostHere;
    if (lostHere > 0) ++judged.recorderGaps;
    // The recorder's own loss leaves the input's record in step: both counters leapt alike, and
    // the frames between count as time that passed. A busy graph loses the recorder's cycles
    // more often than every kSteadyFrames, and its ways would never be judged.
    if (lostHere == 0)
      steady = vin != 0 && lastIn != 0 && vin == lastIn % kCounterPeriod + 1 ? steady + 1 : 0;
    lastIn = vin;
    lastOut = v;
    const int64_t now = int64_t(f) + lost;
    if (vin != 0) {
      entered[vin] = now;
      trusted[vin] = steady >= kSteadyFrames;
    }
    if (v == 0 || entered[v] < 0) continue;
    const int64_t distance = now - entered[v];
    if (distance > kLongestTrace) continue;
    ++judged.frames;
    if (!trusted[v]) continue; // traced, but the record does not tell when it entered
    ++distances[distance];
    if (previous >= 0 && distance != previous) ++judged.breaks;
    previous = distance;
  }
  judged.last = previous;
  if (distances.empty()) return judged;
  judged.shortest = distances.begin()->first;
  judged.longest = distances.rbegin()->first;
  judged.latency = std::max_element(distances.begin(), distances.end(), [](auto& a, auto& b) {
                     return a.second < b.second;
                   })->first;
  return judged;
}

int silencesInPlaceOfSound(const std::vector<float>& recorded, uint32_t channels, uint32_t in,
                           uint32_t out) {
  if (channels == 0 || in >= channels || out >= channels) return 0;
  const size_t frames = recorded.size() / channels;
  int silences = 0;
  int64_t run = 0;
  bool sounded = false; // the output sounded before the run
  bool carried = true;  // the input sounded all through the run
  for (size_t f = 0; f < frames; ++f) {
    const bool inSounds = recorded[f * channels + in] != 0.0f;
    if (recorded[f * channels + out] == 0.0f) {
      if (!sounded) continue;
      ++run;
      carried = carried && inSounds;
      continue;
    }
    if (run >= kShortestSilence && carried) ++silences;
    sounded = true;
    run = 0;
    carried = true;
  }
  return silences;
}

PathJudgement judgeStream(const std::vector<float>& recorded, uint32_t channels, uint32_t out,
                          uint32_t other) {
  PathJudgement judged;
  if (channels == 0 || out >= channels || other >= channels) return judged;
  const size_t frames = recorded.size() / channels;
  int64_t lost = 0;
  uint32_t lastOut = 0;
  uint32_t lastOther = 0;
  for (size_t f = 0; f < frames; ++f) {
    const uint32_t v = counterOf(recorded[f * channels + out]);
    const uint32_t w = counterOf(recorded[f * channels + other]);
    lost += recordingLost(v, lastOut, w, lastOther);
    lastOut = v;
    lastOther = w;
    if (v == 0) continue;
    ++judged.frames;
    const int64_t distance = (int64_t(f) + lost - v) % kCounterPeriod;
    const int64_t wrapped = distance < 0 ? distance + kCounterPeriod : distance;
    if (judged.last >= 0 && wrapped != judged.last) ++judged.breaks;
    judged.last = wrapped;
  }
  return judged;
}

} // namespace velto::test
