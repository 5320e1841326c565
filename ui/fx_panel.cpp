/*
 * Draws the settings panel of one input effect: title with bank number, on/off button, latency
 * note and, for five dynamics effects, a gain-reduction meter, then either the EQ layout (preset
 * row, response curve, band columns) or one row per parameter followed by looper, aec or feedback
 * extras. Parameter values are read with relaxed loads from fx.params and changed only through
 * fx.set; looper, reset and enable actions are stored into atomic fields of InputFx rather than
 * acted on here. fxSettings is the entry point and picks the layout; gReduction and the function
 * statics of eqPresetRow keep display and preset state between frames.
 */
#include "ui/fx_panel.h"

#include "api/file_text.h"
#include "core/system_reason.h"
#include "effects/eq_presets.h"
#include "effects/input_fx.h"
#include "engine/engine.h"
#include "ui/help.h"
#include "ui/style.h"
#include "ui/window.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>

namespace velto {
namespace {

// X offset from the window padding where value widgets start in parameter rows, so every row lines
// up whatever its label width.
constexpr float kValueColumn = 124.0f;
// The same for the preset row, whose widgets begin further left.
constexpr float kPresetColumn = 96.0f;
const ImVec4 kGrab{0.35f, 0.75f, 0.95f, 0.85f};

// Displayed reduction per (meter key, effect): deeper readings show at once, recovery is slow.
std::map<std::pair<int, int>, float> gReduction;

// Relaxed load of parameter i of effect id; the panel only reads it to draw.
float param(const InputFx& fx, FxId id, int i) {
  return fx.params[id][i].load(std::memory_order_relaxed);
}

// Slider format: number format, separator and unit ("%" doubled), at most 31 bytes.
void sliderFormat(const FxParam& p, char* out, size_t size) {
  // Digits by step and range: a step of 1 or more gives "%.0f", no unit "%.2f", a unit over a span
  // of 40 or less "%.1f", wider spans "%.0f"; e.g. unit "ms" over 0 to 500 yields "%.0f ms". A
  // unit beginning with ':' is joined without a space.
  const char* number = p.step >= 1.0f           ? "%.0f"
                       : p.unit[0] == '\0'      ? "%.2f"
                       : p.max - p.min <= 40.0f ? "%.1f"
                                                : "%.0f";
  const char* sep = (p.unit[0] == '\0' || p.unit[0] == ':') ? "" : " ";
  const char* unit = std::strcmp(p.unit, "%") == 0 ? "%%" : p.unit;
  std::snprintf(out, size, "%s%s%s", number, sep, unit);
}

void alignedText(const ImVec4& colour, const char* text) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextColored(colour, "%s", text);
}

// SameLine with an absolute x, measured from the window's left edge.
void valueColumn() {
  ImGui::SameLine(ImGui::GetStyle().WindowPadding.x + kValueColumn);
}

// Mode is parameter 0 for the shifting effects; the limiter shows extra latency only while its
// parameter 2 is on; every other case reads "0 ms".
void latencyLabel(const InputFx& fx, FxId id) {
  const bool mode = param(fx, id, 0) >= 0.5f;
  const char* text = "0 ms";
  if (id == FxId::limiter && param(fx, id, 2) >= 0.5f)
    text = "+1,0 ms";
  else if (id == FxId::aec)
    text = "+5,3 ms";
  else if (id == FxId::pitch)
    text = mode ? "+44 ms" : "+25 ms";
  else if (id == FxId::octaver || id == FxId::harmonizer)
    text = mode ? "Stimmen +44 ms" : "Stimmen +25 ms";
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  ImGui::TextDisabled("%s", text);
}

// One row per parameter: label, widget in the value column, help key built from the effect and
// parameter labels.
void parameterList(InputFx& fx, const FxInfo& info, float availX) {
  for (int i = 0; i < info.paramCount; ++i) {
    const FxParam& p = info.params[i];
    const std::string key = helpRef(info.label, p.label);
    helpRow(p.label);
    alignedText(kTextLight, p.label);
    valueColumn();
    fxParam(fx, info, i, availX - kValueColumn);
    helpItem(key);
    // Any limiter toggle that is on gets a latency note on its row.
    if (info.id == FxId::limiter && p.kind == FxParam::Kind::toggle &&
        param(fx, info.id, i) >= 0.5f) {
      ImGui::SameLine();
      alignedText(kTextLight, "+1,0 ms Latenz");
    }
  }
}

void looperExtras(InputFx& fx, float availX, float h) {
  static const char* const kStates[5] = {"leer", "Aufnahme", "Abspielen", "Overdub", "gestoppt"};
  fx.prepareLooper();
  // Clamped to 4 so any larger state still indexes kStates, as its last entry.
  const uint32_t state = std::min<uint32_t>(fx.looperState.load(), 4);
  const uint32_t len = fx.looperLength.load();
  const uint32_t pos = fx.looperPosition.load();
  const int32_t layer = fx.looperLayer.load();
  // States 1 and 3 record; they turn the state text, progress bar and main button red.
  const bool recording = state == 1 || state == 3;

  ImGui::Dummy(ImVec2(0, 4));
  helpRow("Zustand");
  alignedText(kTextLight, "Zustand");
  valueColumn();
  alignedText(recording ? kRed : kTextLight, kStates[state]);
  if (state == 1 || len > 0) {
    ImGui::SameLine();
    // Sample counts are shown as seconds at 48000 per second; in state 1 the position is shown as
    // the total too.
    ImGui::TextDisabled("%.1f s / %.1f s", pos / 48000.0, (state == 1 ? pos : len) / 48000.0);
  }
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(availX, 6));
  helpItem(helpRef("Looper", "Zustand"));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p0, ImVec2(p0.x + availX, p0.y + 6), ImGui::GetColorU32(kTrack), 3.0f);
  if (len > 0) {
    // Progress is position over length, capped at 1.
    const float frac = std::min(1.0f, static_cast<float>(pos) / static_cast<float>(len));
    dl->AddRectFilled(p0, ImVec2(p0.x + frac * availX, p0.y + 6),
                      ImGui::GetColorU32(recording ? kRed : kAccentIn), 3.0f);
  }

  ImGui::Dummy(ImVec2(0, 4));
  ImGui::PushID("looper");
  // Labelled "Aufnahme" in state 0, "Overdub" in state 2 and "Abspielen" otherwise.
  const char* mainLabel = state == 0 ? "Aufnahme" : state == 2 ? "Overdub" : "Abspielen";
  if (coloredButton(mainLabel, recording ? kRed : kAccentIn, kTextDark, 140, h + 8)) {
    // Pressing it also switches the looper effect on, then posts LooperAction::main into
    // looperCommand.
    fx.enabled[FxId::looper].exchange(true);
    fx.looperCommand.store(static_cast<uint32_t>(LooperAction::main), std::memory_order_relaxed);
  }
  helpItem(helpRef("Looper", "Haupttaste"));
  ImGui::SameLine();
  if (coloredButton("Stopp", kGray, kTextLight, 90, h + 8))
    fx.looperCommand.store(static_cast<uint32_t>(LooperAction::stop), std::memory_order_relaxed);
  ImGui::SameLine();
  // Unavailable while recording or before the first layer; at layer 1 the label changes to
  // "Wiederholen".
  ImGui::BeginDisabled(recording || layer < 1);
  if (coloredButton(layer == 1 ? "Wiederholen" : "Rückgängig", kGray, kTextLight, 120, h + 8))
    fx.looperCommand.store(static_cast<uint32_t>(LooperAction::undo), std::memory_order_relaxed);
  ImGui::EndDisabled();
  ImGui::SameLine();
  if (coloredButton("Löschen", kGray, kTextLight, 90, h + 8))
    fx.looperCommand.store(static_cast<uint32_t>(LooperAction::clear), std::memory_order_relaxed);
  ImGui::PopID();
}

