// The key, mouse-button and text events of one window in the order the system delivered them,
// handed to Dear ImGui a frame at a time. ImGui 1.86 samples key and button states once per
// frame, so a press and its release inside one frame would be lost: `apply` hands over events
// only up to the first one that would change a key or button a second time, or a modifier key
// after another key or a button, and keeps the rest for the next frame. Typed characters go
// with the key events around them. Key codes are the
// indexes of io.KeysDown (GLFW's key codes under the GLFW back end); modifier states are derived
// from GLFW's modifier keys. Owned by its window. Threading: main thread only.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <deque>

namespace platform::desktop {

class InputQueue {
public:
  // A key going down or up; codes outside io.KeysDown are dropped. main thread
  void key(int code, bool down);
  // A mouse button going down or up with the pointer where it happened, in window units.
  void button(int button, bool down, ImVec2 pointer);
  // A typed character (UTF-32).
  void character(unsigned int c);

  // Call between the back end's new frame and ImGui::NewFrame: hands the next run of events to
  // `io` and sets the mouse buttons (and, when a button changed, the pointer) from them.
  void apply(ImGuiIO& io);
  // Events the last `apply` had to leave for a later frame.
  bool backlog() const { return backlog_; }
  size_t size() const { return events_.size(); }

private:
  enum class Kind { Key, Button, Char };
  struct Event {
    Kind kind = Kind::Char;
    int code = 0; // key code, button index or character
    bool down = false;
    ImVec2 pointer;
  };

  std::deque<Event> events_;
  bool buttons_[ImGuiMouseButton_COUNT] = {};
  bool backlog_ = false;
};

} // namespace platform::desktop
