// The configuration writer: the mixer's lasting state as lines of API commands, read from the
// engine directly, and the file's location. The file is replaced whole through a temporary file,
// so a failed or interrupted save leaves the previous file as it was.
#include "api/api_detail.h"
#include "api/config.h"
#include "api/file_text.h"

#include "core/levels.h"
#include "core/system_reason.h"
#include "effects/fx_chain.h"
#include "effects/fx_table.h"
#include "effects/input_fx.h"
#include "effects/noise_filter.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velto {

using namespace detail;

namespace {

// Written as the file's second line; the loader skips every line that starts with '#', so this
// line is never replayed.
constexpr const char* kHelpLine = "# Jede Zeile ist ein API-Befehl: POST <pfad> mit Body <wert>.";

std::string onOff(bool on) {
  return on ? "on" : "off";
}

// Gains are stored linear and written in decibels: gainToDb converts the value, and secs, the same
// formatter used for times, writes the number.
std::string db(float gain) {
  return secs(gainToDb(gain));
}

// Six significant digits, the default formatting of a float.
std::string number(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
  return text;
}

// Values are written raw; a line break inside one would start a command of its own.
std::string text(const std::string& value) {
  // The loader splits the text at '\n' with getline, so "a\nb" is written as "a b". An '=' inside
  // a value is harmless because the loader splits only at the first '='.
  std::string out = value;
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// Collects the whole file as "path=value" lines. A path must never contain '=', or the loader
// would split the line in the wrong place.
class Lines {
public:
  void add(const std::string& path, const std::string& value) {
    out += path;
    out += '=';
    out += value;
    out += '\n';
  }
  std::string out;
};

// Every parameter of one effect in table order, then its switch.
void effectLines(Lines& lines, const std::string& prefix, const InputFx& bank, const FxInfo& row) {
  // Toggle parameters are stored as floats and written with a 0.5 threshold, so 0.7 is written as
  // "on" and 0.3 as "off".
  for (int p = 0; p < row.paramCount; ++p) {
    const FxParam& param = row.params[p];
    const float value = bank.params[row.id][p].load();
    lines.add(prefix + param.key,
              param.kind == FxParam::Kind::toggle ? onOff(value >= 0.5f) : number(value));
  }
  lines.add(prefix + "enabled", onOff(bank.enabled[row.id].load()));
}

void routeLines(Lines& lines, const std::string& prefix, const Strip& strip, bool app) {
  // Every route is written, including the ones that are off. For applications this always yields a
  // ".../to/virtual/4" line, so the loader's application-route repair does not run on files
  // written here.
  const uint32_t mask = strip.routeMask.load();
  if (app) {
    for (int k = 0; k < 4; ++k) {
      lines.add(prefix + "to/virtual/" + std::to_string(k + 1), onOff((mask >> k) & 1u));
    }
    return;
  }
  // Bits 0 to 2 map to outputs 1 to 3, and bits 3 to 5 map to virtual 1 to 3. For example, k=4
  // gives "to/virtual/2".
  for (int k = 0; k < 6; ++k) {
    const std::string target = k < 3 ? "to/outputs/" : "to/virtual/";
    lines.add(prefix + target + std::to_string(k % 3 + 1), onOff((mask >> k) & 1u));
  }
}

void inputLines(Lines& lines, const std::string& prefix, Engine& engine, int i) {
  const HwInput& input = engine.hwInputs[static_cast<size_t>(i)];
  const InputAnalysis& analysis = engine.analysis[static_cast<size_t>(i)];
  const NoiseFilter& filter = *input.noiseFilter;
  if (analysis.hasProfile) {
    std::string values;
    for (const float value : analysis.profile) {
      if (!values.empty()) values += ',';
      // Each value is rounded to one decimal: 3.14159 becomes std::round(31.4159)/10, which is
      // 3.1.
      values += number(std::round(value * 10.0f) / 10.0f); // half away from zero
    }
    lines.add(prefix + "noise/profile", values);
  }
  lines.add(prefix + "noise/strength", num(filter.strength.load()));
  // The filter is written as off whenever there is no profile, even if its flag is set.
  lines.add(prefix + "noise/enabled", onOff(filter.enabled.load() && analysis.hasProfile));

  const FxChain& chain = *input.fxChain;
  std::string order;
  // The movable slots are joined by commas in their current order, so the loader can restore that
  // order.
  for (const FxChain::Slot& slot : chain.movable) {
    if (!order.empty()) order += ',';
    order += FxChain::name(slot);
  }
  lines.add(prefix + "effects/chain", order);
  for (const FxChain::Slot& slot : chain.movable) {
    const InputFx* bank = chain.banks[slot.bank].get();
    // Slots with bank 0 or with no bank get no lines here. Every table effect of input.fx is
    // written by the loop below.
    if (slot.bank == 0 || bank == nullptr) continue;
    effectLines(lines, prefix + "effects/" + FxChain::name(slot) + "/", *bank, kFx[slot.id]);
  }
  for (const FxInfo& row : kFx) {
    const std::string key = row.key;
    // Tool rows are written directly under the member prefix; every other row goes under
    // "effects/".
    effectLines(lines, prefix + (row.tool ? key : "effects/" + key) + "/", *input.fx, row);
  }
}

void outputLines(Lines& lines, const std::string& prefix, const Bus& bus) {
  lines.add(prefix + "speaker", onOff(bus.speaker.load()));
  // Buses without an effect bank get no limiter lines.
  if (bus.fx) effectLines(lines, prefix + "limiter/", *bus.fx, kFx[FxId::limiter]);
}

void memberLines(Lines& lines, Engine& engine, const GroupRow& row, int i) {
  const Ref ref{row.group, i};
  // Members are numbered from 1: i=0 gives "<top>/<sub>/1/".
  const std::string prefix =
      std::string(row.top) + "/" + row.sub + "/" + std::to_string(i + 1) + "/";
  lines.add(prefix + "name", text(nameOf(engine, ref)));
  lines.add(prefix + "gain", db(gainOf(engine, ref).load()));
  lines.add(prefix + "mute", onOff(muteOf(engine, ref).load()));
  const auto device = [](const DeviceLink& link) {
    // An empty uid is written as "none".
    return link.uid.empty() ? std::string("none") : text(link.uid);
  };
  switch (row.group) {
  case hwInputs:
    lines.add(prefix + "device", device(engine.hwInputs[static_cast<size_t>(i)].link));
    inputLines(lines, prefix, engine, i);
    break;
  case hwOutputs:
    lines.add(prefix + "device", device(engine.buses[static_cast<size_t>(i)].link));
    outputLines(lines, prefix, engine.buses[static_cast<size_t>(i)]);
    // Outputs and virtual outputs return before the route lines. Virtual outputs get only their
    // name, gain and mute.
    return;
  case swApps:
    lines.add(prefix + "passthrough", onOff(engine.app(i).passthrough));
    break;
  case hwVirtualOuts:
    return;
  default:
    break;
  }
  routeLines(lines, prefix, *stripOf(engine, ref), row.group == swApps);
}

void padLines(Lines& lines, Engine& engine) {
  lines.add("pads/folder", text(engine.settings.padsFolder));
  for (int n = 0; n < PadBank::kPads; ++n) {
    const PadBank::Pad& pad = engine.pads.pads[static_cast<size_t>(n)];
    // Empty pads are skipped, but each written pad keeps its own number, so the numbering can have
    // gaps.
    if (pad.file.empty()) continue;
    const std::string prefix = "pads/" + std::to_string(n + 1) + "/";
    lines.add(prefix + "file", text(pad.file));
    lines.add(prefix + "name", text(pad.name));
    lines.add(prefix + "mode", pad.loop.load() ? "loop" : "once");
    lines.add(prefix + "gain", db(pad.gain.load()));
    lines.add(prefix + "fadein", secs(pad.fadeIn.load()));
    lines.add(prefix + "fadeout", secs(pad.fadeOut.load()));
    lines.add(prefix + "crossfade", secs(pad.crossfade.load()));
  }
}

void playerLines(Lines& lines, Engine& engine) {
  const Player& player = engine.player;
  lines.add("player/folder", text(engine.settings.playerFolder));
  lines.add("player/crossfade", secs(player.crossfade.load()));
  lines.add("player/trim", onOff(player.trim.load()));
  lines.add("player/repeat", onOff(player.repeat));
  lines.add("player/beatsync", onOff(player.beatSync.load()));
  for (size_t i = 0; i < player.playlist.size(); ++i) {
    const PlayerTrack& track = player.playlist[i];
    // The playlist is written as repeated lines in playlist order. A track's own crossfade is
    // written only when it is non-negative, addressed by its position: the third track gets
    // "player/playlist/3/crossfade".
    lines.add("player/playlist", text(track.path));
    if (track.crossfade >= 0.0f) {
      lines.add("player/playlist/" + std::to_string(i + 1) + "/crossfade", secs(track.crossfade));
    }
  }
}

void settingsLines(Lines& lines, const Settings& s) {
  lines.add("settings/audio/buffer", std::to_string(s.bufferFrames));
  lines.add("settings/audio/volumekeys",
            s.volumeKeys < 0 ? std::string("default") : std::to_string(s.volumeKeys + 1));
  lines.add("settings/board", text(s.board));
  lines.add("settings/intro", onOff(s.intro));
  lines.add("settings/fullscreen", onOff(s.fullscreen));
  lines.add("settings/restoreoutput", onOff(s.restoreOutput));
  if (!s.previousOutput.empty()) lines.add("settings/previousoutput", text(s.previousOutput));
  lines.add("settings/api/port", std::to_string(s.apiPort));
  lines.add("settings/api/enabled", onOff(s.apiEnabled));
}

std::string configText(Engine& engine) {
  Lines lines;
  // The marker comes first: once the loader sees it, it replays the following lines directly
  // without migrating them.
  lines.out = std::string(kConfigMarker) + "\n" + kHelpLine + "\n";
  // The applications first: later lines address them by number.
  for (int i = 0; i < engine.appCount(); ++i) {
    lines.add("software/apps", text(engine.app(i).bundleId));
  }
  // Members are written in kGroups order.
  for (const GroupRow& row : kGroups) {
    for (int i = 0; i < memberCount(engine, row.group); ++i) memberLines(lines, engine, row, i);
  }
  padLines(lines, engine);
  playerLines(lines, engine);
  settingsLines(lines, engine.settings);
  return lines.out;
}

} // namespace

std::string Api::configPath() {
  const char* home = std::getenv("HOME");
  // If HOME is unset, the folder is taken relative to the working directory.
  const std::string folder = std::string(home ? home : ".") + "/Library/Application Support/Velto";
  // On a fresh machine even "Library" is missing: every folder of the chain is made.
  for (size_t slash = folder.find('/', 1); slash != std::string::npos;
       slash = folder.find('/', slash + 1)) {
    ::mkdir(folder.substr(0, slash).c_str(), 0755);
  }
  ::mkdir(folder.c_str(), 0755);
  return folder + "/config.txt";
}

// main thread
void Api::save() {
  // A file that could not be read holds what the user has and this run does not know.
  if (!notSaving.empty() || !configError.empty()) return;
  // A failed save keeps the previous file; the change stays in memory and the window says so.
  if (replaceFile(configPath(), configText(engine))) {
    saveError.clear();
    return;
  }
  // replaceFile leaves errno telling why it failed; configNotice shows this reason until a later
  // save succeeds.
  saveError = systemReason(errno);
}

} // namespace velto
