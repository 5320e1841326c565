// Commands on the sixteen sample pads: the overview, the folder and its files, stopping all, and
// each pad's file, playback, mode, gain, name and fade times.
#include "api/api_detail.h"

#include "core/levels.h"
#include "media/audio_file.h"

namespace velto::detail {

namespace {

// Refusal for a play value that is none of the accepted words; playCommand also takes on and off
// as start and stop.
constexpr const char* kMessageP = "Wert: start | stop | toggle";
constexpr const char* kMessageO = "Wert: once | loop";
constexpr const char* kMessageDb = "Wert in dB, z. B. -6 oder reset";
// Upper bound in seconds for fadein and fadeout; secondsCommand also prints it as the end of the
// range in its refusal, so 60 gives 0–60.
constexpr float kFadeLimit = 60.0f;
// The loop crossfade has its own, shorter bound: 10 s gives the range 0–10 in the refusal.
constexpr float kLoopCrossfadeLimit = 10.0f;
// A request opens and decodes on the main thread for no longer than this (processor time); a
// longer file finishes in the background while the pad shows that it is loading.
constexpr double kRequestDecodeSeconds = 0.06;

// Only a write counts; remove and other methods fall to each command's refusal.
bool isWrite(Method m) {
  return m == Method::write;
}

// A name starting with a slash is taken as an absolute path and kept; any other goes below the
// folder, so folder /s and name kick.wav give /s/kick.wav.
std::string joined(const std::string& folder, const std::string& name) {
  return name.rfind('/', 0) == 0 ? name : folder + "/" + name;
}

// Pad reads and changes answer with the whole pad as padJson renders it, so the caller sees the
// state the command left.
HttpResponse padOk(Engine& engine, int index) {
  return ok(padJson(engine, index));
}

// The folder, the pads' mix strip (member 0 of padsMix) and all kPads pads in order, as one
// object.
HttpResponse overview(Engine& engine) {
  std::string out = "{\"folder\":" + q(engine.settings.padsFolder) +
                    ",\"mix\":" + objectJson(engine, Ref{padsMix, 0}) + ",\"pads\":[";
  for (int i = 0; i < PadBank::kPads; ++i) {
    if (i > 0) out += ",";
    out += padJson(engine, i);
  }
  return ok(out + "]}");
}

// GET gives the path or null; POST none clears the pad; any other body is a file, opened in one of
// three ways below.
HttpResponse fileCommand(Api& api, int index, const Request& request) {
  Engine& engine = api.engine;
  PadBank::Pad& pad = engine.pads.pads[static_cast<size_t>(index)];
  if (request.method == Method::read) return ok(pad.file.empty() ? "null" : q(pad.file));
  if (!isWrite(request.method)) return error(405, "nur GET oder POST");
  if (same(request.body, "none")) {
    engine.pads.clear(index);
    return padOk(engine, index);
  }
  const std::string path = joined(engine.settings.padsFolder, request.body);
  if (api.loading) {
    // The start-up does not wait for the file, and keeps it when it cannot be read now.
    engine.pads.restore(index, path);
    return padOk(engine, index);
  }
  // Only a command run by handleLater owes an answer: the file then opens in the background, and
  // the completion callback gives the answer, an error when the reason is not empty; the reply
  // returned here stays empty.
  if (Api::Answer answer = api.takeAnswer()) {
    auto owed =
        OwedAnswer::owe(api, std::move(answer), [&engine, index] { return padOk(engine, index); });
    engine.pads.loadAsync(
        index, path, false, [owed, &engine, index, body = request.body](const std::string& reason) {
          owed->give(reason.empty() ? padOk(engine, index) : error(400, body + ": " + reason));
        });
    return {};
  }
  std::string reason;
  // Waiting callers open in place with kRequestDecodeSeconds of decoding; a refusal names the body
  // as sent, not the joined path.
  if (!engine.pads.load(index, path, reason, kRequestDecodeSeconds)) {
    return error(400, request.body + ": " + reason);
  }
  return padOk(engine, index);
}

// Why a pad has no sound to start: still loading, a file that could not be read (the one the
// configuration names keeps its place), or none at all.
std::string silentReason(const PadBank::Pad& pad) {
  // Loading is checked first, so a pad whose file is still being read is not reported as missing.
  if (pad.loading) return "Pad lädt noch";
  // errorFile, when set, names the file that failed; otherwise the pad's own file is named.
  const std::string& file = pad.errorFile.empty() ? pad.file : pad.errorFile;
  if (pad.error.empty() || file.empty()) return "Pad ohne Datei";
  // Only the part after the last slash is shown: /s/kick.wav with error E gives kick.wav: E.
  const size_t slash = file.rfind('/');
  return (slash == std::string::npos ? file : file.substr(slash + 1)) + ": " + pad.error;
}

// start/on and stop/off set the pad and toggle flips it; a stop needs no sound, a start or toggle
// needs a decoded sample.
HttpResponse playCommand(Api& api, int index, const Request& request) {
  Engine& engine = api.engine;
  if (!isWrite(request.method)) return error(405, "nur POST");
  const std::string& v = request.body;
  const bool start = same(v, "start") || same(v, "on");
  const bool stop = same(v, "stop") || same(v, "off");
  const bool flip = same(v, "toggle");
  if (!start && !stop && !flip) return error(400, kMessageP);
  PadBank::Pad& pad = engine.pads.pads[static_cast<size_t>(index)];
  if (!stop && pad.sample.load() == nullptr) return error(400, silentReason(pad));
  if (flip) {
    engine.pads.toggle(index);
  } else {
    engine.pads.play(index, start);
  }
  // The audio thread takes a start on its next cycle; the reply says what it made of it.
  if (pad.command.load() != PadBank::kCommandStart || !clockRuns(engine)) {
    return padOk(engine, index);
  }
  // Otherwise answerWhenSettled polls settledWhen over the pending start and the playing flag, and
  // answers with padOk built when that holds or when Api::kLateAnswer passes, whichever comes
  // first.
  return answerWhenSettled(
      api,
      settledWhen([&pad] { return pad.command.load() == PadBank::kCommandStart; },
                  [&pad] { return pad.playing.load(); }),
      [&engine, index] { return padOk(engine, index); });
}

// Shared by the three fade times; a wrong method gets the range message and 400, not 405.
HttpResponse secondsCommand(Engine& engine, int index, std::atomic<float>& value, float limit,
                            const Request& request) {
  if (request.method == Method::read) return ok(secs(value.load()));
  float seconds = 0.0f;
  if (!isWrite(request.method) || !parseSeconds(request.body, limit, seconds)) {
    return error(400, "Sekunden 0–" + std::to_string(static_cast<int>(limit)));
  }
  value.exchange(seconds);
  return padOk(engine, index);
}

// words[0] is the pads word, words[1] the pad and words[2] the element chosen here; padsCommand
// sends no more than three words.
HttpResponse elementOfPad(Api& api, int index, const Request& request) {
  Engine& engine = api.engine;
  PadBank::Pad& pad = engine.pads.pads[static_cast<size_t>(index)];
  const std::string& word = request.words[2];
  const Method m = request.method;
  if (same(word, "file")) return fileCommand(api, index, request);
  if (same(word, "play")) return playCommand(api, index, request);
  if (same(word, "mode")) {
    // A true loop flag reads as loop; any body other than once or loop is refused.
    if (m == Method::read) return ok(pad.loop.load() ? "\"loop\"" : "\"once\"");
    const bool once = same(request.body, "once");
    if (!isWrite(m) || (!once && !same(request.body, "loop"))) return error(400, kMessageO);
    pad.loop.exchange(!once);
    return padOk(engine, index);
  }
  if (same(word, "gain")) {
    // The gain is stored as a linear factor; reads convert it back to dB.
    if (m == Method::read) return ok(num(gainToDb(pad.gain.load())));
    float db = 0.0f;
    if (!isWrite(m) || !parseDb(request.body, db)) return error(400, kMessageDb);
    pad.gain.store(dbToGain(db));
    return padOk(engine, index);
  }
  if (same(word, "name")) {
    if (m == Method::read) return ok(q(pad.name));
    // An empty name is refused; resolvePad skips unnamed pads anyway.
    if (!isWrite(m) || request.body.empty()) return error(400, "Name fehlt");
    pad.name = request.body;
    return padOk(engine, index);
  }
  if (same(word, "fadein")) return secondsCommand(engine, index, pad.fadeIn, kFadeLimit, request);
  if (same(word, "fadeout")) {
    return secondsCommand(engine, index, pad.fadeOut, kFadeLimit, request);
  }
  if (same(word, "crossfade")) {
    return secondsCommand(engine, index, pad.crossfade, kLoopCrossfadeLimit, request);
  }
  return error(404, "unbekanntes Element: " + word);
}

} // namespace

// A text that is a whole integer is always a 1-based number, never a name: 0 or 17 with 16 pads
// fail even when a pad carries that name.
bool resolvePad(Engine& engine, const std::string& text, int& index) {
  int64_t number = 0;
  if (wholeInteger(text, number)) {
    if (number < 1 || number > PadBank::kPads) return false;
    index = static_cast<int>(number - 1);
    return true;
  }
  for (int i = 0; i < PadBank::kPads; ++i) {
    const std::string& name = engine.pads.pads[static_cast<size_t>(i)].name;
    // The first named pad that sameText matches wins; unnamed pads are skipped.
    if (!name.empty() && sameText(name, text)) {
      index = i;
      return true;
    }
  }
  return false;
}

// main thread
HttpResponse padsCommand(Api& api, const Request& request) {
  Engine& engine = api.engine;
  const std::vector<std::string>& words = request.words;
  const Method m = request.method;
  const size_t n = words.size();
  // The bare pads path answers only GET.
  if (n == 1) return m == Method::read ? overview(engine) : error(405, "nur GET");
  const std::string& word = words[1];
  // The fixed words are looked at only with two words; with three, a pad named folder, files or
  // stop is reached by its name.
  if (n == 2 && same(word, "folder")) {
    if (m == Method::read) return ok(q(engine.settings.padsFolder));
    // Only a path starting with a slash is accepted; relative pad file names are later joined to
    // it.
    if (!isWrite(m) || request.body.rfind('/', 0) != 0) return error(400, "absoluter Pfad");
    engine.settings.padsFolder = request.body;
    return ok(q(engine.settings.padsFolder));
  }
  if (n == 2 && same(word, "files")) {
    if (m != Method::read) return error(405, "nur GET");
    return folderListing(api, engine.settings.padsFolder);
  }
  // Stops every pad and answers true.
  if (n == 2 && same(word, "stop")) {
    if (!isWrite(m)) return error(405, "nur POST");
    engine.pads.stopAll();
    return ok("true");
  }
  int index = 0;
  if (!resolvePad(engine, word, index)) {
    return error(404, "Pad 1–" + std::to_string(PadBank::kPads) + " oder Name: " + word);
  }
  // A bare pad: GET reads it, DELETE clears its file.
  if (n == 2) {
    if (m == Method::read) return padOk(engine, index);
    if (m != Method::remove) return error(405, "GET oder DELETE");
    engine.pads.clear(index);
    return padOk(engine, index);
  }
  if (n > 3) return error(404, "unbekannter Pfad");
  return elementOfPad(api, index, request);
}

} // namespace velto::detail
