/*
 * Draws the application's one full-viewport window each frame. It shows an intro animation first,
 * then fades in a tab bar whose bodies are lambdas bound to the engine, then a help overlay, then
 * a red notice strip along the foot. Menu requests such as selectTab, showSettings and
 * selectInputItem only write globals, and drawMixer reads those at its next frame, so their effect
 * shows one frame later. Shell hooks are plain function pointers stored at launch. Tab bodies
 * record screen points into fixed arrays, and the point getters read them back, giving (0, 0) for
 * any index out of range.
 */
#include "ui/window.h"

#include "api/api.h"
#include "effects/fx_table.h"
#include "effects/input_fx.h"
#include "engine/engine.h"
#include "ui/board.h"
#include "ui/effects_tab.h"
#include "ui/help.h"
#include "ui/inputs_tab.h"
#include "ui/intro.h"
#include "ui/outputs_tab.h"
#include "ui/pads_tab.h"
#include "ui/player_tab.h"
#include "ui/settings_tab.h"
#include "ui/software_tab.h"
#include "ui/style.h"
#include "ui/virtual_tabs.h"
#include "ui/visual_tab.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <strings.h>
#include <vector>

namespace velto {

Engine* gEngine = nullptr;
int gWantTab = -1;
int gOutputSettings = 0;
int gInputSettings = 0;
int gInputItem = 0;
bool gPadEdit = false;

PrivacyHandler gPrivacyHandler = nullptr;
IntroSoundHandler gIntroSound = nullptr;
FolderPicker gFolderPicker = nullptr;
RevealHandler gRevealHandler = nullptr;
FilePicker gFilePicker = nullptr;
SavePicker gSavePicker = nullptr;
DocsHandler gDocsHandler = nullptr;
HelpHandler gHelpHandler = nullptr;
ImFont* gTitleFont = nullptr;

ImVec2 gPlayerButton[6];
ImVec2 gFxNode[3][40];
ImVec2 gFxPlus[3];
ImVec2 gPadPoint[16];
ImVec2 gPadsGear;
ImVec2 gVizSource[9];
ImVec2 gVizTarget[6];

namespace {

// Per tab: the label shown on the bar, the help key used for help pages and tabLabelForKey, and
// the word matched case-insensitively against VELTO_TAB.
struct TabInfo {
  const char* label;
  const char* helpKey;
  const char* word; // VELTO_TAB value that selects the tab
};

// Indexed by the Tab enum, so its order must match the enum: entries[], gWantTab and kBarOrder all
// use the same indices.
constexpr TabInfo kTabs[kTabCount] = {
    {"Board", "board", "board"},
    {"Hardware Inputs", "hardware-inputs", "inputs"},
    {"Hardware Outputs", "hardware-outputs", "outputs"},
    {"Virtual Inputs", "virtual-inputs", "vinputs"},
    {"Virtual Outputs", "virtual-outputs", "voutputs"},
    {"Software", "software", "software"},
    {"Player", "player", "player"},
    {"Pads", "pads", "pads"},
    {"Visualisierung", "visualisierung", "visual"},
    {"Einstellungen", "einstellungen", "settings"},
    {"Effekte", "effekte", "effects"},
};

// Maps bar position to tab index, so Effekte (10) shows third, right after Hardware Inputs. Each
// index from 0 to 10 appears once, which gives every tab exactly one bar item.
constexpr int kBarOrder[kTabCount] = {0, 1, 10, 2, 3, 4, 5, 6, 7, 8, 9};
// Upper bound for gInputItem: 0 profile, 1 filter, 2 to 61 effect slots.
constexpr int kLastInputItem = 61;
// Three hardware strips, indices 0 to 2.
constexpr int kLastHardware = 2;

struct TabEntry {
  const char* label;
  const char* helpKey;
  std::function<void()> body;
};

// Any index outside [0, count) yields (0, 0), so a getter never reads past its array.
ImVec2 pointAt(const ImVec2* points, int count, int n) {
  return n >= 0 && n < count ? points[n] : ImVec2(0, 0);
}

// Effects on the first bank of hardware input 1, for demonstrations and screenshots.
void applyFxDemo(Engine& engine) {
  // Only the first hardware input is touched, and nothing happens when it has no effect chain.
  InputFx* fx = engine.hwInputs[0].fx;
  if (!fx) return;
  for (FxId id : {FxId::gate, FxId::lowCut, FxId::eq, FxId::compressor, FxId::limiter})
    fx->enabled[id].exchange(true);
  fx->set(FxId::limiter, 2, 1.0f);
  fx->set(FxId::eq, 1, 3.0f);
  fx->set(FxId::eq, 3, -4.0f);
  fx->set(FxId::eq, 9, 2.5f);
}

std::string gStartNotice;

// What went wrong at start and settings that are not saved concern every tab, so their lines
// run along the window's foot, in the red of the other status lines, over whatever the tab
// draws there.
void footNoticeLines(const Api& api) {
  // The start notice goes first and the configuration notice second; when both are empty, nothing
  // is drawn.
  std::vector<std::string> lines;
  if (!gStartNotice.empty()) lines.push_back(gStartNotice);
  const std::string notice = api.configNotice();
  if (!notice.empty()) lines.push_back(notice);
  if (lines.empty()) return;
  constexpr float kPad = 6.0f;
  const ImVec2 pos = ImGui::GetWindowPos();
  const ImVec2 size = ImGui::GetWindowSize();
  const float line = ImGui::GetTextLineHeight();
  // For example, two lines at a 16 px line height give 32 + 12 = 44 px, a strip pinned to the
  // window's bottom edge.
  const float height = line * float(lines.size()) + 2.0f * kPad;
  const ImVec2 top(pos.x, pos.y + size.y - height);
  const ImVec2 end(pos.x + size.x, pos.y + size.y);
  ImDrawList* list = ImGui::GetWindowDrawList();
  // Passing false replaces the current clip instead of intersecting with it, so the strip draws
  // over whatever the tab clipped.
  list->PushClipRect(top, end, false);
  // The filled background hides the tab content underneath so the red text stays readable.
  list->AddRectFilled(top, end, ImGui::GetColorU32(kBg));
  for (size_t i = 0; i < lines.size(); ++i) {
    list->AddText(ImVec2(top.x + 2.0f * kPad, top.y + kPad + line * float(i)),
                  ImGui::GetColorU32(kRed), lines[i].c_str());
  }
  list->PopClipRect();
}

} // namespace

// Linear search over kTabs by help key.
const char* tabLabelForKey(const std::string& key) {
  for (const TabInfo& t : kTabs)
    if (key == t.helpKey) return t.label;
  return nullptr;
}

void applyWindowEnv(Engine& engine, const char* tab, const char* item, const char* demo) {
  // An unknown word leaves gWantTab unchanged; the words are distinct, so at most one tab matches.
  if (tab)
    for (int e = 0; e < kTabCount; ++e)
      if (strcasecmp(tab, kTabs[e].word) == 0) gWantTab = e;
  // atoi turns non-numeric text into 0, and selectInputItem clamps the result into 0 to 61.
  if (item) selectInputItem(std::atoi(item));
  if (demo) applyFxDemo(engine);
}

void drawMixer(Engine& engine, Api& api) {
  // Persists across frames: the help key of the tab open last frame, handed to helpOverlay.
  static const char* current = nullptr;
  // Limits refreshUsers to one call per 1.0 of Engine::clock.
  static double nextUsers = 0.0;
  static const char* envTab = nullptr;
  static const char* envItem = nullptr;
  static const char* envDemo = nullptr;
  static bool envRead = false;

  // Set before any body runs, so bodies and requests see this frame's engine.
  gEngine = &engine;
  engine.prepareLoopers();

  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->WorkPos, ImGuiCond_Always, ImVec2(0, 0));
  ImGui::SetNextWindowSize(vp->WorkSize);
  ImGui::Begin("Velto", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                   ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_NoBringToFrontOnFocus);

