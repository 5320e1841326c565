// The window's line about the start (no sound server answering): along the window's foot on
// every tab for the rest of the run, above the configuration's line when both are there.
#include "api/api.h"
#include "tests/support/ui/ui_steps.h"
#include "ui/window.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace velto::test {
namespace {

namespace fs = std::filesystem;

class StartNoticeTest : public UiEngineTest {
protected:
  void TearDown() override {
    setStartNotice("");
    std::error_code ignored;
    fs::remove_all(Api::configPath(), ignored);
    UiEngineTest::TearDown();
  }
};

TEST_F(StartNoticeTest, LineAtTheFootOnEveryTabBesideTheConfigurationsLine) {
  const std::string line = "kein PipeWire-Server antwortet";
  const std::string config = "Einstellungen nicht gespeichert: ist ein Ordner";
  struct Case {
    const char* what;
    bool start;
    bool saveFails;
  } cases[] = {{"nothing wrong", false, false},
               {"no server", true, false},
               {"no server, save fails", true, true},
               {"save fails", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setStartNotice(c.start ? line : "");
    fs::remove_all(Api::configPath());
    if (c.saveFails) fs::create_directories(Api::configPath() + "/inside");
    api->save();
    for (const int tab : {kTabBoard, kTabPlayer, kTabSettings, kTabEffects}) {
      SCOPED_TRACE(tab);
      selectTab(tab);
      ui->frames(2);
      EXPECT_EQ(ui->shows(line), c.start);
      EXPECT_EQ(ui->shows(config), c.saveFails);
      const float lineY = ui->textPos(line).y, configY = ui->textPos(config).y;
      const float foot = UiHarness::kHeight - 2.0f * ImGui::GetTextLineHeight() - 20.0f;
      if (c.start) {
        EXPECT_GT(lineY, foot);
      }
      if (c.saveFails) {
        EXPECT_GT(configY, foot);
      }
      if (c.start && c.saveFails) { // each on a line of its own, the start's first
        EXPECT_GE(configY - lineY, ImGui::GetTextLineHeight());
      }
    }
  }
}

} // namespace
} // namespace velto::test
