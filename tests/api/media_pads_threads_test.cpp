// The pad commands and their JSON through Api::handle on a live engine: reads, writes and every
// refusal compared as whole texts. The engine's player starts threads, hence the suite name.
#include "api_fixture.h"

#include "tests/platform/audiofile_fixtures.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace velto::test {
namespace {

// The JSON of a pad with the bank's default values, varying only what the case sets.
struct PadView {
  // Pad number as written bare into the JSON; the overview test sets it from 1 to 16.
  int index = 1;
  // Held as ready JSON text with its quotes, so the default is the empty string "" and a set name
  // must be quoted, e.g. "\"Snare\"".
  std::string name = "\"\"";
  // The JSON literal null until a case puts a quoted absolute path here.
  std::string file = "null";
  bool loaded = false;
  bool loading = false;
  std::string error = "null";
  // Each number is kept as the exact text the API prints: two decimals for seconds and fades, one
  // for gain, e.g. "1.50" and "-6.0".
  std::string seconds = "0.00";
  std::string mode = "once";
  std::string gain = "0.0";
  std::string fadeIn = "0.00";
  std::string fadeOut = "1.00";
  std::string crossfade = "0.50";
};

// Writes the keys in one fixed order, with playing fixed at false and progress at 0.00, so the
// text matches only a pad that is not sounding when it is read.
std::string padText(const PadView& v) {
  return "{\"index\":" + std::to_string(v.index) + ",\"name\":" + v.name + ",\"file\":" + v.file +
         ",\"loaded\":" + (v.loaded ? "true" : "false") +
         ",\"loading\":" + (v.loading ? "true" : "false") + ",\"error\":" + v.error +
         ",\"seconds\":" + v.seconds + ",\"playing\":false,\"progress\":0.00,\"mode\":\"" + v.mode +
         "\",\"gain\":" + v.gain + ",\"fadein\":" + v.fadeIn + ",\"fadeout\":" + v.fadeOut +
         ",\"crossfade\":" + v.crossfade + "}";
}

class MediaPadsThreads : public ApiFixture {
protected:
  void SetUp() override {
    ApiFixture::SetUp();
    // HOME must be set, as the string is built straight from getenv's result; the folder lies
    // under it and is made if absent.
    folder = std::string(std::getenv("HOME")) + "/pads";
    std::filesystem::create_directories(folder);
    // 1.5 s of stereo at 48000 Hz.
    ASSERT_TRUE(fixtures::writeWav(folder + "/kick.wav", 48000, 2,
                                   fixtures::tones({440.0, 660.0}, 0.5, 48000, 1.5)));
  }
  // An absolute path, since /pads/folder refuses relative ones.
  std::string folder;
};

// A pad that was never touched reads as the all-default view, and the overview nests that view
// once for each of the 16 pads.
TEST_F(MediaPadsThreads, FreshPadAndOverview) {
  HttpResponse r = call("GET", "/pads/1");
  EXPECT_EQ(r.status, 200);
  // An empty view stands for pad 1 with every default.
  EXPECT_EQ(r.body, padText({}));

  r = call("GET", "/pads");
  ASSERT_EQ(r.status, 200);
  std::string pads;
  // Sixteen default pads that differ only in index, joined by commas with none before the first.
  for (int i = 1; i <= 16; ++i) {
    PadView v;
    v.index = i;
    if (i > 1) pads += ',';
    pads += padText(v);
  }
  const std::string home = std::getenv("HOME");
  // The mix object is taken from the /pads/mix/1 reply rather than written out, so only its
  // verbatim embedding in the overview is checked here.
  EXPECT_EQ(r.body, "{\"folder\":\"" + home + "/Music/Velto Pads\",\"mix\":" +
                        call("GET", "/pads/mix/1").body + ",\"pads\":[" + pads + "]}");
  // The overview accepts only GET; any other method gets 405 with the same refusal text.
  EXPECT_EQ(call("POST", "/pads").body, errorJson("nur GET"));
  EXPECT_EQ(call("POST", "/pads").status, 405);
}

TEST_F(MediaPadsThreads, LoadPlayAndClear) {
  // Playing needs a sample.
  HttpResponse r = call("POST", "/pads/1/play", "start");
  // Start on an empty pad is refused before any command reaches the bank.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorJson("Pad ohne Datei"));

  r = call("POST", "/pads/folder", folder);
  EXPECT_EQ(r.status, 200);
  // The folder reply echoes the path as a JSON string.
  EXPECT_EQ(r.body, "\"" + folder + "\"");
  // Files are listed by bare name relative to the folder.
  EXPECT_EQ(call("GET", "/pads/files").body, "[\"kick.wav\"]");

  // The name is resolved against the folder set above, and the reply is the whole pad view.
  r = call("POST", "/pads/1/file", "kick.wav");
  ASSERT_EQ(r.status, 200);
  PadView v;
  // The name is read back from the API, so the test does not fix how a name is made from the file.
  v.name = call("GET", "/pads/1/name").body;
  v.file = "\"" + folder + "/kick.wav\"";
  v.loaded = true;
  // The 1.5 s WAV shows as "1.50".
  v.seconds = "1.50";
  EXPECT_EQ(r.body, padText(v));
  EXPECT_EQ(call("GET", "/pads/1/file").body, v.file);

  r = call("POST", "/pads/1/play", "start");
  EXPECT_EQ(r.status, 200);
  // The start may still wait as a command or may already have been taken up, so either state
  // counts.
  EXPECT_TRUE(engine->pads.pads[0].command.load() == PadBank::kCommandStart ||
              engine->pads.pads[0].playing.load());
  // An unknown play value is refused with the list of allowed words.
  EXPECT_EQ(call("POST", "/pads/1/play", "bounce").body, errorJson("Wert: start | stop | toggle"));
  EXPECT_EQ(call("GET", "/pads/1/play").status, 405);
  EXPECT_EQ(call("GET", "/pads/1/play").body, errorJson("nur POST"));
  EXPECT_EQ(call("POST", "/pads/stop").body, "true");
  EXPECT_EQ(call("GET", "/pads/stop").body, errorJson("nur POST"));

  // A failed load keeps the sound and reports the reader's reason behind the name.
  r = call("POST", "/pads/1/file", "missing.wav");
  EXPECT_EQ(r.status, 400);
  // The foreground error puts the file name before the reader's reason.
  EXPECT_EQ(r.body, errorJson("missing.wav: Datei nicht lesbar"));
  // The earlier sample is still in place after the failed load.
  EXPECT_NE(engine->pads.pads[0].sample.load(), nullptr);

  r = call("DELETE", "/pads/1");
  EXPECT_EQ(r.status, 200);
  // DELETE drops the sample pointer, and the file reads back as null.
  EXPECT_EQ(engine->pads.pads[0].sample.load(), nullptr);
  EXPECT_EQ(call("GET", "/pads/1/file").body, "null");
  // The pad path accepts GET and DELETE, while its file sub-path accepts GET and POST.
  EXPECT_EQ(call("PUT", "/pads/1").body, errorJson("GET oder DELETE"));
  EXPECT_EQ(call("DELETE", "/pads/1/file").body, errorJson("nur GET oder POST"));
}

// Cases run in order on pad 1, and each successful write stays for the later reads.
TEST_F(MediaPadsThreads, ValuesAndRefusals) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    // An empty reply means only the status is checked.
    std::string reply;
  };
  const std::string dB = errorJson("Wert in dB, z. B. -6 oder reset");
  // Bounds are inclusive: fadein 60 passes but 60.5 does not, and nan and inf fail every seconds
  // field. "snare" finds the pad named "Snare", and a number too large for any integer gets the
  // same 404 as 17.
  const Case cases[] = {
      {"POST", "/pads/1/mode", "loop", 200, ""},
      {"GET", "/pads/1/mode", "", 200, "\"loop\""},
      {"POST", "/pads/1/mode", "twice", 400, errorJson("Wert: once | loop")},
      {"DELETE", "/pads/1/mode", "", 400, errorJson("Wert: once | loop")},
      {"POST", "/pads/1/gain", "-6", 200, ""},
      {"GET", "/pads/1/gain", "", 200, "-6.0"},
      {"POST", "/pads/1/gain", "loud", 400, dB},
      {"POST", "/pads/1/gain", "nan", 400, dB},
      {"POST", "/pads/1/gain", "inf", 400, dB},
      {"POST", "/pads/1/name", "Snare", 200, ""},
      {"GET", "/pads/snare/name", "", 200, "\"Snare\""},
      {"POST", "/pads/1/name", "  ", 400, errorJson("Name fehlt")},
      {"POST", "/pads/1/fadein", "60", 200, ""},
      {"GET", "/pads/1/fadein", "", 200, "60.00"},
      {"POST", "/pads/1/fadein", "60.5", 400, errorJson("Sekunden 0–60")},
      {"POST", "/pads/1/fadeout", "nan", 400, errorJson("Sekunden 0–60")},
      {"POST", "/pads/1/fadeout", "-1", 400, errorJson("Sekunden 0–60")},
      {"POST", "/pads/1/crossfade", "12", 400, errorJson("Sekunden 0–10")},
      {"POST", "/pads/1/crossfade", "inf", 400, errorJson("Sekunden 0–10")},
      {"POST", "/pads/1/crossfade", "2.5", 200, ""},
      {"GET", "/pads/1/crossfade", "", 200, "2.50"},
      {"GET", "/pads/1/wobble", "", 404, errorJson("unbekanntes Element: wobble")},
      {"GET", "/pads/17", "", 404, errorJson("Pad 1–16 oder Name: 17")},
      {"GET", "/pads/0", "", 404, errorJson("Pad 1–16 oder Name: 0")},
      {"GET", "/pads/99999999999999999999999", "", 404,
       errorJson("Pad 1–16 oder Name: 99999999999999999999999")},
      {"GET", "/pads/Nobody", "", 404, errorJson("Pad 1–16 oder Name: Nobody")},
      {"POST", "/pads/folder", "relative/path", 400, errorJson("absoluter Pfad")},
      {"POST", "/pads/folder", "", 400, errorJson("absoluter Pfad")},
      {"DELETE", "/pads/folder", "", 400, errorJson("absoluter Pfad")},
      {"POST", "/pads/files", "", 405, errorJson("nur GET")},
  };
  for (const Case& c : cases) {
    // Tags any failure with the request that caused it.
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    const HttpResponse r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    }
  }
  // Every write above that succeeded left its trace in the pad's JSON.
  PadView v;
  // Only the writes that passed appear here; every fadeout write was refused, so fadeOut stays at
  // 1.00.
  v.name = "\"Snare\"";
  v.mode = "loop";
  v.gain = "-6.0";
  v.fadeIn = "60.00";
  v.crossfade = "2.50";
  // Both the upper-case prefix and the name reach pad 1.
  EXPECT_EQ(call("GET", "/PADS/Snare").body, padText(v));
}