  // VELTO_INTRO_AT is read only once; atof parses it into gIntroFixed.
  static bool introRead = false;
  if (!introRead) {
    introRead = true;
    if (const char* at = std::getenv("VELTO_INTRO_AT")) gIntroFixed = std::atof(at);
  }
  const double t = drawIntro(ImGui::GetWindowDrawList());
  // From 0 up to kIntroTabsAt only the intro shows; the return comes before any style push, so
  // nothing is left unbalanced.
  if (t >= 0.0 && t < kIntroTabsAt) {
    ImGui::End();
    return;
  }
  float alpha = 1.0f;
  if (t >= 0.0) {
    // Smoothstep over 0.6 past kIntroTabsAt: at 0.3 past, s = 0.5 and alpha = 0.5. A negative t
    // skips this and keeps alpha at 1.
    const float s = std::clamp(static_cast<float>((t - kIntroTabsAt) / 0.6), 0.0f, 1.0f);
    alpha = s * s * (3.0f - 2.0f * s);
  }
  // Alpha is floored at 0.01, so the first fade frame is never fully zero.
  ImGui::PushStyleVar(ImGuiStyleVar_Alpha, std::max(0.01f, alpha));

  if (Engine::clock() >= nextUsers) {
    engine.refreshUsers();
    nextUsers = Engine::clock() + 1.0;
  }

