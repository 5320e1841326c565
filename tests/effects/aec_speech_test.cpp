// The echo canceller on German speech from espeak-ng: low and high far-end voices through a desk
// room, a reverberant room and a room with a long pre-delay, at two microphone noise levels; a
// talker at the microphone in double talk; and a changed room learned anew.
#include "core/stereo_ring.h"
#include "effects/input_fx.h"

#include "tests/effects/aec_room.h"
#include "tests/effects/aec_speech.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace velto {
namespace {

using namespace test::aec;

constexpr uint32_t kCall = 480;        // 10 ms callbacks
constexpr float kQuietMic = 0.000316f; // -70 dBFS
constexpr float kNoisyMic = 0.00316f;  // -50 dBFS

// A bank with only the echo canceller on (default strength), fed by one far-end ring.
struct Rig {
  std::unique_ptr<InputFx> bank = std::make_unique<InputFx>();
  StereoRing ring{kRingFrames};
  Rig() {
    for (auto& flag : bank->enabled) flag.store(false);
    bank->enabled[FxId::aec].store(true);
    bank->farEnd[0] = &ring;
  }
  std::vector<float> run(const std::vector<float>& far, const std::vector<float>& near) {
    return runStage(*bank, ring, far, near, kCall);
  }
};

const char* const kVoices[] = {"de", "de+m3", "de+f4"};

// `voice` through `room` over `frames`, at both microphone noise levels: cancelled over the last
// third, settled after the first 5 s (no second falls back, none lies more than 6 dB from the
// others' median), and never diverged.
void expectCancelledAndSettled(const char* voice, const Room& room, size_t frames) {
  struct Mic {
    float rms;
    double leastErleDb;   // over the last third
    double leastSecondDb; // any second after the first 5 s
  };
  const auto far = spokenGerman(kFarText, voice, frames, 0.1f);
  ASSERT_FALSE(far.empty()) << "espeak-ng and sox are part of the build's tools";
  const auto echo = convolve(far, roomOf(room));
  for (const Mic mic : {Mic{kQuietMic, 25.0, 35.0}, Mic{kNoisyMic, 20.0, 15.0}}) {
    const std::string name = std::string(voice) + " in " + room.name + " at " +
                             (mic.rms == kQuietMic ? "-70" : "-50") + " dBFS";
    const auto near = mixed(echo, whiteFarEnd(frames, mic.rms, 41));
    Rig rig;
    const auto out = rig.run(far, near);
    EXPECT_GE(erleDb(near, out, frames * 2 / 3, frames), mic.leastErleDb) << name;
    const auto seconds = erlePerSecond(near, echo, out, kRate * 5, mic.rms);
    ASSERT_GE(seconds.size(), 4u) << name;
    EXPECT_GE(*std::min_element(seconds.begin(), seconds.end()), mic.leastSecondDb) << name;
    EXPECT_LE(swingDb(seconds), 6.0) << name;
    EXPECT_EQ(rig.bank->aecLeft->divergences, 0u) << name;
  }
}

TEST(AecSpeech, EveryVoiceIsCancelledInEveryRoomAndStaysCancelled) {
  for (const char* voice : kVoices) {
    for (const Room& room : kRooms) expectCancelledAndSettled(voice, room, kRate * 10);
  }
}

// Over half a minute a high voice keeps bringing sounds the filter has not met yet; behind a long
// pre-delay their onsets must not pull single seconds far below the rest.
TEST(AecSpeech, AHighVoiceBehindALongPreDelaySettlesOverHalfAMinute) {
  expectCancelledAndSettled("de+f4", kRooms[2], kRate * 30);
}

// A talker who joins after 8 s, once the filter has learned, and one who talks from 2 s on, while
// it first learns: the first must not bring the echo back, the second must not make the filter
// fail and learn anew over and over, taking the talker with it.
TEST(AecSpeech, DoubleTalkKeepsTheEchoDownAndTheTalker) {
  const auto talkerSpeech = spokenGerman(kNearText, "de+f3", kRate * 30, 0.1f);
  ASSERT_FALSE(talkerSpeech.empty());
  struct Case {
    const char* voice;
    double talkerDb; // against the echo
    size_t join;
    size_t frames;
    double leastResidualDb;
    uint32_t mostDivergences;
  };
  constexpr size_t kLate = kRate * 8, kEarly = kRate * 2;
  for (const Case c :
       {Case{"de", 0.0, kLate, kRate * 16, 20.0, 0}, Case{"de", -6.0, kLate, kRate * 16, 20.0, 0},
        Case{"de+f4", 0.0, kLate, kRate * 16, 20.0, 0},
        Case{"de+f4", -6.0, kLate, kRate * 16, 20.0, 0},
        Case{"de+f4", 0.0, kEarly, kRate * 30, 12.0, 4}}) {
    const std::string name = std::string(c.voice) + " with the talker at " +
                             std::to_string(static_cast<int>(c.talkerDb)) + " dB from " +
                             std::to_string(c.join / kRate) + " s";
    const auto far = spokenGerman(kFarText, c.voice, c.frames, 0.1f);
    ASSERT_FALSE(far.empty());
    const auto echo = convolve(far, roomOf(kRooms[1]));
    double echoPower = 0.0, talkerPower = 0.0;
    for (size_t i = c.join; i < c.frames; ++i) {
      echoPower += static_cast<double>(echo[i]) * echo[i];
      talkerPower += static_cast<double>(talkerSpeech[i]) * talkerSpeech[i];
    }
    const double scale = std::sqrt(echoPower / talkerPower) * std::pow(10.0, c.talkerDb / 20.0);
    std::vector<float> talker(c.frames, 0.0f);
    for (size_t i = c.join; i < c.frames; ++i)
      talker[i] = static_cast<float>(scale * talkerSpeech[i]);
    const auto near = mixed(mixed(echo, whiteFarEnd(c.frames, kQuietMic, 43)), talker);
    Rig rig;
    const auto out = rig.run(far, near);
    const size_t from = std::max(c.join + kRate * 3, c.frames * 2 / 3);
    EXPECT_GE(farResidualBelowEchoDb(echo, talker, out, from, c.frames), c.leastResidualDb) << name;
    EXPECT_LE(voiceLossDb(talker, out, from, c.frames), 3.0) << name;
    EXPECT_LE(rig.bank->aecLeft->divergences, c.mostDivergences) << name;
  }
}

TEST(AecSpeech, AChangedRoomIsLearnedAnewWithinASecondAndAHalf) {
  constexpr size_t kFrames = kRate * 14;
  constexpr size_t kChange = kRate * 7;
  for (const char* voice : {"de", "de+f4"}) {
    const auto far = spokenGerman(kFarText, voice, kFrames, 0.1f);
    ASSERT_FALSE(far.empty());
    // Another delay (9 ms) and a longer tail (250 ms).
    const auto before = convolve(far, roomOf(kRooms[1]));
    const auto after = convolve(far, roomResponse(432, 0.4f, 0.25, 0.025f, 7000, 5));
    std::vector<float> echo(before.begin(), before.begin() + kChange);
    echo.insert(echo.end(), after.begin() + kChange, after.end());
    const auto near = mixed(echo, whiteFarEnd(kFrames, kQuietMic, 47));
    Rig rig;
    const auto out = rig.run(far, near);
    EXPECT_LE(recoverySeconds(near, echo, out, kChange, kQuietMic, 15.0), 1.5) << voice;
  }
}

} // namespace
} // namespace velto
