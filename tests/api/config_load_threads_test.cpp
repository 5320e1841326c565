// Loading the configuration file: the older layout's conversion line by line, the skip and
// version rules, both repairs, broken lines among good ones, and a start without a file.
#include "config_fixture.h"
#include "http_test_client.h"

#include "api/config.h"

#include <cstdio>
#include <filesystem>

namespace velto::test {
namespace {

using detail::ConfigPair;
using detail::migrate;

// Each path goes through migrate with the body "on", and the result must equal `replayed`; an
// empty list means the line is dropped. Among the cases, output 4 becomes virtual/1 and outputs
// above 4 vanish, while "02" and "%203x" are still expected to give outputs 2 and 3. Paths that
// are already current or unknown are either kept exactly as read or dropped. Capitalised words are
// dropped.
TEST(ConfigMigrate, OlderLinesConvertOrDrop) {
  struct Case {
    std::string path;
    std::vector<ConfigPair> replayed; // body "on" throughout
  };
  const std::vector<Case> cases = {
      {"software/apps", {{"software/apps", "on"}}},
      {"/software//apps/", {{"/software//apps/", "on"}}}, // the path as read
      {"settings/audio/buffer", {{"settings/audio/buffer", "on"}}},
      {"settings/board", {{"settings/board", "on"}}},
      {"settings/a/b/c", {}},
      {"hardware/inputs/2/outputs/4", {{"hardware/inputs/2/to/virtual/1", "on"}}},
      {"hardware/inputs/2/outputs/5", {}},
      {"hardware/inputs/2/outputs/02", {{"hardware/inputs/2/to/outputs/2", "on"}}},
      {"hardware/inputs/1/outputs/%203x", {{"hardware/inputs/1/to/outputs/3", "on"}}},
      {"hardware/inputs/1/outputs/x", {}},
      {"hardware/inputs/1/gain", {{"hardware/inputs/1/gain", "on"}}},
      {"hardware/inputs/1/effects/eq/low-gain", {{"hardware/inputs/1/effects/eq/low-gain", "on"}}},
      {"hardware/inputs/1", {}},
      {"hardware/virtual/3/outputs/1", {{"software/virtual/3/to/outputs/1", "on"}}},
      {"hardware/virtual/3/outputs/4", {{"software/virtual/3/to/virtual/1", "on"}}},
      {"hardware/virtual/3/gain", {}},
      {"hardware/outputs/2/name", {{"hardware/outputs/2/name", "on"}}},
      {"hardware/outputs/4/name", {}},
      {"hardware/outputs/4/mute", {{"hardware/virtual/1/mute", "on"}}},
      {"hardware/outputs/4/gain", {{"hardware/virtual/1/gain", "on"}}},
      {"hardware/outputs/5/gain", {}},
      {"software/apps/2/inputs/3", {{"software/apps/2/to/virtual/3", "on"}}},
      {"software/apps/2/inputs/4", {}},
      {"software/apps/2/gain", {{"software/apps/2/gain", "on"}}},
      {"software/virtual/1/name", {{"software/virtual/1/name", "on"}}},
      {"software/virtual/1/to/outputs/1", {}},
      {"Hardware/inputs/1/gain", {}}, // words compare exactly here
      {"pads/1/file", {}},
      {"player/crossfade", {}},
      {"", {}},
  };
  // The path is streamed so that a failing case names itself.
  for (const Case& c : cases) EXPECT_EQ(migrate(c.path, "on"), c.replayed) << c.path;
}

// An empty subclass gives these tests their own suite name over ConfigFixture.
class ConfigLoadThreads : public ConfigFixture {};

TEST_F(ConfigLoadThreads, ReplayRulesAndRepairs) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::pair<std::string, std::string>> reads; // GET path, expected body
  };
  // Bodies read back as JSON: strings quoted, switches true or false, gains with one decimal. A
  // marker line ending in CR does not count, so the older mapping still applies. The marker only
  // changes lines after it, so outputs/4/gain is not mapped and virtual/1 keeps gain 0.0. Lines
  // without a key and commented-out lines are skipped, and the body keeps every "=" after the
  // first. The Default cases compare a file without any route line to virtual/4 against one with
  // such a line.
  const std::vector<Case> cases = {
      {"a marker with CR is no marker",
       "# velto-config 2\r\nhardware/outputs/4/mute=on\r\nsettings/previousoutput=abc\r\n",
       {{"hardware/virtual/1/mute", "true"}, {"settings/previousoutput", "\"abc\""}}},
      {"the marker applies from its line on",
       "hardware/outputs/4/mute=on\n# velto-config 2\nhardware/outputs/4/gain=-6\n"
       "hardware/outputs/1/mute=on\n",
       {{"hardware/virtual/1/mute", "true"},
        {"hardware/virtual/1/gain", "0.0"},
        {"hardware/outputs/1/mute", "true"}}},
      {"skipped lines and a body with =",
       "# velto-config 2\n=x\nsettings/board\nsettings/previousoutput=a=b\n#settings/intro=off\n\n"
       "settings/fullscreen=off\n",
       {{"settings/previousoutput", "\"a=b\""},
        {"settings/board", "\"i1,v1,v4,o1,o2,m1\""},
        {"settings/intro", "true"},
        {"settings/fullscreen", "false"}}},
      {"no route to Default in the file: applications lose it unless it is their only route",
       "# velto-config 2\nsoftware/apps=org.example.one\nsoftware/apps=org.example.two\n"
       "software/apps/2/to/virtual/2=on\n",
       {{"software/apps/1/to/virtual/4", "true"},
        {"software/apps/2/to/virtual/4", "false"},
        {"software/apps/2/to/virtual/2", "true"}}},
      {"a route line to Default, even off, keeps the routes as loaded",
       "# velto-config 2\nsoftware/apps=org.example.one\nsoftware/apps=org.example.two\n"
       "software/apps/2/to/virtual/2=on\nsoftware/apps/1/to/virtual/4=off\n",
       {{"software/apps/1/to/virtual/4", "false"}, {"software/apps/2/to/virtual/4", "true"}}},
      {"older application inputs",
       "software/apps=org.example.one\nsoftware/apps/1/inputs/3=on\nsoftware/apps/1/inputs/4=on\n",
       {{"software/apps/1/to/virtual/3", "true"}, {"software/apps/1/to/virtual/4", "false"}}},
      {"older output routes",
       "hardware/inputs/2/outputs/4=on\nhardware/inputs/2/outputs/2=on\n"
       "hardware/virtual/3/outputs/1=on\nsettings/audio/buffer=256\nsettings/a/b/c=1\n",
       {{"hardware/inputs/2/to/virtual/1", "true"},
        {"hardware/inputs/2/to/outputs/2", "true"},
        {"software/virtual/3/to/outputs/1", "true"},
        {"settings/audio/buffer", "256"}}},
      {"former virtual output names",
       "# velto-config 2\nhardware/virtual/1/name=Velto Mic 1\nhardware/virtual/2/name=velto mic "
       "2\n"
       "hardware/virtual/3/name=Velto Mic 1\n",
       {{"hardware/virtual/1/name", "\"Velto Out 1\""},
        {"hardware/virtual/2/name", "\"velto mic 2\""},
        {"hardware/virtual/3/name", "\"Velto Mic 1\""}}},
  };
  for (const Case& c : cases) {
    // All cases share one test, so the trace tags each failure with the case's name.
    SCOPED_TRACE(c.name);
    // The file is replaced whole and a new engine loads it, so no case sees another's settings.
    restartWith(c.file);
    for (const auto& [path, body] : c.reads) EXPECT_EQ(get(path), body) << path;
    // restartWith waits for media through settleMedia, so the load must have ended by now.
    EXPECT_FALSE(api->loading);
    // Loading writes nothing.
    EXPECT_EQ(config(), c.file);
  }
}

