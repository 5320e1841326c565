/*
 * Drives a headless ImGui context for the UI tests. The constructor builds the font atlas and
 * indexes every visible glyph by its top-left texture coordinate. Each frame() then runs the
 * scene, renders, and reads the drawn glyphs back into a text string with a screen position per
 * byte. The input helpers set ImGui's IO state and run one or more frames, so every step's effect
 * is already in the text when they return; after each frame, audio notifications and the main
 * queue are drained. UiEngineTest sets up, and tears down in reverse, a simulated audio system
 * with one microphone and two speakers, an engine with its effect switches cleared, an Api and a
 * harness that draws the mixer.
 */
#include "tests/support/ui/ui_harness.h"

#include "api/hooks.h"
#include "effects/fx_chain.h"
#include "effects/input_fx.h"
#include "platform/audio/layer/listeners.h"
#include "platform/audio/simulated/sim_signal.h"
#include "platform/dispatch/main_queue.h"
#include "ui/style.h"
#include "ui/window.h"

#include <imgui_internal.h>

#include <cmath>
#include <map>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace velto::test {

namespace audio = platform::audio;

namespace {

// Symbols the window's texts use beyond Latin-1, merged from a system face when it is there.
const ImWchar kSymbolRanges[] = {0x2010, 0x2027, 0x2190, 0x21FF, 0x2200, 0x23FF, 0x25A0, 0x25FF, 0};
// Loaded only when stat finds the file; otherwise the atlas holds just the default font.
const char* const kSymbolFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

using GlyphMap = std::map<std::pair<float, float>, const ImFontGlyph*>;
// Rebuilt by each harness's constructor; the pointers point into the live context's atlas and are
// valid only while that context exists.
GlyphMap gGlyphs; // by the texture coordinates of a glyph's top-left corner

// Five bytes hold the longest UTF-8 sequence plus its terminator; ImTextCharToUtf8 returns buf.
void appendUtf8(std::string& out, unsigned c) {
  char buf[5];
  out += ImTextCharToUtf8(buf, c);
}

// Reads the texts back from the rendered frame: every glyph quad is looked up by its texture
// coordinates; a new line starts where the line top changes, a blank where a gap is left.
void renderedText(std::string& out, std::vector<ImVec2>& at) {
  // Both outputs are cleared first, so a frame without draw data leaves them empty.
  out.clear();
  at.clear();
  const ImDrawData* data = ImGui::GetDrawData();
  if (!data) return;
  // Each draw list is read on its own, and its text is closed with a newline below, so one list's
  // last line never joins the next list's first.
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImVector<ImDrawVert>& v = data->CmdLists[l]->VtxBuffer;
    float lineTop = -1e9f, pen = -1e9f;
    // A glyph quad is four vertices; vertex i carries the glyph's top-left texture corner and
    // vertex i+2 its bottom-right. The bound i+3 ensures all four exist.
    for (int i = 0; i + 3 < v.Size; ++i) {
      auto found = gGlyphs.find({v[i].uv.x, v[i].uv.y});
      if (found == gGlyphs.end()) continue;
      const ImFontGlyph& g = *found->second;
      // The opposite corner must match too, which rejects other shapes whose vertex happens to
      // share a glyph's top-left coordinate. Zero-width glyphs are skipped so the division below
      // never hits zero.
      if (v[i + 2].uv.x != g.U1 || v[i + 2].uv.y != g.V1 || g.X1 <= g.X0) continue;
      // Drawn width over the glyph's width in font units: a glyph with X0 0 and X1 7 that is drawn
      // 14 px wide gives scale 2.
      const float scale = (v[i + 2].pos.x - v[i].pos.x) / (g.X1 - g.X0);
      // The glyph's offsets are undone to get the pen origin and line top: drawn at x 105 with X0
      // 1 and scale 2 gives left 103.
      const float left = v[i].pos.x - g.X0 * scale;
      const float top = v[i].pos.y - g.Y0 * scale;
      if (!out.empty()) {
        // A jump of more than 1 px in line top, or a step back to the left, starts a new line. A
        // gap of more than two scaled pixels after the previous pen gives a blank: with pen 120,
        // left 125 and scale 1, a space is added.
        if (std::fabs(top - lineTop) > 1.0f || left < pen - 1.0f)
          out += '\n';
        else if (left > pen + 2.0f * scale)
          out += ' ';
        // Inserted separators get (-1, -1), so a searched part that begins with a blank or newline
        // has no position.
        at.resize(out.size(), ImVec2(-1, -1));
      }
      appendUtf8(out, g.Codepoint);
      // every byte of the glyph maps to the glyph's centre
      at.resize(out.size(),
                ImVec2((v[i].pos.x + v[i + 2].pos.x) * 0.5f, (v[i].pos.y + v[i + 2].pos.y) * 0.5f));
      // The pen is where the next glyph would start with no gap, so touching glyphs read as one
      // word.
      lineTop = top;
      pen = left + g.AdvanceX * scale;
      // Skips the quad's other three vertices; together with the loop's increment this moves on to
      // the next quad.
      i += 3;
    }
    if (!out.empty() && out.back() != '\n') out += '\n';
    // The closing newline gets (-1, -1), keeping textAt_ the same length as text_.
    at.resize(out.size(), ImVec2(-1, -1));
  }
}

} // namespace

