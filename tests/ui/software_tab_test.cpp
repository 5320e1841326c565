// The Software tab on a live engine with a simulated application process: adding from the list
// captures into a slot, the row's controls act on the engine, the status follows the capture.
#include "ui/software_tab.h"

#include "engine/engine.h"
#include "platform/audio/layer/manual_clock.h"
#include "platform/audio/layer/running_apps.h"
#include "tests/support/ui/ui_harness.h"
#include "ui/window.h"

#include <climits>
#include <functional>
#include <string>

namespace velto::test {
namespace {

namespace audio = platform::audio;

// The bundle id shared by the running-application entry, the simulated process and every addApp
// call, so the list entry, the process and the captured app all name one application.
constexpr char kRadio[] = "com.example.radio";

// Only the signal differs between calls, with pid 4201 matching the running-application entry
// added in SetUp, so updateSimProcess can later swap the sine for silence on the same process.
audio::SimProcessConfig radio(audio::SignalSource signal) {
  return {4201, kRadio, "radio", "", true, false, {"spk-uid"}, {}, signal};
}

class SoftwareTabTest : public UiEngineTest {
public:
  void SetUp() override {
    UiEngineTest::SetUp();
    audio::setOwnApplication("", 1); // the made-up pid must not be this test's own
    audio::addRunningApplication({kRadio, "Radio", 4201, audio::ActivationPolicy::Regular});
    process = audio::addSimProcess(radio(audio::SignalSource::sine(440.0, 0.5f)));
    settle();
    selectTab(kTabSoftware);
    ui->frames(2);
  }
  audio::ObjectId process = 0;
};

TEST_F(SoftwareTabTest, ChosenCandidateIsCapturedWithTheDefaultRoute) {
  // The filter is typed in three stages: "zzz" must hide Radio, three backspaces clear it, then a
  // lowercase and uppercase part of the id must match; the display name "Radio" does not contain
  // "example", so the match can only come from the bundle id.
  ui->click(ui->textPos("+ App hinzufügen"));
  ui->frame();
  ui->type("zzz");
  ui->frame();
  EXPECT_FALSE(ui->shows("Radio"));
  for (int k = 0; k < 3; ++k) ui->key(ImGuiKey_Backspace);
  ui->type("example.RA"); // a part of the id only, in other case
  ui->frame();
  // "spielt" is expected beside the candidate because the simulated process is sending a sine.
  EXPECT_TRUE(ui->shows("Radio") && ui->shows("spielt"));
  ui->click(ui->textPos("Radio"));
  ASSERT_EQ(engine->appCount(), 1);
  const AppSource& app = engine->app(0);
  EXPECT_EQ(app.bundleId + "/" + app.strip.name, std::string(kRadio) + "/Radio");
  // 8 is bit 3 alone, the route to virtual input 3, which cards.cpp draws as the Default card.
  EXPECT_EQ(app.strip.routeMask.load(), 8u); // "Default" only
  EXPECT_EQ(app.strip.gain.load(), 1.0f);
  EXPECT_FALSE(app.strip.mute.load() || app.passthrough);
  EXPECT_NE(app.ioProc, audio::kNoIoProc);
}

TEST_F(SoftwareTabTest, RowControlsActOnTheEngine) {
  ASSERT_EQ(engine->addApp(kRadio), 0);
  ASSERT_EQ(engine->addApp("com.example.podcast"), 1);
  ui->frame();
  // appAt must give null for every row outside 0..1, including both int extremes and 2, one past
  // the last of the two added apps.
  for (int row : {INT_MIN, -1, 2, 16, INT_MAX}) EXPECT_EQ(appAt(*engine, row), nullptr) << row;
  EXPECT_EQ(appAt(*engine, 1), &engine->app(1));
  const AppSource& first = engine->app(0);
  const struct {
    const char* column;
    std::function<bool()> done;
  } steps[] = {
      {"Original", [&] { return first.passthrough && first.ioProc != audio::kNoIoProc; }},
      {"Original", [&] { return !first.passthrough && first.ioProc != audio::kNoIoProc; }},
      {"M", [&] { return first.strip.mute.load(); }},
      {"x", [&] { return engine->appCount() == 1 && engine->app(0).strip.name != "Radio"; }},
  };
  // The steps run in order on the same row: the first "Original" click turns passthrough on and
  // the second turns it off, each keeping the tap, then mute, then "x" removes Radio and leaves
  // only the second app.
  for (const auto& s : steps) {
    // The column header gives x and the Radio row gives y, so the click lands on that column's
    // control in Radio's row.
    ui->click(ImVec2(ui->textPos(s.column).x, ui->textPos("Radio").y));
    ui->frame();
    EXPECT_TRUE(s.done()) << s.column;
  }
}

TEST_F(SoftwareTabTest, SoundStatusFollowsTheProcess) {
  ASSERT_EQ(engine->addApp(kRadio), 0);
  const AppSource& app = engine->app(0);
  // Callbacks since the last audible one; the steps below expect the status to turn to "Stille" at
  // 200.
  auto behind = [&] { return app.callbacks.load() - app.lastAudible.load(); };
  const struct {
    const char* name;
    std::function<void()> act;
    const char* shown;
  } steps[] = {
      {"plays", [&] { audio::runCycles(20); }, "Ton"},
      {"no callback for a second", [&] { ui->frames(31); }, "Stille"},
      {"silent for 199 callbacks",
       [&] {
         // Same process, now silent; the loop then runs single cycles until exactly 199 callbacks
         // are behind, so the next step's one cycle crosses the threshold.
         audio::updateSimProcess(process, radio(audio::SignalSource::silence()));
         settle();
         while (behind() < 199) audio::runCycles(1);
       },
       "Ton"},
      {"silent for 200 callbacks", [&] { audio::runCycles(1); }, "Stille"},
      {"process ends", [&] { audio::removeSimProcess(process), settle(), audio::runCycles(4); },
       "Stille"},
  };
  for (const auto& s : steps) {
    s.act();
    ui->frame();
    // The opposite word is chosen from the first letter, so each step also checks that "Ton" and
    // "Stille" never show together.
    EXPECT_TRUE(ui->shows(s.shown) && !ui->shows(s.shown[0] == 'T' ? "Stille" : "Ton"))
        << s.name << ", " << behind() << " callbacks behind";
  }
  // An engine that makes no taps cannot capture the running application.
  process = audio::addSimProcess(radio(audio::SignalSource::silence()));
  Engine offline(false);
  ASSERT_EQ(offline.addApp(kRadio), 0);
  // The tab is drawn for the offline engine, not the harness's engine.
  ui->sceneInWindow([&] { drawSoftware(offline); });
  ui->frame();
  EXPECT_TRUE(ui->shows("kein Zugriff"));
}

} // namespace
} // namespace velto::test
