// The built program under a virtual X server, worked with real key taps: xdotool presses and
// releases a key with no pause between, shorter than a frame, and the level popup of the first
// card's fader still takes the typed level and Return, read back through the program's API.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/free_port.h"

#include "program_run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ProgramInput, KeysTappedShorterThanAFrameReachTheLevelPopup) {
  ASSERT_EQ(::access("/usr/bin/xvfb-run", X_OK), 0) << "xvfb-run is part of the set-up";
  ASSERT_EQ(::access("/usr/bin/xdotool", X_OK), 0) << "xdotool is part of the set-up";
  ASSERT_EQ(::access("/usr/bin/curl", X_OK), 0) << "curl is part of the set-up";
  struct Case {
    const char* name;
    const char* level; // typed into the popup
    const char* enter; // xdotool's steps for the key that confirms it
  } cases[] = {
      {"Return tapped", "-12", "key Return"},
      {"keypad Enter tapped", "-6", "key KP_Enter"},
      {"Return held 150 ms", "-9", "keydown Return sleep 0.15 keyup Return"},
  };
  const int port = velto::test::freePort();
  ASSERT_GT(port, 0);
  velto::test::ProgramRun run("input");
  std::ofstream(run.config()) << "# velto-config 2\nsettings/api/port=" << port
                              << "\nsettings/api/enabled=on\nsettings/intro=off\n"
                              << "settings/fullscreen=off\n";
  const std::string results = (run.base / "results").string();
  const std::string gain = "http://127.0.0.1:" + std::to_string(port) + "/hardware/inputs/1/gain";
  // The 1460 x 800 window stands centred on the 1920 x 1080 screen; the Board's first card
  // has its fader handle at 0 dB at (247, 216) in the window. The pauses between the steps
  // leave a loaded machine time to draw; the taps themselves have none.
  std::ostringstream script;
  script << "#!/bin/sh\n'" VELTO_PROGRAM "' & pid=$!\n"
         << "for i in $(seq 3000); do\n"
         << "  kill -0 $pid 2>/dev/null || exit 1\n"
         << "  curl -s " << gain << " >/dev/null && break\n"
         << "  sleep 0.01\ndone\n"
         << "sleep 1\n";
  for (const Case& c : cases) {
    script << "curl -s -X POST -d 0 " << gain << " >/dev/null\n"
           << "xdotool mousemove 477 356 sleep 0.3 click 3 sleep 1 key ctrl+a sleep 0.3\n"
           << "xdotool type --delay 80 -- '" << c.level << "'\nsleep 0.3\n"
           << "xdotool " << c.enter << "\n"
           << "for i in $(seq 50); do\n"
           << "  got=$(curl -s " << gain << ")\n"
           << "  [ \"$got\" = '" << c.level << ".0' ] && break\n"
           << "  sleep 0.1\ndone\n"
           << "echo \"$got\" >> '" << results << "'\n"
           << "xdotool key Escape sleep 0.5\n";
  }
  script << "kill -TERM $pid\nwait $pid\n";
  const fs::path path = run.base / "bin/tap-keys";
  std::ofstream(path) << script.str();
  fs::permissions(path, fs::perms::owner_all);
  ASSERT_TRUE(run.start({}, path.string()));
  EXPECT_EQ(run.wait(180s), 0) << run.output() << "\nthe virtual X server said:\n"
                               << run.xvfbErrors();

  std::ifstream in(results);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << run.output();
    EXPECT_EQ(line, std::string(c.level) + ".0");
  }
}

} // namespace