void aecExtras(Engine& engine, InputFx& fx, float h) {
  ImGui::Dummy(ImVec2(0, 4));
  helpRow("Unterdrückung");
  alignedText(kTextLight, "Unterdrückung");
  valueColumn();
  bool speaker = false;
  // Set if any of buses 0 to 2 is marked as a speaker.
  for (int b = 0; b < 3; ++b) speaker = speaker || engine.buses[b].speaker.load();
  ImGui::AlignTextToFramePadding();
  // Shows "aus" when off, a notice when no bus is a speaker, and otherwise the suppression with
  // negative readings shown as 0 dB.
  if (!fx.enabled[FxId::aec].load())
    ImGui::TextDisabled("aus");
  else if (!speaker)
    ImGui::TextDisabled("kein Output als Lautsprecher eingestellt");
  else
    ImGui::TextColored(kTextLight, "%.0f dB", std::max(fx.aecSuppressionDb.load(), 0.0f));
  ImGui::SetCursorPosX(ImGui::GetStyle().WindowPadding.x + kValueColumn);
  // A counter, bumped instead of set, so every press changes its value.
  if (coloredButton("Neu lernen", kGray, kTextLight, 140, h)) fx.aecReset.fetch_add(1);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Raum hat sich verändert: Filter beginnt von vorn");
}

