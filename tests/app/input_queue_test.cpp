// The window's input queue in front of the headless window: presses and releases that arrive
// inside one frame reach the widgets each in a frame of its own, in order, with their typed
// text; the fader's level popup takes a Return tapped shorter than a frame.
#include "platform/desktop/input_queue.h"

#include "core/levels.h"
#include "tests/support/ui/ui_harness.h"
#include "tests/support/ui/ui_steps.h"
#include "ui/fader.h"
#include "ui/window.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <functional>
#include <string>
#include <vector>

namespace velto {
namespace {

using platform::desktop::InputQueue;

constexpr float kLength = 200.0f;

// What one system event is, as GLFW's callbacks hand it over.
struct Event {
  enum Kind { KeyDown, KeyUp, ButtonDown, ButtonUp, Char, Frame } kind;
  int code = 0; // GLFW key, mouse button or character
  ImVec2 at = ImVec2(100, 100);
};

void push(InputQueue& queue, const Event& e) {
  switch (e.kind) {
  case Event::KeyDown:
  case Event::KeyUp:
    queue.key(e.code, e.kind == Event::KeyDown);
    break;
  case Event::ButtonDown:
  case Event::ButtonUp:
    queue.button(e.code, e.kind == Event::ButtonDown, e.at);
    break;
  case Event::Char:
    queue.character(static_cast<unsigned>(e.code));
    break;
  case Event::Frame:
    break;
  }
}

class InputQueueTest : public test::UiEngineTest {
protected:
  void SetUp() override {
    test::UiEngineTest::SetUp();
    // Key indexes as the GLFW back end maps them.
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_Enter] = GLFW_KEY_ENTER;
    io.KeyMap[ImGuiKey_KeyPadEnter] = GLFW_KEY_KP_ENTER;
    io.KeyMap[ImGuiKey_Escape] = GLFW_KEY_ESCAPE;
    io.KeyMap[ImGuiKey_Backspace] = GLFW_KEY_BACKSPACE;
    io.KeyMap[ImGuiKey_A] = GLFW_KEY_A;
  }
  // One frame as the window draws it: the queue hands over, then the frame runs.
  void frame() {
    queue.apply(ImGui::GetIO());
    ui->frame();
  }
  // Runs frames until the queue is empty (at most `limit`); the number of frames it took.
  int drain(int limit = 40) {
    int n = 0;
    do {
      frame();
      ++n;
    } while (queue.size() > 0 && n < limit);
    return n;
  }

  InputQueue queue;
};

// Each case: events that arrive between two frames (a Frame event lets one frame pass), and
// what the widgets see frame by frame: "+X"/"-X" a key going down/up, "cN"/"uN" button N
// clicked/released, "dN" a double click, "'t'" typed text; "^" Ctrl and "S" Shift held then.
TEST_F(InputQueueTest, EveryPressAndReleaseInsideOneFrameReachesTheWidgetsInOrder) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<std::string> frames;
  };
  const Case cases[] = {
      {"Return tapped",
       {{Event::KeyDown, GLFW_KEY_ENTER}, {Event::KeyUp, GLFW_KEY_ENTER}},
       {"+Enter", "-Enter"}},
      {"two keys typed",
       {{Event::KeyDown, GLFW_KEY_A},
        {Event::Char, 'a'},
        {Event::KeyUp, GLFW_KEY_A},
        {Event::KeyDown, GLFW_KEY_B},
        {Event::Char, 'b'},
        {Event::KeyUp, GLFW_KEY_B}},
       {"+A 'a'", "-A +B 'b'", "-B"}},
      {"the same key twice",
       {{Event::KeyDown, GLFW_KEY_A},
        {Event::Char, 'a'},
        {Event::KeyUp, GLFW_KEY_A},
        {Event::KeyDown, GLFW_KEY_A},
        {Event::Char, 'a'},
        {Event::KeyUp, GLFW_KEY_A}},
       {"+A 'a'", "-A", "+A 'a'", "-A"}},
      {"Ctrl+A tapped",
       {{Event::KeyDown, GLFW_KEY_LEFT_CONTROL},
        {Event::KeyDown, GLFW_KEY_A},
        {Event::KeyUp, GLFW_KEY_A},
        {Event::KeyUp, GLFW_KEY_LEFT_CONTROL}},
       {"^+A", "^-A", ""}},
      {"Ctrl let go in the frame A went down",
       {{Event::KeyDown, GLFW_KEY_LEFT_CONTROL},
        {Event::Frame, 0},
        {Event::KeyDown, GLFW_KEY_A},
        {Event::KeyUp, GLFW_KEY_LEFT_CONTROL},
        {Event::KeyUp, GLFW_KEY_A}},
       {"", "^+A", "-A"}},
      {"Shift pressed right after a click",
       {{Event::ButtonDown, 0},
        {Event::KeyDown, GLFW_KEY_LEFT_SHIFT},
        {Event::ButtonUp, 0},
        {Event::KeyUp, GLFW_KEY_LEFT_SHIFT}},
       {"c0", "Su0", ""}},
      {"click", {{Event::ButtonDown, 0}, {Event::ButtonUp, 0}}, {"c0", "u0"}},
      {"double click",
       {{Event::ButtonDown, 0}, {Event::ButtonUp, 0}, {Event::ButtonDown, 0}, {Event::ButtonUp, 0}},
       {"c0", "u0", "c0 d0", "u0"}},
      {"right click during a left press",
       {{Event::ButtonDown, 0}, {Event::ButtonDown, 1}, {Event::ButtonUp, 1}, {Event::ButtonUp, 0}},
       {"c0 c1", "u0 u1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    ui->scene = [&] {
      const ImGuiIO& io = ImGui::GetIO();
      std::string line;
      const std::string held = std::string(io.KeyCtrl ? "^" : "") + (io.KeyShift ? "S" : "");
      auto add = [&](const std::string& s) { line += (line.empty() ? "" : " ") + held + s; };
      const std::pair<int, const char*> keys[] = {
          {GLFW_KEY_ENTER, "Enter"}, {GLFW_KEY_A, "A"}, {GLFW_KEY_B, "B"}};
      for (const auto& [key, name] : keys) {
        if (ImGui::IsKeyReleased(key)) add(std::string("-") + name);
        if (ImGui::IsKeyPressed(key, false)) add(std::string("+") + name);
      }
      for (int b = 0; b < 2; ++b) {
        if (ImGui::IsMouseClicked(b)) add("c" + std::to_string(b));
        if (ImGui::IsMouseDoubleClicked(b)) add("d" + std::to_string(b));
        if (ImGui::IsMouseReleased(b)) add("u" + std::to_string(b));
      }
      std::string text;
      for (ImWchar ch : io.InputQueueCharacters) text += static_cast<char>(ch);
      if (!text.empty()) line += (line.empty() ? "'" : " '") + text + "'";
      seen.push_back(line);
    };
    for (const Event& e : c.events) {
      if (e.kind == Event::Frame) frame();
      push(queue, e);
    }
    drain();
    EXPECT_EQ(seen, c.frames);
    ui->frames(10); // past the double-click time
  }
}