// Bad lines of several kinds come before, between and after good ones, and every good line must
// still apply. The non-numeric gain leaves input 1 at 0.0, the buffer stored as 100 reads back as
// 128, and the mangled intro key is ignored, so the later intro=off wins.
TEST_F(ConfigLoadThreads, BrokenLinesLeaveEveryGoodLineLoaded) {
  std::string file = "# velto-config 2\n";
  file += "garbage without an equals sign\n";
  // The length is given because the literal holds non-text bytes.
  file += std::string("\x01\x02\xff=\xfe\x80\n", 7);
  // A key of 1 << 20 = 1,048,576 characters.
  file += std::string(1 << 20, 'a') + "=b\n";
  file += "hardware/inputs/1/name=Gut\n";
  file += "hardware/inputs/9/gain=-3\n";
  file += "hardware/inputs/1/gain=laut\n";
  file += "hardware/inputs/2/gain=-6\n";
  file += "nowhere/at/all=1\n";
  // Length 19 keeps the embedded NUL, at which the const char* constructor would stop.
  file += std::string("set\0tings/intro=on\n", 19);
  file += "settings/intro=off\n";
  file += "player/playlist=/nowhere/gone.wav\n";
  file += "settings/audio/buffer=100\n";
  file += "hardware/outputs/1/mute=on"; // the last line needs no line feed
  restartWith(file);
  EXPECT_EQ(get("hardware/inputs/1/name"), "\"Gut\"");
  EXPECT_EQ(get("hardware/inputs/1/gain"), "0.0");
  EXPECT_EQ(get("hardware/inputs/2/gain"), "-6.0");
  EXPECT_EQ(get("settings/intro"), "false");
  EXPECT_EQ(get("settings/audio/buffer"), "128");
  // A playlist file that is gone keeps its place (the drive may come back).
  EXPECT_NE(get("player/playlist").find("\"file\":\"/nowhere/gone.wav\""), std::string::npos);
  EXPECT_EQ(get("hardware/outputs/1/mute"), "true");

  // A playlist file that is gone is taken without a refusal only while loading.
  api->loading = true;
  EXPECT_EQ(call("POST", "player/playlist", "/nowhere/gone.wav").status, 200);
  api->loading = false;
  EXPECT_EQ(call("POST", "player/playlist", "/nowhere/gone.wav").status, 400);
}