void feedbackExtras(InputFx& fx, float h) {
  ImGui::Dummy(ImVec2(0, 4));
  helpRow("Kerben");
  alignedText(kTextLight, "Kerben");
  valueColumn();
  // Each entry is capped at 39 bytes by its 40-byte buffer; entries after the first are joined
  // with " · ".
  char list[InputFx::kNotches * 40 + 8] = "";
  size_t used = 0;
  for (const auto& [hz, depth] : fx.notches()) {
    // Notches with no depth are skipped; if none remain the row reads "keine".
    if (depth <= 0.0f) continue;
    char entry[40];
    const char* sep = used ? " \u00b7 " : "";
    // E.g. 850 Hz at depth 6 gives "850 Hz −6"; 2450 Hz gives "2.45 kHz −6".
    if (hz < 1000.0f)
      std::snprintf(entry, sizeof entry, "%s%.0f Hz \u2212%.0f", sep, hz, depth);
    else
      std::snprintf(entry, sizeof entry, "%s%.2f kHz \u2212%.0f", sep, hz / 1000.0f, depth);
    const size_t n = std::strlen(entry);
    std::memcpy(list + used, entry, n + 1);
    used += n;
  }
  ImGui::AlignTextToFramePadding();
  ImGui::TextDisabled("%s", used ? list : "keine");
  const float duck = fx.feedbackDuckDb.load();
  // The input-reduction row appears only above 0.05 dB.
  if (duck > 0.05f) {
    helpRow("Input leiser");
    alignedText(kTextLight, "Input leiser");
    valueColumn();
    ImGui::AlignTextToFramePadding();
    ImGui::TextColored(kRed, "\u2212%.0f dB", duck);
  }
  ImGui::SetCursorPosX(ImGui::GetStyle().WindowPadding.x + kValueColumn);
  if (coloredButton("Zurücksetzen", kGray, kTextLight, 140, h)) fx.feedbackReset.fetch_add(1);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Alle Kerben und die Absenkung lösen");
}

// The text after the last "/", cut before its last ".".
std::string stemOf(const std::string& path) {
  // E.g. "/x/my.eq.veltoeq" gives "my.eq"; a name with no '/' and no '.' comes back whole.
  const size_t slash = path.find_last_of('/');
  std::string stem = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = stem.find_last_of('.');
  if (dot != std::string::npos) stem.resize(dot);
  return stem;
}

