/*
 * Runs one GLFW window with its own OpenGL context and Dear ImGui context, from creation to
 * teardown. open creates the window hidden, centres it and makes an ImGui context. startBackends
 * then binds the ImGui back ends and installs the input callbacks. Each frame is bracketed by
 * beginFrame and endFrame, and close undoes everything in reverse order. The callbacks find their
 * DesktopWindow through the GLFW user pointer: focus, enter and scroll events go straight to the
 * ImGui back end under that window's context, while buttons, keys and characters go to its
 * InputQueue. The one state shared by all windows is the pointer-away flag.
 */
#include "platform/desktop/desktop_window.h"

#include <cfloat>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include "platform/desktop/gl.h"
#include "platform/desktop/snapshot.h"

namespace platform::desktop {
namespace {

// File-scope rather than per window, so one setPointerAway call hides the pointer from every
// window at its next beginFrame.
bool gPointerAway = false; // see setPointerAway

// Null when the window's user pointer was never set; every callback checks for this before using
// the window.
DesktopWindow* windowOf(GLFWwindow* window) {
  return static_cast<DesktopWindow*>(glfwGetWindowUserPointer(window));
}

// GLFW calls these for whichever window got the event; each one hands it to that window's own
// ImGui context or input queue, so several windows never share input.
ImGuiContext* contextOf(GLFWwindow* window) {
  DesktopWindow* self = windowOf(window);
  return self != nullptr ? self->imgui() : nullptr;
}

template <typename F>
void inContextOf(GLFWwindow* window, F&& forward) {
  ImGuiContext* context = contextOf(window);
  if (context == nullptr) return;
  // The previous context is restored afterwards, so an event that arrives while another window is
  // mid-frame leaves that window's context current.
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(context);
  forward();
  ImGui::SetCurrentContext(previous);
}

void onFocus(GLFWwindow* w, int focused) {
  inContextOf(w, [&] { ImGui_ImplGlfw_WindowFocusCallback(w, focused); });
}
void onEnter(GLFWwindow* w, int entered) {
  inContextOf(w, [&] { ImGui_ImplGlfw_CursorEnterCallback(w, entered); });
}
// Keys, buttons and text wait in the window's queue; see InputQueue.
void onButton(GLFWwindow* w, int button, int action, int) {
  DesktopWindow* self = windowOf(w);
  if (self == nullptr || action == GLFW_REPEAT) return;
  double x = 0.0, y = 0.0;
  glfwGetCursorPos(w, &x, &y);
  self->input().button(button, action == GLFW_PRESS,
                       ImVec2(static_cast<float>(x), static_cast<float>(y)));
}
void onScroll(GLFWwindow* w, double x, double y) {
  inContextOf(w, [&] { ImGui_ImplGlfw_ScrollCallback(w, x, y); });
}
// Scancode and modifiers are ignored; only press and release of the key code reach the queue.
void onKey(GLFWwindow* w, int key, int, int action, int) {
  DesktopWindow* self = windowOf(w);
  if (self != nullptr && action != GLFW_REPEAT) self->input().key(key, action == GLFW_PRESS);
}
void onChar(GLFWwindow* w, unsigned int c) {
  if (DesktopWindow* self = windowOf(w)) self->input().character(c);
}

// Example: a 1920×1080 monitor at (0,0) and an 800×600 window give position (560,240). With no
// primary monitor or video mode, the window stays where GLFW placed it.
void centre(GLFWwindow* window, int width, int height) {
  GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  const GLFWvidmode* mode = monitor != nullptr ? glfwGetVideoMode(monitor) : nullptr;
  if (mode == nullptr) return;
  int mx = 0, my = 0;
  glfwGetMonitorPos(monitor, &mx, &my);
  glfwSetWindowPos(window, mx + (mode->width - width) / 2, my + (mode->height - height) / 2);
}

} // namespace

DesktopWindow::~DesktopWindow() {
  close();
}

bool DesktopWindow::open(const WindowOptions& options, std::string& error) {
  // A second open is a no-op that returns true and ignores the new options.
  if (window_ != nullptr) return true;
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE); // shown once placed
  window_ = glfwCreateWindow(options.width, options.height, options.title, nullptr, nullptr);
  if (window_ == nullptr) {
    const char* why = nullptr;
    glfwGetError(&why);
    error = why != nullptr ? why : "no OpenGL 3.2 window";
    return false;
  }
  // Set before any callback is installed, so windowOf never sees this window without it.
  glfwSetWindowUserPointer(window_, this);
  // A value of 0 maps to GLFW_DONT_CARE, and the maximum size is never limited.
  if (options.minWidth > 0 || options.minHeight > 0) {
    glfwSetWindowSizeLimits(window_, options.minWidth > 0 ? options.minWidth : GLFW_DONT_CARE,
                            options.minHeight > 0 ? options.minHeight : GLFW_DONT_CARE,
                            GLFW_DONT_CARE, GLFW_DONT_CARE);
  }
  centre(window_, options.width, options.height);
  glfwMakeContextCurrent(window_);
  // Frames are paced by the frame loop; a blocking swap would hold up the main queue.
  glfwSwapInterval(0);

  context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().IniFilename = nullptr;
  if (options.visible) show();
  return true;
}

