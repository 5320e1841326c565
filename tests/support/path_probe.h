// Test helper: judges a sound path by where every frame it plays came from. The signal is a tone
// on the left and a frame counter on the right; one recording holds the counter as it entered
// the path and as it left it, so a break of the player or of the recorder hits both alike, and
// only what the path itself lost or inserted changes the distance between the two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velto::test {

// The counter's period: values 1..kCounterPeriod in 16-bit steps (0 stays silence).
constexpr uint32_t kCounterPeriod = 32767;

// Interleaved stereo at 48000 Hz, `millis` long: a sine of `hz` at `amplitude` on the left, the
// counter on the right.
std::vector<float> countedTone(double hz, double amplitude, int millis);

struct PathJudgement {
  size_t frames = 0;     // output frames traced back to their input frame
  int breaks = 0;        // times the in-to-out distance changed
  int64_t latency = -1;  // the distance most frames had, in frames; -1 when none was known
  int64_t shortest = -1; // the distance's range over the traced frames
  int64_t longest = -1;
  int64_t last = -1; // the distance at the end: a late cycle must not leave the path longer
  // Runs of silence the path played in place of sound that entered it, the frames around them at
  // their usual distance: a block dropped and replaced by zeros moves no distance, so `breaks`
  // cannot see it.
  int silences = 0;
  // Times the recording itself leapt on both counters alike: cycles the whole graph lost (the
  // recorder with every other node), which the path's judgement cannot see.
  int recorderGaps = 0;
};

// Blocks of silence shorter than this are not counted: the shortest cycle judged is 64 frames.
constexpr int64_t kShortestSilence = 32;

// `recorded`: `channels` interleaved; the counter entering the path in channel `in`, leaving it
// in `out`. Where both counters leap alike in one frame the recorder lost those frames: they count
// as time that passed, so a path with a latency is not judged by the recorder's own breaks. A
// value that entered within 1024 frames after the input's record leapt or held a gap on its own
// (not alike with the output's) is traced but not judged: that record took its frames out of
// step, so when the value entered is not known.
// A run of at least kShortestSilence output frames without the counter, between two traced
// frames, counts in `silences` when the input carried the counter over the same frames of the
// recording and over those one distance earlier (so the recorder's own gaps, which silence both,
// never count).
PathJudgement judgePath(const std::vector<float>& recorded, uint32_t channels, uint32_t in,
                        uint32_t out);

// A way whose sound is changed on the way (effects) cannot be traced: only its runs of at least
// kShortestSilence silent frames in `out` between sounding ones, where `in` sounded over the same
// frames, are counted.
int silencesInPlaceOfSound(const std::vector<float>& recorded, uint32_t channels, uint32_t in,
                           uint32_t out);

// A source inside the path (a player) has no way in to record: its counter leaving the path in
// channel `out` is judged against the recording's own time. `breaks` counts each change of the
// distance between the two (a block lost, or one of silence inserted); where the counter in
// `other` (a second path's, in the same recording) leaps alike in the same frame the recorder
// lost those frames, which count as time that passed. `latency` stays -1.
PathJudgement judgeStream(const std::vector<float>& recorded, uint32_t channels, uint32_t out,
                          uint32_t other);

} // namespace velto::test