void eqPresetRow(InputFx& fx, float availX, float h) {
  // list and message are statics, so the chooser callbacks below, which may run on a later frame,
  // reach them without capture.
  static std::vector<EqPreset> list;
  static bool loaded = false;
  static std::string message;
  static char name[64] = "";
  static bool comboOpen = false;
  // The preset list is read on first use and again when the combo opens and after save, import or
  // delete.
  if (!loaded) {
    list = EqPresets::all();
    loaded = true;
  }

  // The help section is swapped for this row and restored at the end; no path returns early, so
  // the restore always runs.
  const std::string previousSection = gHelpSection;
  gHelpSection = "EQ-Vorlagen";
  const float pad = ImGui::GetStyle().WindowPadding.x;

  // First preset whose kFxMaxParams values all lie within 0.001 of the EQ's current ones; -1 when
  // none does, shown as "eigene Einstellung".
  auto currentIndex = [&fx]() -> int {
    for (size_t k = 0; k < list.size(); ++k) {
      bool same = true;
      for (int i = 0; i < kFxMaxParams && same; ++i)
        same = std::fabs(list[k].values[i] - param(fx, FxId::eq, i)) <= 0.001f;
      if (same) return static_cast<int>(k);
    }
    return -1;
  };
  int current = currentIndex();

  helpRow("Vorlage");
  alignedText(kTextLight, "Vorlage");
  ImGui::SameLine(pad + kPresetColumn);
  ImGui::SetNextItemWidth(availX - kPresetColumn);
  const char* preview = current >= 0 ? list[current].name.c_str() : "eigene Einstellung";
  if (ImGui::BeginCombo("##eqpreset", preview)) {
    // Reloads only on the frame the combo opens, tracked by comboOpen, so presets saved elsewhere
    // appear without reading them every frame.
    if (!comboOpen) {
      list = EqPresets::all();
      current = currentIndex();
    }
    comboOpen = true;
    for (size_t k = 0; k < list.size(); ++k) {
      // A separator is drawn where a user preset starts the list or follows a factory preset.
      if (!list[k].factory && (k == 0 || list[k - 1].factory)) ImGui::Separator();
      ImGui::PushID(static_cast<int>(k));
      if (ImGui::Selectable(list[k].name.c_str(), static_cast<int>(k) == current)) {
        EqPresets::apply(list[k], fx);
        message.clear();
      }
      ImGui::PopID();
    }
    ImGui::EndCombo();
  } else {
    comboOpen = false;
  }
  helpItem(helpRef("EQ-Vorlagen", "Vorlage"));
  // Recomputed after a pick so the buttons below see this frame's preset.
  current = currentIndex();
  // Only a matching user preset can be deleted or prefill the save name.
  const bool userMatch = current >= 0 && !list[current].factory;
  const std::string currentName = current >= 0 ? list[current].name : std::string();

  ImGui::SetCursorPosX(pad + kPresetColumn);
  if (coloredButton("Speichern …", kGray, kTextLight, 100, h)) {
    std::snprintf(name, sizeof name, "%s", userMatch ? currentName.c_str() : "");
    ImGui::OpenPopup("eqsave");
  }
  ImGui::SameLine();
  const bool exporting = coloredButton("Exportieren …", kGray, kTextLight, 100, h);
  if (exporting && !gSavePicker) message = missingChooserLine();
  if (exporting && gSavePicker) {
    // What the EQ is at the click is exported, whenever the chooser closes.
    EqPreset preset = EqPresets::fromFx("EQ", fx);
    // Suggests the matching preset's name, else "EQ".
    gSavePicker("veltoeq", current >= 0 ? currentName.c_str() : "EQ",
                [preset](const Chosen& chosen) mutable {
                  if (!chosen.error.empty()) message = chosen.error;
                  if (chosen.path.empty()) return;
                  // A file named so that it could never be imported gets a name that can.
                  std::string stem = stemOf(chosen.path);
                  preset.name = EqPresets::validName(stem) ? stem : "EQ";
                  // Written beside the target and renamed over it: a full disk or any other
                  // failure leaves no partial file, and an older file at the path stays whole.
                  if (replaceFile(chosen.path, EqPresets::serialize(preset), 0644)) {
                    message = "exportiert";
                  } else {
                    message = "nicht geschrieben: " + systemReason(errno);
                  }
                });
  }
  ImGui::SameLine();
  const bool importing = coloredButton("Importieren …", kGray, kTextLight, 100, h);
  if (importing && !gFilePicker) message = missingChooserLine();
  if (importing && gFilePicker) {
    // The callback may run after this frame, so the effect to import into is held as a pointer
    // taken at the click.
    InputFx* target = &fx;
    gFilePicker("veltoeq", [target](const Chosen& chosen) {
      if (!chosen.error.empty()) message = chosen.error;
      if (chosen.path.empty()) return;
      std::string imported, error;
      bool renamed = false;
      // renamed reports a name clash that the import resolved by keeping both presets.
      if (!EqPresets::importFrom(chosen.path, imported, error, &renamed)) {
        message = error;
      } else {
        EqPreset preset;
        // The imported preset is looked up by the name it was stored under and applied to the
        // effect.
        if (EqPresets::find(imported, preset)) EqPresets::apply(preset, *target);
        message = "importiert: " + imported;
        if (renamed) message += " (Name war vergeben, beide behalten)";
      }
      // Reloaded whether or not the import worked.
      list = EqPresets::all();
    });
  }
  ImGui::SameLine();
  ImGui::BeginDisabled(!userMatch);
  if (coloredButton("Löschen", kGray, kTextLight, 80, h)) {
    std::string error;
    // Deletes by name; the message shows either the result or the error.
    message = EqPresets::remove(currentName, error) ? "gelöscht: " + currentName : error;
    list = EqPresets::all();
  }
  ImGui::EndDisabled();

  if (ImGui::BeginPopup("eqsave")) {
    ImGui::TextUnformatted("Name der Vorlage");
    if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
    ImGui::SetNextItemWidth(220);
    // Only Enter on a non-empty name saves; an empty Enter leaves the popup open.
    if (ImGui::InputText("##eqname", name, sizeof name, ImGuiInputTextFlags_EnterReturnsTrue) &&
        name[0] != '\0') {
      std::string error;
      message = EqPresets::save(EqPresets::fromFx(name, fx), error)
                    ? std::string("gespeichert: ") + name
                    : error;
      list = EqPresets::all();
      ImGui::CloseCurrentPopup();
    }
    ImGui::TextDisabled("Enter");
    ImGui::EndPopup();
  }
  if (!message.empty()) {
    // A failed chooser's reason can be long: wrapped rather than cut off.
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextDisabled("%s", message.c_str());
    ImGui::PopTextWrapPos();
  }
  gHelpSection = previousSection;
}

