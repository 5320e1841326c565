/*
 * Records key, button and character events as they arrive and, once per frame, replays a leading
 * run of them into ImGuiIO. apply walks the deque from the front, stops at the first event that
 * has to wait, and erases only what it took. It then sets the mouse buttons and the four modifier
 * flags from the state that results.
 */
#include "platform/desktop/input_queue.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <bitset>

namespace platform::desktop {
namespace {

// Sized from io.KeysDown itself, so the bounds check in key() and the bitset in apply cover
// exactly its indexes.
constexpr int kKeyCount = IM_ARRAYSIZE(ImGuiIO::KeysDown);

bool downEither(const ImGuiIO& io, int left, int right) {
  return io.KeysDown[left] || io.KeysDown[right];
}

bool isModifier(int key) {
  // GLFW numbers the four left modifiers and the four right ones consecutively, so these two
  // ranges cover all eight.
  return (key >= GLFW_KEY_LEFT_SHIFT && key <= GLFW_KEY_LEFT_SUPER) ||
         (key >= GLFW_KEY_RIGHT_SHIFT && key <= GLFW_KEY_RIGHT_SUPER);
}

} // namespace

void InputQueue::key(int code, bool down) {
  if (code < 0 || code >= kKeyCount) return;
  events_.push_back({Kind::Key, code, down, ImVec2()});
}

void InputQueue::button(int button, bool down, ImVec2 pointer) {
  if (button < 0 || button >= ImGuiMouseButton_COUNT) return;
  events_.push_back({Kind::Button, button, down, pointer});
}

void InputQueue::character(unsigned int c) {
  // A character has no up or down state, so `down` is unused here.
  events_.push_back({Kind::Char, static_cast<int>(c), false, ImVec2()});
}

void InputQueue::apply(ImGuiIO& io) {
  std::bitset<kKeyCount> keyChanged;
  bool buttonChanged[ImGuiMouseButton_COUNT] = {};
  bool pointerSet = false;
  // ImGui reads the modifiers once per frame: a key or button that changed this frame keeps
  // the modifiers it changed with.
  bool otherChanged = false;
  ImVec2 pointer;
  size_t taken = 0;
  for (; taken < events_.size(); ++taken) {
    const Event& e = events_[taken];
    if (e.kind == Kind::Key) {
      if (keyChanged[e.code]) break; // its second change waits for the next frame
      // An event that repeats the current state is skipped and does not mark the key, so it never
      // holds back a later change.
      if (io.KeysDown[e.code] == e.down) continue;
      const bool modifier = isModifier(e.code);
      // Example: 'A' down then Ctrl down in one frame: 'A' is taken, Ctrl waits, so 'A' is not
      // seen with Ctrl held.
      if (modifier && otherChanged) break;
      otherChanged = otherChanged || !modifier;
      keyChanged[e.code] = true;
      io.KeysDown[e.code] = e.down;
    } else if (e.kind == Kind::Button) {
      if (buttonChanged[e.code]) break;
      if (buttons_[e.code] == e.down) continue;
      buttonChanged[e.code] = true;
      otherChanged = true;
      buttons_[e.code] = e.down;
      pointer = e.pointer;
      pointerSet = true;
    } else {
      io.AddInputCharacter(static_cast<unsigned int>(e.code));
    }
  }
  // Everything from the breaking event on stays queued in its original order.
  events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(taken));
  backlog_ = !events_.empty();

  // Set from buttons_ on every call, so a held button stays down in frames without button events.
  for (int b = 0; b < ImGuiMouseButton_COUNT; ++b) io.MouseDown[b] = buttons_[b];
  // A click lands where it happened, wherever the pointer went before this frame.
  if (pointerSet) io.MousePos = pointer;
  io.KeyCtrl = downEither(io, GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL);
  io.KeyShift = downEither(io, GLFW_KEY_LEFT_SHIFT, GLFW_KEY_RIGHT_SHIFT);
  io.KeyAlt = downEither(io, GLFW_KEY_LEFT_ALT, GLFW_KEY_RIGHT_ALT);
  io.KeySuper = downEither(io, GLFW_KEY_LEFT_SUPER, GLFW_KEY_RIGHT_SUPER);
}

} // namespace platform::desktop
