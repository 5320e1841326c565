// The window's input queue in front of the headless window: presses and releases that arrive
// inside one frame reach the widgets each in a frame of its own, in order, with their typed
// text and the modifiers held when they happened.
#include "platform/desktop/input_queue.h"

#include "tests/support/ui/ui_harness.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace velto {
namespace {

const std::map<std::string, int> kKeys = {{"Enter", GLFW_KEY_ENTER},
                                          {"A", GLFW_KEY_A},
                                          {"B", GLFW_KEY_B},
                                          {"Ctrl", GLFW_KEY_LEFT_CONTROL},
                                          {"Shift", GLFW_KEY_LEFT_SHIFT}};

// Events as GLFW's callbacks deliver them, in one notation with what the widgets see:
// "+X"/"-X" key X down/up, "cN"/"uN" button N down/up (seen: clicked/released), "dN" seen as
// a double click, "'t" a typed character, "|" one frame passes; "^" Ctrl and "S" Shift held.
TEST(InputQueue, EveryPressAndReleaseInsideOneFrameReachesTheWidgetsInOrder) {
  struct Case {
    const char* name;
    const char* events;
    std::vector<std::string> frames;
  };
  const Case cases[] = {
      {"Return tapped", "+Enter -Enter", {"+Enter", "-Enter"}},
      {"two keys typed", "+A 'a -A +B 'b -B", {"+A 'a", "-A +B 'b", "-B"}},
      {"the same key twice", "+A 'a -A +A 'a -A", {"+A 'a", "-A", "+A 'a", "-A"}},
      {"Ctrl+A tapped", "+Ctrl +A -A -Ctrl", {"^+A", "^-A", ""}},
      {"Ctrl let go in the frame A went down", "+Ctrl | +A -Ctrl -A", {"", "^+A", "-A"}},
      {"Shift pressed right after a click", "c0 +Shift u0 -Shift", {"c0", "Su0", ""}},
      {"double click", "c0 u0 c0 u0", {"c0", "u0", "c0 d0", "u0"}},
      {"right click during a left press", "c0 c1 u1 u0", {"c0 c1", "u0 u1"}},
  };
  test::UiHarness ui;
  platform::desktop::InputQueue queue;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    ui.scene = [&] {
      const ImGuiIO& io = ImGui::GetIO();
      const std::string held = std::string(io.KeyCtrl ? "^" : "") + (io.KeyShift ? "S" : "");
      std::string line;
      auto add = [&](const std::string& s) { line += (line.empty() ? "" : " ") + s; };
      for (const char* name : {"Enter", "A", "B"}) {
        if (ImGui::IsKeyReleased(kKeys.at(name))) add(held + "-" + name);
        if (ImGui::IsKeyPressed(kKeys.at(name), false)) add(held + "+" + name);
      }
      for (int b = 0; b < 2; ++b) {
        if (ImGui::IsMouseClicked(b)) add(held + "c" + std::to_string(b));
        if (ImGui::IsMouseDoubleClicked(b)) add(held + "d" + std::to_string(b));
        if (ImGui::IsMouseReleased(b)) add(held + "u" + std::to_string(b));
      }
      for (ImWchar ch : io.InputQueueCharacters) add(std::string("'") + static_cast<char>(ch));
      seen.push_back(line);
    };
    auto frame = [&] {
      queue.apply(ImGui::GetIO());
      ui.frame();
    };
    std::istringstream events(c.events);
    for (std::string e; events >> e;) {
      if (e == "|") frame();
      if (e[0] == '+' || e[0] == '-') queue.key(kKeys.at(e.substr(1)), e[0] == '+');
      if (e[0] == 'c' || e[0] == 'u') queue.button(e[1] - '0', e[0] == 'c', ImVec2(100, 100));
      if (e[0] == '\'') queue.character(static_cast<unsigned>(e[1]));
    }
    for (int n = 0; n < 20 && (n == 0 || queue.size() > 0); ++n) frame();
    EXPECT_EQ(seen, c.frames);
    ui.frames(10); // past the double-click time
  }
}

} // namespace
} // namespace velto