bool DesktopWindow::startBackends(std::string& error) {
  if (window_ == nullptr) return false;
  // Idempotent, so a repeated call does not initialise the back ends twice.
  if (backends_) return true;
  glfwMakeContextCurrent(window_);
  ImGui::SetCurrentContext(context_);
  // Passing false stops the back end from installing its own callbacks; the per-window callbacks
  // below are installed instead, so each event reaches the right context.
  if (!ImGui_ImplGlfw_InitForOpenGL(window_, false)) {
    error = "ImGui GLFW back end";
    return false;
  }
  if (!ImGui_ImplOpenGL3_Init("#version 150")) {
    // The GLFW back end is undone when OpenGL fails, so backends_ stays false and a later call
    // starts from scratch.
    ImGui_ImplGlfw_Shutdown();
    error = "ImGui OpenGL 3 back end";
    return false;
  }
  glfwSetWindowFocusCallback(window_, onFocus);
  glfwSetCursorEnterCallback(window_, onEnter);
  glfwSetMouseButtonCallback(window_, onButton);
  glfwSetScrollCallback(window_, onScroll);
  glfwSetKeyCallback(window_, onKey);
  glfwSetCharCallback(window_, onChar);
  backends_ = true;
  return true;
}

void DesktopWindow::close() {
  if (window_ == nullptr) return;
  // The GL and ImGui contexts are made current first, because the back end shutdowns and
  // DestroyContext act on whatever is current.
  glfwMakeContextCurrent(window_);
  if (context_ != nullptr) {
    ImGui::SetCurrentContext(context_);
    if (backends_) {
      ImGui_ImplOpenGL3_Shutdown();
      ImGui_ImplGlfw_Shutdown();
      backends_ = false;
    }
    ImGui::DestroyContext(context_);
    context_ = nullptr;
  }
  glfwMakeContextCurrent(nullptr);
  glfwDestroyWindow(window_);
  window_ = nullptr;
}

void DesktopWindow::setPointerAway(bool away) {
  gPointerAway = away;
}

void DesktopWindow::beginFrame(bool ignoreInput) {
  glfwMakeContextCurrent(window_);
  ImGui::SetCurrentContext(context_);
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGuiIO& io = ImGui::GetIO();
  input_.apply(io);
  if (gPointerAway || ignoreInput) {
    // After the back end has read the pointer, before ImGui takes it in.
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    for (bool& down : io.MouseDown) down = false;
    io.MouseWheel = io.MouseWheelH = 0.0f;
  }
  // Only ignoreInput also clears keys, modifiers and typed characters; pointer-away alone leaves
  // the keyboard working.
  if (ignoreInput) {
    for (bool& down : io.KeysDown) down = false;
    io.KeyCtrl = io.KeyShift = io.KeyAlt = io.KeySuper = false;
    io.InputQueueCharacters.resize(0);
  }
  ImGui::NewFrame();
}

bool DesktopWindow::endFrame(const float clear[4], const char* snapshotPath, std::string& error) {
  ImGui::Render();
  int width = 0, height = 0;
  // Pixels, not screen units, so on a scaled display this exceeds contentSize.
  framebufferSize(width, height);
  bool ok = true;
  if (snapshotPath != nullptr) {
    // A failed snapshot still lets the frame be drawn and presented; only the return value reports
    // it.
    ok = renderSnapshot(width, height, clear, snapshotPath, error);
  }
  // Rebinds the default framebuffer, so the on-screen draw goes to the window whatever the
  // snapshot step left bound.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(0, 0, width, height);
  glClearColor(clear[0], clear[1], clear[2], clear[3]);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window_);
  return ok;
}

void DesktopWindow::enterFullScreen() {
  GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  const GLFWvidmode* mode = monitor != nullptr ? glfwGetVideoMode(monitor) : nullptr;
  if (window_ == nullptr || mode == nullptr) return;
  glfwSetWindowMonitor(window_, monitor, 0, 0, mode->width, mode->height, mode->refreshRate);
}

void DesktopWindow::show() {
  if (window_ == nullptr) return;
  glfwShowWindow(window_);
  glfwFocusWindow(window_);
}

void DesktopWindow::hide() {
  if (window_ != nullptr) glfwHideWindow(window_);
}

void DesktopWindow::cancelClose() {
  if (window_ != nullptr) glfwSetWindowShouldClose(window_, GLFW_FALSE);
}

void DesktopWindow::minimise() {
  if (window_ != nullptr) glfwIconifyWindow(window_);
}

void DesktopWindow::requestClose() {
  if (window_ != nullptr) glfwSetWindowShouldClose(window_, GLFW_TRUE);
}

bool DesktopWindow::closeRequested() const {
  // A window that is not open counts as asked to close, so a frame loop over it ends.
  return window_ == nullptr || glfwWindowShouldClose(window_) == GLFW_TRUE;
}

bool DesktopWindow::inputWaiting() const {
  // A hidden window reports no waiting input, so queued events cannot make the loop draw frames
  // nobody sees.
  return input_.backlog() && !hidden();
}

bool DesktopWindow::focused() const {
  return window_ != nullptr && glfwGetWindowAttrib(window_, GLFW_FOCUSED) == GLFW_TRUE;
}

bool DesktopWindow::hidden() const {
  return window_ == nullptr || glfwGetWindowAttrib(window_, GLFW_ICONIFIED) == GLFW_TRUE ||
         glfwGetWindowAttrib(window_, GLFW_VISIBLE) == GLFW_FALSE;
}

float DesktopWindow::contentScale() const {
  float x = 1.0f, y = 1.0f;
  if (window_ != nullptr) glfwGetWindowContentScale(window_, &x, &y);
  // A scale outside 1 to 8 falls back to 1: 0.5 gives 1, while 2 stays 2.
  return x >= 1.0f && x <= 8.0f ? x : 1.0f;
}

void DesktopWindow::framebufferSize(int& width, int& height) const {
  width = height = 0;
  if (window_ != nullptr) glfwGetFramebufferSize(window_, &width, &height);
}

void DesktopWindow::contentSize(int& width, int& height) const {
  width = height = 0;
  if (window_ != nullptr) glfwGetWindowSize(window_, &width, &height);
}

} // namespace platform::desktop