// Uses a fixed 1/30 s frame time, and no ini or log file, so each test starts from the same state
// and writes nothing to disk.
UiHarness::UiHarness() {
  context_ = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(kWidth, kHeight);
  io.DeltaTime = 1.0f / 30.0f;
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->AddFontDefault();
  struct stat st;
  if (::stat(kSymbolFont, &st) == 0) {
    ImFontConfig merge;
    merge.MergeMode = true;
    io.Fonts->AddFontFromFileTTF(kSymbolFont, 13.0f, &merge, kSymbolRanges);
  }
  // Building the atlas fills in the glyph texture coordinates, so the index can only be made after
  // this call.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  gGlyphs.clear();
  for (ImFont* font : io.Fonts->Fonts)
    for (const ImFontGlyph& g : font->Glyphs)
      if (g.Visible) gGlyphs[{g.U0, g.V0}] = &g;
  // No texture is uploaded; the id is only a fixed nonzero value.
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
  // Key indexes are the ImGuiKey values themselves.
  for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
  // Applied after the context exists, because the style lives in that context.
  applyStyle();
}

// The atlas goes with the context, so gGlyphs holds dangling pointers until the next harness's
// constructor clears it.
UiHarness::~UiHarness() {
  ImGui::DestroyContext(context_);
}

// Replaces the current scene with a borderless, fixed window that fills the display and draws body
// inside it.
void UiHarness::sceneInWindow(std::function<void()> body) {
  scene = [body = std::move(body)] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(kWidth, kHeight));
    ImGui::Begin("test", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    body();
    ImGui::End();
  };
}

// Text is read after Render, so it shows this frame. Work the UI posts to the notifications or the
// main queue runs after the read and appears in the next frame. The wheel is reset after
// rendering, so each wheel() call scrolls for one frame only.
void UiHarness::frame() {
  ImGui::NewFrame();
  if (scene) scene();
  ImGui::Render();
  renderedText(text_, textAt_);
  ImGui::GetIO().MouseWheel = 0.0f;
  audio::flushNotifications();
  platform::dispatch::runMainQueueUntilIdle();
}

void UiHarness::frames(int count) {
  for (int i = 0; i < count; ++i) frame();
}

// Each input step runs its own frame, so ImGui sees every change as a separate event; a press and
// its release are never in the same frame.
void UiHarness::move(ImVec2 pos) {
  ImGui::GetIO().MousePos = pos;
  frame();
}

void UiHarness::press(int button) {
  ImGui::GetIO().MouseDown[button] = true;
  frame();
}

void UiHarness::release(int button) {
  ImGui::GetIO().MouseDown[button] = false;
  frame();
}

void UiHarness::click(ImVec2 pos, int button) {
  move(pos);
  press(button);
  release(button);
}

// The second press comes two frames after the first, at the same spot, which at 1/30 s per frame
// is 2/30 s later.
void UiHarness::doubleClick(ImVec2 pos) {
  click(pos);
  press();
  release();
}

// Steps through positions on the straight line to `to`, ending exactly there: from y 100 to y 80
// in 4 steps visits 95, 90, 85 and 80. With steps 0 the button is released where it was pressed.
void UiHarness::drag(ImVec2 from, ImVec2 to, int steps) {
  move(from);
  press();
  for (int s = 1; s <= steps; ++s) {
    const float f = static_cast<float>(s) / static_cast<float>(steps);
    ImGui::GetIO().MousePos = ImVec2(from.x + (to.x - from.x) * f, from.y + (to.y - from.y) * f);
    frame();
  }
  release();
}

// The pointer is moved in a frame of its own first, so the wheel goes to the widget under it.
void UiHarness::wheel(ImVec2 pos, float lines) {
  move(pos);
  ImGui::GetIO().MouseWheel = lines;
  frame();
}

