// The meters of a tab that was away: on return they show what the microphone played lately,
// falling a tenth per second from what was shown before, not the loudest peak of the time away.
#include "core/levels.h"
#include "platform/audio/layer/manual_clock.h"
#include "platform/audio/simulated/sim_devices.h"
#include "tests/support/ui/ui_harness.h"
#include "ui/fader.h"

#include <algorithm>
#include <vector>

namespace velto {
namespace {

namespace audio = platform::audio;

constexpr int kFps = 30;
constexpr uint64_t kFramesPerPicture = kSampleRate / kFps;

class MeterAwayTest : public test::UiEngineTest {
protected:
  void SetUp() override {
    test::UiEngineTest::SetUp();
    engine->setHwInputDevice(0, "mic-uid");
    settle();
  }
  // `seconds` of the microphone at a sine's amplitude (0: silence), a picture every 1/30 s.
  void play(float amplitude, double seconds) {
    ASSERT_TRUE(audio::setSimInput("mic-uid", amplitude > 0.0f
                                                  ? audio::SignalSource::sine(1000.0, amplitude)
                                                  : audio::SignalSource::silence()));
    for (int f = 0; f < static_cast<int>(seconds * kFps + 0.5); ++f) {
      ASSERT_TRUE(audio::advanceFrames(kFramesPerPicture));
      ui->frame();
    }
  }
  void openTab(const char* label) {
    const ImVec2 at = ui->tabCentre(label);
    ASSERT_GE(at.x, 0.0f) << label;
    ui->click(at);
    ASSERT_EQ(ui->selectedTab(), label);
  }
  float shownDb() { return gainToDb(gMeters[&engine->hwInputs[0].strip.meter].first); }
};

TEST_F(MeterAwayTest, ReturningTabShowsWhatPlayedLately) {
  struct Case {
    const char* name;
    float shownAmplitude;                       // played for 1 s while the Board shows Input 1
    std::vector<std::pair<float, double>> away; // amplitude and seconds, Settings tab open
    float expectDb, toleranceDb;                // shown on return
  };
  const Case cases[] = {
      {"tone stopped 15 s before the return", 0.5f, {{0.5f, 0.5}, {0.0f, 15.0}}, kMinDb, 0.0f},
      {"loud burst, then a quiet tone", 0.1f, {{0.9f, 0.5}, {0.01f, 10.0}}, -40.0f, 1.0f},
      {"steady tone", 0.1f, {{0.1f, 3.0}}, -20.0f, 1.0f},
      // 0.5 s of silence and the two clicks' frames: a fall of about 13 dB from -6 dB.
      {"half a second of silence", 0.5f, {{0.0f, 0.5}}, -6.0f - 20.0f * (0.5f + 4.0f / kFps), 1.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    play(c.shownAmplitude, 1.0);
    EXPECT_NEAR(shownDb(), gainToDb(c.shownAmplitude), 0.5f) << "shown while on the Board";
    openTab("Einstellungen");
    for (const auto& [amplitude, seconds] : c.away) play(amplitude, seconds);
    openTab("Board");
    // What the user sees as the tab comes back: the highest level of its first 0.1 s.
    float seen = shownDb();
    for (int f = 0; f < 2; ++f) {
      play(c.away.back().first, 1.0 / kFps);
      seen = std::max(seen, shownDb());
    }
    EXPECT_NEAR(seen, c.expectDb, c.toleranceDb);
    play(0.0f, 5.0); // the next case starts from an empty meter
  }
}

} // namespace
} // namespace velto