// With the file removed, restart must leave the API off with no listening socket (-1), and must
// not create the file.
TEST_F(ConfigLoadThreads, WithoutFileTheApiStaysOff) {
  const std::string path = Api::configPath();
  std::remove(path.c_str());
  restart();
  EXPECT_EQ(get("settings/api/enabled"), "false");
  EXPECT_EQ(api->server.listenFd, -1);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A stored port that someone else holds at start-up is kept: the start reports it, and the
// server starts there once the port is free.
TEST_F(ConfigLoadThreads, StoredPortInUseIsKeptAndReported) {
  // A second server holds the port first, so the stored port is taken when the load tries to start
  // on it.
  const int taken = freePort();
  HttpServer holder;
  ASSERT_TRUE(holder.start(taken, [](const HttpRequest&) { return HttpResponse{}; }));
  restartWith(std::string(detail::kConfigMarker) +
              "\nsettings/api/enabled=on\nsettings/api/port=" + std::to_string(taken) + "\n");
  // The start's report arrives through posted work, so the queue is run before checking it.
  settle();
  EXPECT_EQ(api->apiError, "Port " + std::to_string(taken) + " belegt");
  EXPECT_EQ(api->server.listenFd, -1);
  // The refused port stays in the settings, and save writes it back unchanged.
  EXPECT_EQ(get("settings/api/port"), std::to_string(taken));
  api->save();
  EXPECT_NE(config().find("settings/api/port=" + std::to_string(taken) + "\n"), std::string::npos);

  holder.stop();
  // Once the holder has let go, applying the settings again binds the stored port and clears the
  // error.
  api->applySettings();
  EXPECT_EQ(api->apiError, "");
  EXPECT_EQ(api->server.port, taken);
  EXPECT_GE(api->server.listenFd, 0);
}

} // namespace
} // namespace velto::test