void eqGraph(const InputFx& fx, float availX) {
  // Static so its storage is reused each frame.
  static std::vector<ImVec2> pts;
  // Leaves room below the curve for four text lines, three frame rows and 8 px, then holds the
  // height between 50 and 160 px.
  const float raw = ImGui::GetContentRegionAvail().y - (4 * ImGui::GetTextLineHeightWithSpacing() +
                                                        3 * ImGui::GetFrameHeightWithSpacing() + 8);
  const float height = raw < 50.0f ? 50.0f : std::min(raw, 160.0f);
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  const ImVec2 p1(p0.x + availX, p0.y + height);
  ImGui::Dummy(ImVec2(availX, height));
  helpItem("effekte#EQ#Kurve");

  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p0, p1, ImGui::GetColorU32(kTrack), 6.0f);
  static const float kLines[3] = {100.0f, 1000.0f, 10000.0f};
  for (float f : kLines) {
    // Log axis over three decades from 20 Hz: 1000 Hz sits at log10(50) / 3, about 0.57 of the
    // width.
    const float x = p0.x + availX * std::log10(f / 20.0f) / 3.0f;
    dl->AddLine(ImVec2(x, p0.y), ImVec2(x, p1.y), IM_COL32(255, 255, 255, 18), 1.0f);
    char label[16];
    if (f < 1000.0f)
      std::snprintf(label, sizeof label, "%.0f", f);
    else
      std::snprintf(label, sizeof label, "%.0fk", f / 1000.0f);
    dl->AddText(ImVec2(x + 3, p1.y - 16), IM_COL32(255, 255, 255, 90), label);
  }
  const float mid = p0.y + height * 0.5f;
  // The middle line is 0 dB, where eqCurvePoints puts frac 0.5.
  dl->AddLine(ImVec2(p0.x, mid), ImVec2(p1.x, mid), IM_COL32(255, 255, 255, 50), 1.0f);

  eqCurvePoints(fx, p0, ImVec2(availX, height), pts);
  dl->PushClipRect(p0, p1, true);
  dl->AddPolyline(pts.data(), static_cast<int>(pts.size()), ImGui::GetColorU32(kAccentIn), 0, 1.8f);
  dl->PopClipRect();
  ImGui::Dummy(ImVec2(0, 2));
}

