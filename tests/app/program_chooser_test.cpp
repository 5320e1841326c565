// The built program under a virtual X server with a chooser open: it answers requests while the
// chooser is open, takes no clicks meanwhile (and does again once it closed), and a quit signal
// closes the chooser and ends the program the usual way.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "tests/support/free_port.h"

#include "program_run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velto::test::ProgramRun;

// "Ordner wählen …" on the Player tab, on the screen: the 1460 x 800 window stands centred on
// the 1920 x 1080 screen, the button at (650, 340) in it.
constexpr int kFolderButtonX = 230 + 650;
constexpr int kFolderButtonY = 140 + 340;
// "Stille kürzen" on the same tab, on at the start.
constexpr int kTrimButtonX = 230 + 975;
constexpr int kTrimButtonY = 140 + 240;

// Waits up to `timeout` for `ready`.
template <class F>
bool waitFor(F ready, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

pid_t pidIn(const fs::path& file) {
  return pid_t(std::atol(velto::test::programFileText(file).c_str()));
}

// A click on the program's display (whose variables the run's script wrote), as a user's.
void clickOn(const fs::path& display, int x, int y) {
  std::string variables = velto::test::programFileText(display);
  variables.erase(variables.find_last_not_of('\n') + 1);
  const std::string command = "env " + variables + " xdotool mousemove " + std::to_string(x) + " " +
                              std::to_string(y) + " sleep 0.2 click 1 >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

std::string trimValue(int port) {
  const std::string reply = velto::test::httpGet(port, "/player/trim");
  return reply.substr(reply.find("\r\n\r\n") + 4);
}

TEST(ProgramChooser, AnOpenChooserLeavesRequestsAnsweredAndAQuitSignalEndsBoth) {
  ASSERT_EQ(::access("/usr/bin/xvfb-run", X_OK), 0) << "xvfb-run is part of the set-up";
  ASSERT_EQ(::access("/usr/bin/xdotool", X_OK), 0) << "xdotool is part of the set-up";
  struct Case {
    const char* name;
    int signal;
    bool closedFirst; // the chooser ends (killed) before the signal comes
  };
  const Case cases[] = {{"SIGTERM", SIGTERM, false},
                        {"SIGINT", SIGINT, false},
                        {"SIGHUP", SIGHUP, false},
                        {"SIGTERM after the chooser ended", SIGTERM, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run("chooser");
    const int port = velto::test::freePort();
    ASSERT_GT(port, 0);
    fs::create_directories(run.folder());
    std::ofstream(run.config())
        << "# velto-config 2\nsettings/api/port=" << port
        << "\nsettings/api/enabled=on\nsettings/intro=off\nsettings/fullscreen=off\n";
    // The chooser stays open far longer than the test may take.
    const fs::path chooserPid = run.base / "bin/zenity.pid";
    const fs::path zenity = run.base / "bin/zenity";
    std::ofstream(zenity) << "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 600\n";
    fs::permissions(zenity, fs::perms::owner_all);
    // Clicks the button until the chooser is there, as a user would on a slow start.
    const fs::path script = run.base / "bin/click-and-run";
    const fs::path display = run.base / "display";
    std::ofstream(script) << "#!/bin/sh\necho DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY > '"
                          << display.string() << "'\n'" VELTO_PROGRAM "' & pid=$!\n"
                          << "for i in $(seq 600); do\n"
                          << "  kill -0 $pid 2>/dev/null || break\n"
                          << "  [ -e '" << chooserPid.string() << "' ] && break\n"
                          << "  if xdotool search --name '^Velto$' >/dev/null 2>&1; then\n"
                          << "    xdotool mousemove " << kFolderButtonX << " " << kFolderButtonY
                          << " sleep 0.2 click 1\n"
                          << "  fi\n  sleep 0.3\ndone\nwait $pid\n";
    fs::permissions(script, fs::perms::owner_all);
    ASSERT_TRUE(run.start({"VELTO_TAB=player"}, script.string()));

    ASSERT_TRUE(waitFor([&] { return pidIn(chooserPid) > 0; }, 180s)) << run.output();
    const pid_t chooser = pidIn(chooserPid);
    const pid_t program = velto::test::programUnder(run.pid);
    ASSERT_GT(program, 0);
    // Requests are answered while it is open; a frozen program answers 503 after 2 s.
    for (int i = 0; i < 5; ++i)
      EXPECT_NE(velto::test::httpGet(port, "/settings/api/port").find(" 200 "), std::string::npos);
    // The window takes no clicks while the chooser is open.
    ASSERT_EQ(trimValue(port), "true");
    clickOn(display, kTrimButtonX, kTrimButtonY);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(trimValue(port), "true");
    EXPECT_EQ(::kill(chooser, 0), 0) << "the chooser is still open";
    if (c.closedFirst) {
      // Once it is gone the window takes clicks again.
      ASSERT_EQ(::kill(chooser, SIGKILL), 0);
      EXPECT_TRUE(waitFor(
          [&] {
            clickOn(display, kTrimButtonX, kTrimButtonY);
            return trimValue(port) == "false";
          },
          30s));
    }

    ASSERT_EQ(::kill(program, c.signal), 0);
    // Well before the chooser would have closed by itself.
    EXPECT_EQ(run.wait(60s), 0) << run.output();
    EXPECT_NE(::kill(chooser, 0), 0) << "the chooser was closed";
    if (::kill(chooser, 0) == 0) ::kill(chooser, SIGKILL);
    const std::string saved = velto::test::programFileText(run.config());
    EXPECT_NE(saved.find("# velto-config 2\n# "), std::string::npos) << "saved on the way out";
    EXPECT_EQ(run.output(), "") << "nothing on the terminal";
  }
}

} // namespace