  // The environment is read once, and the values are applied only on the first frame that gets
  // past the intro.
  if (!envRead) {
    envRead = true;
    envTab = std::getenv("VELTO_TAB");
    envItem = std::getenv("VELTO_INPUT_ITEM");
    envDemo = std::getenv("VELTO_FX_DEMO");
  }
  if (envTab || envItem || envDemo) {
    applyWindowEnv(engine, envTab, envItem, envDemo);
    // Cleared after use, so later frames do not reapply VELTO_TAB and override tabs the user
    // picks.
    envTab = envItem = envDemo = nullptr;
  }

  // Taking and resetting the request means SetSelected is sent for one frame only; keeping it
  // would pin that tab open.
  const int wanted = gWantTab;
  gWantTab = -1;

  auto none = [] {};
  TabEntry entries[kTabCount];
  // Each entry first gets a no-op body; the lines below then give every tab its own.
  for (int e = 0; e < kTabCount; ++e) entries[e] = {kTabs[e].label, kTabs[e].helpKey, none};
  entries[kTabBoard].body = [&engine] { drawBoard(engine); };
  entries[kTabInputs].body = [&engine] { drawInputs(engine); };
  entries[kTabOutputs].body = [&engine] { drawOutputs(engine); };
  entries[kTabVirtualInputs].body = [&engine] { drawVirtualInputs(engine); };
  entries[kTabVirtualOutputs].body = [&engine] { drawVirtualOutputs(engine); };
  entries[kTabSoftware].body = [&engine] { drawSoftware(engine); };
  entries[kTabPlayer].body = [&engine] { drawPlayer(engine); };
  entries[kTabPads].body = [&engine] { drawPads(engine); };
  entries[kTabVisual].body = [&engine] { drawVisualization(engine); };
  entries[kTabEffects].body = [&engine] { drawEffects(engine); };
  entries[kTabSettings].body = [&engine, &api] { drawSettings(engine, api); };
  if (!current) current = kTabs[0].helpKey;
  gHelpKey.clear();

  const bool helpMode = gHelpMode;
  // In help mode, widgets are disabled with DisabledAlpha 1, so they look unchanged but take no
  // input while help handles the clicks.
  if (helpMode) {
    ImGui::PushStyleVar(ImGuiStyleVar_DisabledAlpha, 1.0f);
    ImGui::BeginDisabled(true);
  }
  bool helpClicked = false;
  if (ImGui::BeginTabBar("tabs", 0)) {
    for (int p = 0; p < kTabCount; ++p) {
      const TabEntry& entry = entries[kBarOrder[p]];
      const bool open = ImGui::BeginTabItem(
          entry.label, nullptr, kBarOrder[p] == wanted ? ImGuiTabItemFlags_SetSelected : 0);
      // The help page is set before helpItem, so each tab label links to its own page.
      gHelpPage = entry.helpKey;
      helpItem(entry.helpKey);
      // Only the selected tab runs its body.
      if (!open) continue;
      current = entry.helpKey;
      gHelpSection.clear();
      const ImVec2 top = ImGui::GetCursorScreenPos();
      const ImVec2 avail = ImGui::GetContentRegionAvail();
      helpRect(top, ImVec2(top.x + avail.x, top.y + avail.y), entry.helpKey);
      entry.body();
      // Reassigned after the body so the help button uses this tab's page, whatever the body left
      // in gHelpPage.
      gHelpPage = entry.helpKey;
      // The cursor is saved, the ? button is placed at the top-right of the tab area, and the
      // cursor is restored so layout after it is undisturbed.
      const ImVec2 saved = ImGui::GetCursorScreenPos();
      ImGui::SetCursorScreenPos(ImVec2(ImGui::GetWindowPos().x + ImGui::GetWindowWidth() -
                                           ImGui::GetStyle().WindowPadding.x - kHelpButtonSize,
                                       top.y));
      // helpButton is evaluated first so the button is always drawn.
      helpClicked = helpButton("?") || helpClicked;
      ImGui::SetCursorScreenPos(saved);
      ImGui::EndTabItem();
    }
    ImGui::EndTabBar();
  }
  if (helpMode) {
    ImGui::EndDisabled();
    ImGui::PopStyleVar();
  }
  helpOverlay(helpClicked, current);
  // Drawn last so the notices sit over every tab.
  footNoticeLines(api);