void bandColumns(InputFx& fx, const FxInfo& info, float availX) {
  // Groups are runs of consecutive parameters with the same group string; a name that recurs later
  // starts another column.
  int groups = 0;
  for (int i = 0; i < info.paramCount; ++i)
    if (i == 0 || std::strcmp(info.params[i].group, info.params[i - 1].group) != 0) ++groups;
  if (groups == 0) return;
  // Equal columns with 10 px gaps: 300 px and 3 groups give (300 - 20) / 3, about 93 px each.
  const float colW = (availX - 10.0f * (groups - 1)) / groups;
  const ImVec2 start = ImGui::GetCursorPos();
  float bottom = start.y;
  int g = -1;
  for (int i = 0; i < info.paramCount;) {
    ++g;
    const char* caption = info.params[i].group;
    ImGui::SetCursorPos(ImVec2(start.x + g * (colW + 10.0f), start.y));
    ImGui::BeginGroup();
    const std::string captionKey = helpRef(info.label, caption);
    ImGui::TextDisabled("%s", caption);
    helpItem(captionKey);
    for (; i < info.paramCount && std::strcmp(info.params[i].group, caption) == 0; ++i) {
      ImGui::TextColored(kTextLight, "%s", info.params[i].label);
      helpItem(captionKey);
      fxParam(fx, info, i, colW);
      helpItem(captionKey);
    }
    ImGui::EndGroup();
    // Tracks the tallest column so the layout resumes below it.
    bottom = std::max(bottom, ImGui::GetCursorPosY());
  }
  ImGui::SetCursorPos(ImVec2(start.x, bottom));
  // The Dummy gives the cursor move an item, so the window's content size includes it.
  ImGui::Dummy(ImVec2(0, 0));
}

} // namespace

void eqCurvePoints(const InputFx& fx, ImVec2 topLeft, ImVec2 size, std::vector<ImVec2>& pts) {
  // About one point per 3 px, at least 2 segments; n + 1 points span the width.
  const int n = std::max(2, static_cast<int>(size.x / 3.0f));
  pts.clear();
  for (int i = 0; i <= n; ++i) {
    // Log-spaced from 20 Hz at i 0 to 20 kHz at i n.
    const double f = 20.0 * std::pow(1000.0, static_cast<double>(i) / n);
    const double d = fx.eqResponseDb(f);
    // 40 dB fill the height around the middle: +18 dB maps to 0.05, 0 dB to 0.5, -6 dB to 0.65;
    // anything below -18 dB is pinned to 0.95 and gains above +18 are capped at 0.05.
    const double frac = d < -18.0 ? 0.95 : std::min(d, 18.0) / -40.0 + 0.5;
    pts.emplace_back(topLeft.x + static_cast<float>(i) * size.x / static_cast<float>(n),
                     topLeft.y + static_cast<float>(frac) * size.y);
  }
}

