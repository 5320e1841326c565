// What the window draws stays readable at the small and the default window size: all nine
// sources routed to an output stand above its underrun line, the Player panels keep clear of the
// "?" button, a device name too long for its card ends in an ellipsis, and the limiter's reading
// never says -0.0 dB.
#include "effects/fx_table.h"
#include "effects/input_fx.h"
#include "tests/support/ui/ui_harness.h"
#include "ui/cards.h"
#include "ui/fx_panel.h"
#include "ui/help.h"
#include "ui/window.h"

#include <imgui_internal.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace velto::test {
namespace {

constexpr const char* kSources[] = {
    "/hardware/inputs/1",  "/hardware/inputs/2",  "/hardware/inputs/3",
    "/software/virtual/1", "/software/virtual/2", "/software/virtual/3",
    "/software/virtual/4", "/pads/mix/1",         "/player/mix/1"};

// The window of the current frame whose name holds `part` (ImGui names a child by its path).
const ImGuiWindow* windowNamed(const char* part) {
  for (const ImGuiWindow* w : GImGui->Windows)
    if (w->Active && std::string(w->Name).find(part) != std::string::npos) return w;
  return nullptr;
}

class LayoutClearanceTest : public UiEngineTest {
public:
  void TearDown() override {
    ImGui::GetIO().DisplaySize = ImVec2(UiHarness::kWidth, UiHarness::kHeight);
    ImGui::GetIO().FontGlobalScale = 1.0f;
    UiEngineTest::TearDown();
  }
  void showAt(ImVec2 size, int tab) {
    ImGui::GetIO().DisplaySize = size;
    selectTab(tab);
    ui->move(ImVec2(1, 1));
    ui->frames(4);
  }
};

TEST_F(LayoutClearanceTest, SourcesAndPanelsKeepClearOfTheFootAndTheHelpButton) {
  for (const char* source : kSources) {
    for (const char* target : {"/to/outputs/1", "/to/virtual/1"}) {
      ASSERT_EQ(api->handle("POST", std::string(source) + target, "on").status, 200)
          << source << target;
    }
  }
  const ImVec2 small(1100, 640), standard(UiHarness::kWidth, UiHarness::kHeight);
  const struct {
    const char* name;
    ImVec2 size;
    int tab;
    bool sources; // else the Player panels
  } cases[] = {
      {"outputs, small", small, kTabOutputs, true},
      {"outputs, standard", standard, kTabOutputs, true},
      {"Velto Outs, small", small, kTabVirtualOutputs, true},
      {"Velto Outs, standard", standard, kTabVirtualOutputs, true},
      {"board, small", small, kTabBoard, true},
      {"player, small", small, kTabPlayer, false},
      {"player, standard", standard, kTabPlayer, false},
  };
  // Lines as high as the program's text (16 px) rather than the harness font's 13 px.
  ImGui::GetIO().FontGlobalScale = 16.0f / 13.0f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    showAt(c.size, c.tab);
    const float line = ImGui::GetTextLineHeight();
    if (c.sources) {
      // The last card's list ends with the Player strip; every foot line stands at one height.
      const ImVec2 last = ui->textPos("Player"), foot = ui->textPos("Aussetzer");
      ASSERT_GE(foot.y, 0.0f) << ui->text();
      EXPECT_GT(last.y, ui->textPos("Pads").y - 1.0f) << "the list goes on to its last entry";
      EXPECT_LE(last.y + line, foot.y) << ui->text();
    } else {
      const ImGuiWindow* transport = windowNamed("/transport");
      ASSERT_NE(transport, nullptr);
      const float helpLeft = helpButtonPoint().x - kHelpButtonSize * 0.5f;
      EXPECT_LE(transport->Rect().Max.x, helpLeft);
      EXPECT_TRUE(ui->shows("Playlist ist leer"));
    }
  }
}

TEST_F(LayoutClearanceTest, LongDeviceNamesEndInAnEllipsis) {
  const struct {
    const char* name;
    bool cut;
  } cases[] = {
      {"Boxen", false},
      {"Boxen im Wohnzimmer (simuliert)", true},
      {"Boxen mit einem sehr langen Namen", true},
      {"Bühnenmonitor über Bluetooth äöü", true},
  };
  const std::string ellipsis = "\u2026";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name, uid = "uid-" + std::to_string(&c - cases);
    ASSERT_NE(addSpeaker(uid, name), 0u);
    settle();
    engine->setHwOutputDevice(0, uid);
    settle();
    showAt(ImVec2(1100, 640), kTabBoard);
    const std::string& text = ui->text();
    const size_t head = text.find(name.substr(0, 5));
    ASSERT_NE(head, std::string::npos) << text;
    const size_t mark = text.find(ellipsis, head), eol = text.find('\n', head);
    const bool cut = mark != std::string::npos && mark < eol;
    EXPECT_EQ(cut, c.cut) << text.substr(head, eol - head);
    if (cut) {
      const std::string kept = text.substr(head, mark - head);
      EXPECT_EQ(name.rfind(kept, 0), 0u) << kept; // a beginning of the name, whole characters
      EXPECT_LT(kept.size(), name.size());
    } else {
      EXPECT_EQ(text.compare(head, name.size(), name), 0) << text.substr(head, eol - head);
    }
  }
}

TEST(LimiterReading, ASmallReductionReadsZeroNotMinusZero) {
  UiHarness ui;
  const struct {
    float overDb; // peak of a 1 kHz sine above the -1 dB ceiling
    const char* shown;
  } cases[] = {
      {-6.0f, "0.0 dB"}, // below the ceiling: nothing to take
      {0.02f, "0.0 dB"}, // a reduction of a few hundredths
      {3.0f, "-3.0 dB"}, // held to the ceiling
  };
  int key = 900;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overDb);
    auto fx = std::make_unique<InputFx>();
    for (auto& on : fx->enabled) on.store(false);
    fx->enabled[FxId::limiter].store(true);
    const float peak = std::pow(10.0f, (-1.0f + c.overDb) / 20.0f);
    std::vector<float> block(2 * 4800);
    for (size_t i = 0; i < 4800; ++i)
      block[2 * i] = block[2 * i + 1] =
          peak * std::sin(2.0f * 3.14159265f * 1000.0f * i / 48000.0f);
    fx->process(block.data(), 4800);
    const int meter = key++;
    ui.sceneInWindow([&fx, meter] { reductionMeter(*fx, meter, FxId::limiter, 24.0f, 300.0f); });
    ui.frame();
    EXPECT_TRUE(ui.shows(c.shown)) << ui.text();
    EXPECT_FALSE(ui.shows("-0.0")) << ui.text();
  }
}

} // namespace
} // namespace velto::test