// Modifiers stay set until the next call, and no frame is run; they only take effect in the
// following input step.
void UiHarness::hold(bool shift, bool ctrl, bool alt) {
  ImGuiIO& io = ImGui::GetIO();
  io.KeyShift = shift;
  io.KeyCtrl = ctrl;
  io.KeyAlt = alt;
}

// Down for one frame and up for the next, using the identity key map set in the constructor.
void UiHarness::key(ImGuiKey key) {
  ImGuiIO& io = ImGui::GetIO();
  io.KeysDown[io.KeyMap[key]] = true;
  frame();
  io.KeysDown[io.KeyMap[key]] = false;
  frame();
}

// The queued characters are delivered in the frame run here.
void UiHarness::type(const char* text) {
  ImGui::GetIO().AddInputCharactersUTF8(text);
  frame();
}

// Uses the last occurrence and returns the centre of its first glyph, or (-1, -1) when the text is
// not shown.
ImVec2 UiHarness::textPos(const std::string& part) const {
  const size_t at = text_.rfind(part);
  return at == std::string::npos ? ImVec2(-1, -1) : textAt_[at];
}

// Searches every tab bar in the context and takes the first tab with that name. The horizontal
// centre subtracts the bar's scroll animation, so it matches where the tab is drawn.
ImVec2 UiHarness::tabCentre(const char* label) const {
  ImPool<ImGuiTabBar>& bars = GImGui->TabBars;
  for (int n = 0; n < bars.GetMapSize(); ++n) {
    ImGuiTabBar* bar = bars.TryGetMapData(n);
    if (!bar) continue;
    for (const ImGuiTabItem& tab : bar->Tabs)
      if (std::string(bar->GetTabName(&tab)) == label)
        return ImVec2(bar->BarRect.Min.x + tab.Offset - bar->ScrollingAnim + tab.Width * 0.5f,
                      (bar->BarRect.Min.y + bar->BarRect.Max.y) * 0.5f);
  }
  return ImVec2(-1, -1);
}

// Only the first tab bar found in the pool is examined; if none of its tabs is selected, the
// result is empty.
std::string UiHarness::selectedTab() const {
  ImPool<ImGuiTabBar>& bars = GImGui->TabBars;
  for (int n = 0; n < bars.GetMapSize(); ++n) {
    ImGuiTabBar* bar = bars.TryGetMapData(n);
    if (!bar) continue;
    for (const ImGuiTabItem& tab : bar->Tabs)
      if (tab.ID == bar->SelectedTabId) return bar->GetTabName(&tab);
    return "";
  }
  return "";
}

// Hooks and the main queue are reset before anything is built. Each ASSERT stops SetUp when a
// device cannot be added.
void UiEngineTest::SetUp() {
  appHooks() = AppHooks{};
  platform::dispatch::resetMainQueue();
  system = std::make_unique<AudioTestSystem>(audioOptions);
  ASSERT_TRUE(system->started());
  ASSERT_NE(addMicrophone("mic-uid", "Mikrofon", audio::SignalSource::silence()), 0u);
  ASSERT_NE(addSpeaker("spk-uid", "Lautsprecher"), 0u);
  ASSERT_NE(addSpeaker("phones-uid", "Kopfhörer"), 0u);
  engine = std::make_unique<Engine>(true);
  // Every input bank's and bus effect's enabled flags are cleared, so effects only process where a
  // test switches them on.
  for (HwInput& in : engine->hwInputs)
    for (auto& bank : in.fxChain->banks)
      if (bank)
        for (auto& on : bank->enabled) on.store(false);
  for (Bus& bus : engine->buses)
    if (bus.fx)
      for (auto& on : bus.fx->enabled) on.store(false);
  api = std::make_unique<Api>(*engine);
  ui = std::make_unique<UiHarness>();
  // By default the whole mixer is drawn; settle then drains the work queued while everything was
  // built.
  ui->scene = [this] { drawMixer(*engine, *api); };
  settle();
}

// The harness goes first, then the Api, which was built over *engine, and then the engine itself.
void UiEngineTest::TearDown() {
  ui.reset();
  api.reset();
  // The window keeps the engine of its last frame; a test that draws a tab body alone must not
  // find this one after it is gone.
  gEngine = nullptr;
  engine.reset();
  platform::dispatch::resetMainQueue();
  system.reset();
  appHooks() = AppHooks{};
}

// Three rounds are run, because work run in one round can post notifications or tasks for the
// next.
void UiEngineTest::settle() {
  for (int round = 0; round < 3; ++round) {
    audio::flushNotifications();
    platform::dispatch::runMainQueueUntilIdle();
  }
}

} // namespace velto::test