void reductionMeter(InputFx& fx, int key, FxId id, float rangeDb, float width) {
  const float r = fx.takeReductionDb(id);
  float& shown = gReduction[{key, static_cast<int>(id)}];
  // The display drops to a deeper reading at once and rises back toward 0 by at most 20 dB per
  // second: shown -10, reading 0 and a 16 ms frame give -9.68. It never goes above 0.
  shown = std::min(0.0f, std::min(r, shown + 20.0f * ImGui::GetIO().DeltaTime));

  const float h = ImGui::GetFrameHeight();
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(width, h));
  helpItem("effekte#Absenkungsanzeige");
  const bool hovered = ImGui::IsItemHovered();

  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float trackW = width - 64.0f;
  const float top = p0.y + (h - 8.0f) * 0.5f;
  dl->AddRectFilled(ImVec2(p0.x, top), ImVec2(p0.x + trackW, top + 8), ImGui::GetColorU32(kTrack),
                    2.0f);
  // The bar grows from the right: -6 dB on a 24 dB range fills the right quarter of the track; the
  // last 64 px hold the text.
  const float frac = std::clamp(-shown / rangeDb, 0.0f, 1.0f);
  if (frac > 0.0f)
    dl->AddRectFilled(ImVec2(p0.x + trackW * (1.0f - frac), top), ImVec2(p0.x + trackW, top + 8),
                      ImGui::GetColorU32(kTextLight), 2.0f);
  // Rounded to the tenth shown first: a reduction too small to show reads 0.0, not -0.0.
  const float tenths = std::round(shown * 10.0f) / 10.0f;
  char text[24];
  std::snprintf(text, sizeof text, "%.1f dB", tenths == 0.0f ? 0.0f : tenths);
  dl->AddText(ImVec2(p0.x + trackW + 8, p0.y + (h - ImGui::GetTextLineHeight()) * 0.5f),
              IM_COL32(255, 255, 255, 150), text);
  if (hovered) ImGui::SetTooltip("Absenkung");
}

// Three widget kinds: a toggle stored as 0 or 1, a row of buttons for the steps of a choice, or a
// clamped slider.
void fxParam(InputFx& fx, const FxInfo& info, int index, float width) {
  const FxParam& p = info.params[index];
  const float v = param(fx, info.id, index);
  const float h = ImGui::GetFrameHeight();
  ImGui::PushID(index);
  if (p.kind == FxParam::Kind::toggle) {
    const bool on = v >= 0.5f;
    if (coloredButton(on ? "an" : "aus", on ? kAccentIn : kGray, on ? kTextDark : kTextLight, 70,
                      h))
      fx.set(info.id, index, on ? 0.0f : 1.0f);
  } else if (p.kind == FxParam::Kind::choice) {
    // One button per step from min to max: min 0, max 3, step 1 give n 3 and four buttons of
    // (width - 3 * spacing) / 4 each. A step of 0 or less gives n -1 and no buttons.
    const int n = p.step > 0.0f ? static_cast<int>(std::round((p.max - p.min) / p.step)) : -1;
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    for (int k = 0; k <= n; ++k) {
      const float value = p.min + static_cast<float>(k) * p.step;
      char label[32];
      if (p.choices)
        std::snprintf(label, sizeof label, "%s", choiceName(p, k).c_str());
      else if (p.unit[0] != '\0')
        std::snprintf(label, sizeof label, "%g %s", value, p.unit);
      else
        std::snprintf(label, sizeof label, "%g", value);
      // A button counts as selected within 0.001 of the stored value.
      const bool selected = std::fabs(v - value) < 0.001f;
      if (k > 0) ImGui::SameLine();
      ImGui::PushID(k);
      if (coloredButton(label, selected ? kAccentIn : kGray, selected ? kTextDark : kTextLight,
                        (width - n * spacing) / (n + 1), h))
        fx.set(info.id, index, value);
      ImGui::PopID();
    }
  } else {
    char format[32];
    sliderFormat(p, format, sizeof format);
    ImGui::PushStyleColor(ImGuiCol_SliderGrab, kGrab);
    ImGui::PushStyleColor(ImGuiCol_SliderGrabActive, kAccentIn);
    ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, 4.0f);
    ImGui::SetNextItemWidth(width);
    float edited = v;
    // A value typed with Ctrl+click is held to the range like a dragged one.
    ImGuiSliderFlags flags = ImGuiSliderFlags_AlwaysClamp;
    if (p.kind == FxParam::Kind::log) flags |= ImGuiSliderFlags_Logarithmic;
    // Non-finite typed values are dropped and the rest clamped again before fx.set.
    if (ImGui::SliderFloat("##v", &edited, p.min, p.max, format, flags) && std::isfinite(edited))
      fx.set(info.id, index, std::clamp(edited, p.min, p.max));
    if (ImGui::IsItemHovered() && !ImGui::IsItemActive())
      ImGui::SetTooltip("Strg+Klick: Zahl eingeben");
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(2);
  }
  ImGui::PopID();
}