// The peak of one block of the bank after the pad was started by command.
float startedPeak(Api& api, PadBank& bank, const std::string& gain) {
  // Gain is set through the API before the start, so the rendered block already carries it.
  EXPECT_EQ(api.handle("POST", "/pads/1/gain", gain).status, 200);
  EXPECT_EQ(api.handle("POST", "/pads/1/play", "start").status, 200);
  // 1024 interleaved stereo frames make 2048 floats.
  std::vector<float> block(2 * 1024, 0.0f);
  bank.render(block.data(), 1024);
  float peak = 0.0f;
  // The peak is the largest magnitude over both channels.
  for (float x : block) peak = std::max(peak, std::fabs(x));
  EXPECT_EQ(api.handle("POST", "/pads/1/play", "stop").status, 200);
  // 200 blocks of 1024 frames make 204800 frames, so the stopped pad is quiet before the next call
  // starts it again.
  for (int i = 0; i < 200; ++i) {
    std::fill(block.begin(), block.end(), 0.0f);
    bank.render(block.data(), 1024); // the stop's fade runs out
  }
  return peak;
}

TEST_F(MediaPadsThreads, GainWrittenByCommandIsHeard) {
  ASSERT_EQ(call("POST", "/pads/folder", folder).status, 200);
  ASSERT_EQ(call("POST", "/pads/1/file", "kick.wav").status, 200);
  // The engine's audio cycle does not run under the manual clock; the test renders the bank.
  const float full = startedPeak(*api, engine->pads, "0");
  const float lowered = startedPeak(*api, engine->pads, "-6");
  // A clear signal is needed before the ratio says anything.
  ASSERT_GT(full, 0.4f);
  // -6 dB should give 10^(-6/20), about 0.501 of the full peak, within 0.01.
  EXPECT_NEAR(lowered / full, std::pow(10.0f, -6.0f / 20.0f), 0.01f);
}