  // Pops the Alpha pushed before the tab bar.
  ImGui::PopStyleVar();
  ImGui::End();
}

void selectTab(int tab) {
  gWantTab = tab;
}

void showSettings(const char* section) {
  gWantTab = kTabSettings;
  // A null section becomes an empty string.
  gWantSection = section ? section : "";
}

// The index later picks one of the three hardware strips, so it is kept within them.
void selectSettings(bool output, int index) {
  (output ? gOutputSettings : gInputSettings) = std::clamp(index, 0, kLastHardware);
}

void selectInputItem(int item) {
  // Out-of-range items are clamped to 0 or 61.
  gInputItem = std::clamp(item, 0, kLastInputItem);
}

void showApiDocs() {
  // Does nothing until the shell sets a docs handler.
  if (gDocsHandler) gDocsHandler();
}

void setPadsEditing(bool on) {
  gPadEdit = on;
}
bool boardEditing() {
  return gBoardEdit;
}

namespace {
std::string gMissingChooser, gMissingOpener;

std::string missingLine(const std::string& program) {
  // An empty program name gives an empty line, so no message is shown when the helper exists.
  return program.empty() ? std::string() : "Hilfsprogramm fehlt: " + program;
}
} // namespace

void setStartNotice(const std::string& line) {
  gStartNotice = line;
}

void setMissingChooser(const char* programs) {
  // Null is stored as an empty string, meaning the helper is there.
  gMissingChooser = programs != nullptr ? programs : "";
}
void setMissingOpener(const char* program) {
  gMissingOpener = program != nullptr ? program : "";
}
std::string missingChooserLine() {
  return missingLine(gMissingChooser);
}
std::string missingOpenerLine() {
  return missingLine(gMissingOpener);
}

void setPrivacyHandler(PrivacyHandler h) {
  gPrivacyHandler = h;
}
void setIntroSound(IntroSoundHandler h) {
  gIntroSound = h;
}
void setFolderPicker(FolderPicker h) {
  gFolderPicker = h;
}
void setRevealHandler(RevealHandler h) {
  gRevealHandler = h;
}
void setFilePicker(FilePicker h) {
  gFilePicker = h;
}
void setSavePicker(SavePicker h) {
  gSavePicker = h;
}
void setDocsHandler(DocsHandler h) {
  gDocsHandler = h;
}
void setHelpHandler(HelpHandler h) {
  gHelpHandler = h;
}
void setTitleFont(ImFont* font) {
  gTitleFont = font;
}

ImVec2 playerButtonPoint(int n) {
  return pointAt(gPlayerButton, 6, n);
}
ImVec2 fxNodePoint(int input, int node) {
  // The input is checked here and the node in pointAt, so both indices are bounded.
  return input >= 0 && input < 3 ? pointAt(gFxNode[input], 40, node) : ImVec2(0, 0);
}
ImVec2 fxPlusPoint(int input) {
  return pointAt(gFxPlus, 3, input);
}
ImVec2 padPoint(int n) {
  return pointAt(gPadPoint, 16, n);
}
ImVec2 padsGearPoint() {
  return gPadsGear;
}
ImVec2 vizSourcePoint(int n) {
  return pointAt(gVizSource, 9, n);
}
ImVec2 vizTargetPoint(int n) {
  return pointAt(gVizTarget, 6, n);
}
ImVec2 boardGearPoint() {
  return gBoardGear;
}
ImVec2 boardCardPoint(int n) {
  return pointAt(gBoardCard, 64, n);
}
ImVec2 boardArrowPoint(int n, bool right) {
  // right selects column 1 of the pair, left column 0.
  return n >= 0 && n < 64 ? gBoardArrow[n][right ? 1 : 0] : ImVec2(0, 0);
}

} // namespace velto