void fxSettings(Engine& engine, int input, InputFx& fx, const FxInfo& info, int instance) {
  const float h = ImGui::GetFrameHeight();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const float pad = ImGui::GetStyle().WindowPadding.x;
  const FxId id = info.id;
  // Chooses the help page for the help items drawn below.
  gHelpPage = info.tool ? "werkzeuge" : "effekte";

  const ImVec2 titleAt = ImGui::GetCursorPos();
  panelTitle(info.label, kAccentIn);
  // Instance 0 shows no number; instance 1 shows "2".
  if (instance > 0) {
    // The bank number right after the title, on the title's line.
    const ImVec2 after = ImGui::GetCursorPos();
    ImGui::SetCursorPos(
        ImVec2(titleAt.x + ImGui::CalcTextSize(info.label).x + ImGui::GetStyle().ItemSpacing.x,
               titleAt.y));
    ImGui::TextColored(kAccentIn, "%d", instance + 1);
    ImGui::SetCursorPos(after);
  }

  const bool on = fx.enabled[id].load();
  if (coloredButton(on ? "an" : "aus", on ? kAccentIn : kGray, on ? kTextDark : kTextLight, 70, h))
    fx.enabled[id].exchange(!on);
  helpItem(helpRef(info.label, "an / aus"));
  latencyLabel(fx, id);

  if (id == FxId::gate || id == FxId::compressor || id == FxId::deEsser || id == FxId::feedback ||
      id == FxId::limiter) {
    const float width = std::min(0.45f * avail.x, 220.0f);
    // The gate's range follows its parameter 1, at least 1 dB; the de-esser uses 20 dB and the
    // others 24.
    const float range = id == FxId::gate      ? std::max(param(fx, id, 1), 1.0f)
                        : id == FxId::deEsser ? 20.0f
                                              : 24.0f;
    // Places the meter so its right edge meets the content area's right edge; it is at most 220 px
    // or 45% of the width.
    ImGui::SameLine(avail.x - width + pad);
    // The key combines input and instance so each effect bank of each input keeps its own decay:
    // input 1, instance 2 give 10.
    reductionMeter(fx, instance + 8 * input, id, range, width);
  }
  ImGui::Dummy(ImVec2(0, 4));

  // The EQ layout is chosen when the first parameter has a group, and returns before the plain
  // parameter list.
  if (info.paramCount > 0 && info.params[0].group) {
    eqPresetRow(fx, avail.x, h);
    eqGraph(fx, avail.x);
    bandColumns(fx, info, avail.x);
    return;
  }
  parameterList(fx, info, avail.x);
  if (id == FxId::looper)
    looperExtras(fx, avail.x, h);
  else if (id == FxId::aec)
    aecExtras(engine, fx, h);
  else if (id == FxId::feedback)
    feedbackExtras(fx, h);
}

} // namespace velto