TEST_F(MediaPadsThreads, ReplayLoadsInTheBackground) {
  ASSERT_EQ(call("POST", "/pads/folder", folder).status, 200);
  // The flag is set only around this one post, so this load runs in the background.
  api->loading = true;
  HttpResponse r = call("POST", "/pads/2/file", "kick.wav");
  api->loading = false;
  ASSERT_EQ(r.status, 200);
  PadView v;
  v.index = 2;
  v.loading = true;
  // The reply comes before the load ends: loading is true, while file, name and seconds are still
  // at their defaults.
  EXPECT_EQ(r.body, padText(v));
  // Waits until the background load has set the sample pointer.
  ASSERT_TRUE(settleUntil([this] { return engine->pads.pads[1].sample.load() != nullptr; }));
  v.loading = false;
  v.loaded = true;
  v.name = call("GET", "/pads/2/name").body;
  v.file = "\"" + folder + "/kick.wav\"";
  v.seconds = "1.50";
  EXPECT_EQ(call("GET", "/pads/2").body, padText(v));

  // A replayed file that cannot be read ends as the pad's error, not as a failed line, and the
  // pad keeps it as its file until it can be read again.
  api->loading = true;
  // The background load accepts a missing file with 200.
  EXPECT_EQ(call("POST", "/pads/3/file", "gone.wav").status, 200);
  api->loading = false;
  // Waits until the load's failure is stored on pad 3.
  EXPECT_TRUE(settleUntil([this] { return !engine->pads.pads[2].error.empty(); }));
  v = PadView{};
  v.index = 3;
  v.name = call("GET", "/pads/3/name").body;
  v.file = "\"" + folder + "/gone.wav\"";
  // Unlike the foreground refusal, the stored error has no file name before it, and loaded and
  // seconds stay at their defaults.
  v.error = "\"Datei nicht lesbar\"";
  EXPECT_EQ(call("GET", "/pads/3").body, padText(v));
}

} // namespace
} // namespace velto::test