// The level popup of a live strip's fader, worked with presses that each last less than a
// frame: a right click on the handle, a level typed, Return (or Enter of the keypad).
TEST_F(InputQueueTest, LevelPopupTakesReturnTappedShorterThanAFrame) {
  gFaderH = kLength;
  ImVec2 origin;
  float avail = 0.0f;
  ui->sceneInWindow([&] {
    gEngine = engine.get();
    origin = ImGui::GetCursorScreenPos();
    avail = ImGui::GetContentRegionAvail().x;
    faderBlock(engine->hwInputs[0].strip.gain, engine->hwInputs[0].strip.meter);
  });
  ui->frame();
  // The handle at 0 dB (faderBlock: 8 px gap, then the 59 px group centred).
  const ImVec2 handle(origin.x + (avail - 59.0f) * 0.5f + 17.0f,
                      origin.y + 8.0f + ImGui::GetStyle().ItemSpacing.y +
                          kLength * (1.0f - faderFraction(0.0f)) + 0.25f);
  auto tap = [](int key) { return std::vector<Event>{{Event::KeyDown, key}, {Event::KeyUp, key}}; };
  auto typed = [](const char* text) {
    std::vector<Event> out;
    for (const char* p = text; *p; ++p) {
      const int key = *p == '-' ? GLFW_KEY_MINUS : GLFW_KEY_0 + (*p - '0');
      out.insert(out.end(), {{Event::KeyDown, key}, {Event::Char, *p}, {Event::KeyUp, key}});
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<Event>> bursts; // each burst arrives between two frames
    float expectDb;
  };
  const std::vector<Event> rightClick = {{Event::ButtonDown, 1, handle},
                                         {Event::ButtonUp, 1, handle}};
  const std::vector<Event> selectAll = {{Event::KeyDown, GLFW_KEY_LEFT_CONTROL},
                                        {Event::KeyDown, GLFW_KEY_A},
                                        {Event::KeyUp, GLFW_KEY_A},
                                        {Event::KeyUp, GLFW_KEY_LEFT_CONTROL}};
  std::vector<Event> all = selectAll;
  for (const auto& part : {typed("-12"), tap(GLFW_KEY_ENTER)})
    all.insert(all.end(), part.begin(), part.end());
  const Case cases[] = {
      {"Return tapped", {rightClick, selectAll, typed("-12"), tap(GLFW_KEY_ENTER)}, -12.0f},
      {"keypad Enter tapped", {rightClick, selectAll, typed("-6"), tap(GLFW_KEY_KP_ENTER)}, -6.0f},
      {"Return held over frames",
       {rightClick,
        selectAll,
        typed("-9"),
        {{Event::KeyDown, GLFW_KEY_ENTER}},
        {},
        {},
        {{Event::KeyUp, GLFW_KEY_ENTER}}},
       -9.0f},
      {"selection, level and Return inside one frame", {rightClick, all}, -12.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine->hwInputs[0].strip.gain.store(1.0f);
    bool opened = false;
    for (const std::vector<Event>& burst : c.bursts) {
      for (const Event& e : burst) push(queue, e);
      drain();
      opened = opened || ui->shows("Pegel in dB");
    }
    ui->frames(2);
    EXPECT_TRUE(opened);
    EXPECT_NEAR(gainToDb(engine->hwInputs[0].strip.gain.load()), c.expectDb, 1e-4f);
    EXPECT_FALSE(ui->shows("Pegel in dB")) << "the popup closes on Return";
    ui->frames(10);
  }
}

} // namespace
} // namespace velto
