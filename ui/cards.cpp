/*
 * Draws the mixer's cards, one fixed-size ImGui child window each for a hardware input, hardware
 * output, virtual input, virtual output, the pads and the player. Each card function sets
 * gCardHelp, calls beginCard, which pushes an ID, colours and styles and opens the child, then
 * draws a title, a device or default row, a fader, route and mute controls, and ends with endCard,
 * which pops in reverse order and reports a click. The globals gCardW and gCardH (sized by
 * fitCardHeight), gCardLocked, gCardAlpha and gCardBorder carry state between these calls, so
 * beginCard and endCard must be paired within a frame.
 */
#include "ui/cards.h"

#include "core/levels.h"
#include "effects/fx_table.h"
#include "effects/input_fx.h"
#include "effects/noise_filter.h"
#include "engine/engine.h"
#include "ui/fader.h"
#include "ui/help.h"
#include "ui/routing.h"
#include "ui/style.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

namespace velto {

float gCardW = 96.0f;
// Recomputed by fitCardHeight from the space available.
float gCardH = 400.0f;
float gCardAlpha = 0.45f;
// While locked, beginCard draws cards at gCardAlpha and lets them take no input.
bool gCardLocked = false;
// Set by beginCard and cleared by endCard, which pops the border style only when this is non-null,
// so it must not change between the two.
const ImVec4* gCardBorder = nullptr;
// Read by beginCard in help mode; each card function sets it just before calling beginCard.
std::string gCardHelp;

namespace {

const ImVec4 kBadgeOffText{0.55f, 0.57f, 0.63f, 1.0f};
constexpr double kFeedbackNoticeSeconds = 5.0;

void emptyLine() {
  ImGui::Dummy(ImVec2(0, ImGui::GetTextLineHeight()));
}

// Disabled text preceded by one space, with the same text as tooltip.
void dimLineWithTip(const std::string& text) {
  ImGui::TextDisabled(" %s", text.c_str());
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text.c_str());
}

// The noise filter first, then each kFx row that is switched on but not on by default, so effects
// that are on by default never light the badge.
std::vector<std::string> switchedOnEffects(const HwInput& in) {
  std::vector<std::string> list;
  if (in.noiseFilter && in.noiseFilter->enabled.load()) list.push_back("Rauschfilter");
  if (in.fx == nullptr) return list;
  for (const FxInfo& row : kFx) {
    if (!row.defaultOn && in.fx->enabled[row.id].load()) list.push_back(row.label);
  }
  return list;
}

void fxBadge(const HwInput& in) {
  const std::vector<std::string> list = switchedOnEffects(in);
  const bool on = !list.empty();
  const ImVec2 t = ImGui::CalcTextSize("FX");
  const ImVec2 w = ImGui::GetWindowPos();
  // Top right of the card: the badge box starts 18 px plus the text width in from the right edge
  // and 9 px down, and is 10 px wider and 4 px taller than "FX".
  const ImVec2 a(w.x + ImGui::GetWindowWidth() - t.x - 18, w.y + 9);
  const ImVec2 b(a.x + t.x + 10, a.y + t.y + 4);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(a, b, ImGui::GetColorU32(on ? kAccentIn : kGray), 4.0f);
  draw->AddText(ImVec2(a.x + 5, a.y + 2), ImGui::GetColorU32(on ? kTextDark : kBadgeOffText), "FX");
  helpRect(a, b, "hardware-inputs#Karte#FX");

  // The window check keeps a popup or window drawn over the card from counting as hovering the
  // badge.
  const bool hovered = ImGui::IsMouseHoveringRect(a, b, false) && ImGui::IsWindowHovered();
  if (hovered && !gHelpMode) {
    ImGui::SetTooltip("%s", join(list, "keine Effekte an").c_str());
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) ImGui::OpenPopup("fxlist");
  }
  if (ImGui::BeginPopup("fxlist")) {
    ImGui::TextColored(kAccentIn, "Effekte an");
    ImGui::Separator();
    for (const std::string& name : list) ImGui::TextUnformatted(name.c_str());
    if (list.empty()) ImGui::TextDisabled("keine");
    ImGui::EndPopup();
  }
}

// The feedback warning of input `index`: shown for 5 s after its detection count last changed,
// also when the change happened before the card was first drawn.
std::string feedbackNotice(const HwInput& in, int index) {
  // Keyed by input index: the last feedback count seen and when it changed. A new entry starts at
  // time 0, so a first call with a nonzero count records now and the notice still shows for 5 s,
  // while a count of 0 leaves the time at 0 and no notice.
  static std::map<int, std::pair<uint32_t, double>> seen;
  if (in.fx == nullptr) return "";
  std::pair<uint32_t, double>& entry = seen[index];
  const uint32_t events = in.fx->feedbackEvents.load();
  if (events != entry.first) {
    entry.first = events;
    entry.second = ImGui::GetTime();
  }
  if (!(entry.second > 0.0) || ImGui::GetTime() - entry.second >= kFeedbackNoticeSeconds) return "";
  const float hz = in.fx->feedbackLastHz.load();
  char text[48];
  // For example 950 Hz gives "Rückkopplung 950 Hz" and 2345 Hz gives "Rückkopplung 2.3 kHz".
  if (hz < 1000.0f) {
    std::snprintf(text, sizeof text, "Rückkopplung %.0f Hz", double(hz));
  } else {
    std::snprintf(text, sizeof text, "Rückkopplung %.1f kHz", double(hz) / 1000.0);
  }
  return text;
}

void gateMark(const HwInput& in) {
  if (in.fx == nullptr || !in.fx->enabled[FxId::gate].load()) return;
  const float threshold = in.fx->params[FxId::gate][0].load();
  // The mark sits at the threshold measured from the fader's gain: a strip at -6 dB with a
  // threshold of -40 puts it at -46 dB.
  gFaderMarkDb = gainToDb(in.strip.gain.load()) + threshold;
  char tip[32];
  std::snprintf(tip, sizeof tip, "Gate %.0f dB", double(threshold));
  gFaderMarkTip = tip;
}

template <class Named>
std::function<void(const std::string&)> renamer(Named& record) {
  // The record is captured by reference, so the returned function may only be called while that
  // record still exists.
  return [&record](const std::string& name) { record.name = name; };
}

} // namespace

// For example "Grün" is 5 bytes with "ü" taking two; cutting at 3 finds text[3] is a continuation
// byte, backs off to 2 and returns "Gr". text[n] is always in range because size exceeds bytes.
std::string cutUtf8(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t n = bytes;
  // Back off while the first byte left out continues a sequence begun inside the kept part.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

std::string join(const std::vector<std::string>& items, const char* empty) {
  // No items gives the empty text itself; {"a", "b"} gives "a, b".
  if (items.empty()) return empty;
  std::string out = items.front();
  for (size_t i = 1; i < items.size(); ++i) out += ", " + items[i];
  return out;
}

void fitCardHeight(float availH) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float sy = style.ItemSpacing.y;
  // The card's fixed part: seven 24 px rows with spacing, window padding, 12 px, two frame rows
  // and two text lines.
  const float chrome = 7 * (sy + 24) + 2 * style.WindowPadding.y + 12 + 2 * sy +
                       2 * ImGui::GetFrameHeightWithSpacing() +
                       2 * ImGui::GetTextLineHeightWithSpacing();
  // The fader gets what is left minus 8 px, held between 120 and 420, so at either limit the card
  // no longer fits availH exactly.
  gFaderH = std::clamp(availH - chrome - 8, 120.0f, 420.0f);
  gCardH = chrome + gFaderH;
}

void beginCard(const void* key, const ImVec4* border) {
  // The key, for example the strip's address, separates widgets with the same labels on different
  // cards.
  ImGui::PushID(key);
  gCardBorder = border;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, kCardBg);
  if (gCardBorder != nullptr) {
    ImGui::PushStyleColor(ImGuiCol_Border, *gCardBorder);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 2.0f);
  }
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
  if (gCardLocked) {
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, gCardAlpha);
    flags |= ImGuiWindowFlags_NoInputs;
  }
  ImGui::BeginChild("card", ImVec2(gCardW, gCardH), true, flags);
  if (gHelpMode && ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows |
                                          ImGuiHoveredFlags_AllowWhenBlockedByActiveItem)) {
    // Set while any part of the card is hovered, even while another item is active, so help mode
    // names the card.
    gHelpKey = gCardHelp;
  }
}

bool endCard() {
  // Read before EndChild, while the card is still the current window for IsWindowHovered.
  const bool clicked = !gHelpMode && ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows) &&
                       ImGui::IsMouseClicked(ImGuiMouseButton_Left);
  ImGui::EndChild();
  // Pops run in reverse of beginCard's pushes: alpha, border size, border colour, background, ID.
  if (gCardLocked) ImGui::PopStyleVar();
  if (gCardBorder != nullptr) {
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
  }
  ImGui::PopStyleColor();
  ImGui::PopID();
  gCardBorder = nullptr;
  return clicked;
}

void title(const std::string& name, const ImVec4& colour,
           const std::function<void(const std::string&)>& onRename, bool centred) {
  // One buffer for every title, filled with this card's name on right-click just before its popup
  // opens; its extra byte holds the terminator, so memcpy of at most kTitleBytes plus one fits.
  static char buf[kTitleBytes + 1] = "";
  if (centred) {
    const float x = (ImGui::GetWindowWidth() - ImGui::CalcTextSize(name.c_str()).x) * 0.5f;
    // A name wider than the card starts at the left padding instead of left of the card's edge.
    ImGui::SetCursorPosX(std::max(x, ImGui::GetStyle().WindowPadding.x));
  }
  ImGui::AlignTextToFramePadding();
  ImGui::TextColored(colour, "%s", name.c_str());
  helpItem("uebersicht#Karten#Name");
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Rechtsklick: umbenennen");
  if (ImGui::IsItemClicked(ImGuiMouseButton_Right)) {
    // Cut at a character boundary: a half sequence would be an invalid name.
    const std::string kept = cutUtf8(name, kTitleBytes);
    std::memcpy(buf, kept.c_str(), kept.size() + 1);
    ImGui::OpenPopup("rename");
  }
  if (ImGui::BeginPopup("rename")) {
    ImGui::TextUnformatted("Umbenennen");
    if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
    ImGui::SetNextItemWidth(180);
    // Only Enter with a non-empty text renames and closes the popup; an empty name is ignored.
    if (ImGui::InputText("##name", buf, sizeof buf, ImGuiInputTextFlags_EnterReturnsTrue) &&
        buf[0] != '\0') {
      if (onRename) onRename(buf);
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }
}

bool hwInputCard(Engine& engine, int index, bool selected) {
  HwInput& in = engine.hwInputs[index];
  gCardHelp = "hardware-inputs#Karte";
  // A selected input gets its accent as border; the returned click lets the caller change the
  // selection.
  beginCard(&in, selected ? &kAccentIn : nullptr);
  title(in.strip.name, kAccentIn, renamer(in.strip), true);
  fxBadge(in);
  deviceCombo(
      engine, in.link, DeviceRole::Input, kAccentIn,
      [&engine, index](const std::string& uid) { engine.setHwInputDevice(index, uid); },
      feedbackNotice(in, index));
  // Runs just before faderBlock, so the mark globals hold this input's gate values when its fader
  // is drawn.
  gateMark(in);
  faderBlock(in.strip.gain, in.strip.meter);
  routeButtons(engine, in.strip);
  muteButton(in.strip.mute);
  return endCard();
}

bool hwOutputCard(Engine& engine, int index, bool selected) {
  Bus& bus = engine.buses[index];
  gCardHelp = "hardware-outputs#Karte";
  beginCard(&bus, selected ? &kAccentOut : nullptr);
  title(bus.name, kAccentOut, renamer(bus), true);
  deviceCombo(
      engine, bus.link, DeviceRole::Output, kAccentOut,
      [&engine, index](const std::string& uid) { engine.setHwOutputDevice(index, uid); }, "");
  faderBlock(bus.gain, bus.meter);
  muteButton(bus.mute);
  sourcesList(engine, index);
  underrunsAtBottom(bus, true);
  // The volume-keys icon goes on the output whose index the setting holds; a negative setting puts
  // it on the Default virtual input instead.
  if (engine.settings.volumeKeys == index) volumeKeysIcon(kAccentOut);
  return endCard();
}

void virtualInputCard(Engine& engine, int index, bool /*selected*/) {
  VirtualIn& v = engine.virtualIns[index];
  // Virtual input 3 is the Default one: it gets the default row, while the others list the apps
  // routed to them.
  const bool isDefault = index == 3;
  gCardHelp = isDefault ? "virtual-inputs#Default" : "virtual-inputs#Virtual 1–3";
  beginCard(&v, nullptr);
  title(v.strip.name, kAccentVi, renamer(v.strip), true);
  if (isDefault) {
    // -1 puts defaultRow in output mode, making this virtual input the system's default output.
    defaultRow(engine, -1, "Andere Anwendungen");
  } else {
    ImGui::AlignTextToFramePadding();
    dimLineWithTip(join(engine.appsOf(index), "keine App"));
    helpItem("virtual-inputs#Apps");
    emptyLine();
  }
  faderBlock(v.strip.gain, v.strip.meter);
  routeButtons(engine, v.strip);
  muteButton(v.strip.mute);
  if (isDefault && engine.settings.volumeKeys < 0) volumeKeysIcon(kAccentVi);
  endCard();
}

void virtualOutputCard(Engine& engine, int index) {
  // Virtual outputs are offset by 3 into buses; sourcesList gets the same offset.
  Bus& bus = engine.buses[index + 3];
  gCardHelp = "virtual-outputs#Velto Out 1–3";
  beginCard(&bus, nullptr);
  title(bus.name, kAccentMic, renamer(bus), true);
  defaultRow(engine, index, "");
  faderBlock(bus.gain, bus.meter);
  muteButton(bus.mute);
  sourcesList(engine, index + 3);
  underrunsAtBottom(bus, false);
  endCard();
}

void padsCard(Engine& engine) {
  Strip& strip = engine.padsStrip;
  gCardHelp = "pads#Karte Pads";
  beginCard(&strip, nullptr);
  title(strip.name, kAccentPad, renamer(strip), true);
  int active = 0;
  // Counts the pads playing at this moment for the status line.
  for (const PadBank::Pad& pad : engine.pads.pads) active += pad.playing.load() ? 1 : 0;
  ImGui::AlignTextToFramePadding();
  if (active > 0) {
    ImGui::TextColored(kAccentPad, "%d aktiv", active);
  } else {
    ImGui::TextDisabled("still");
  }
  emptyLine();
  faderBlock(strip.gain, strip.meter);
  routeButtons(engine, strip);
  muteButton(strip.mute);
  endCard();
}

void playerCard(Engine& engine) {
  Strip& strip = engine.playerStrip;
  Player& player = engine.player;
  gCardHelp = "player#Karte Player";
  beginCard(&strip, nullptr);
  title(strip.name, kAccentPlayer, renamer(strip), true);
  // The deck's title: the track plays on after it has left the playlist.
  const std::string playing = player.playing.load() ? player.playingTitle() : std::string();
  ImGui::AlignTextToFramePadding();
  if (!playing.empty()) {
    dimLineWithTip(playing);
  } else {
    ImGui::TextDisabled("%s", player.paused.load() ? "Pause" : "still");
  }
  emptyLine();
  faderBlock(strip.gain, strip.meter);
  routeButtons(engine, strip);
  muteButton(strip.mute);
  endCard();
}

void defaultRow(Engine& engine, int index, const std::string& subtitle) {
  // A negative index means the system output; otherwise virtual output index is offered as the
  // system microphone.
  const bool output = index < 0;
  // Without the driver's device the button is replaced by a red notice pointing to the driver
  // installation.
  if (engine.findDevice("VeltoClock_UID") == nullptr) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextColored(kRed, "Treiber fehlt");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Einstellungen → Treiber → Installieren");
  } else {
    const bool isDefault = output ? engine.isDefaultOutput() : engine.isDefaultInput(index);
    const float h = ImGui::GetFrameHeight();
    if (isDefault) {
      coloredButton("Ist Standard", output ? kAccentVi : kAccentMic, kTextDark, -1.0f, h);
      if (ImGui::IsItemHovered()) {
        ImGui::SetTooltip(output ? "Ist Standard-Ausgang des Systems."
                                 : "Ist Standard-Mikrofon des Systems.");
      }
    } else {
      if (coloredButton("Als Standard", kGray, kTextLight, -1.0f, h)) {
        if (output) {
          engine.makeDefaultOutput();
        } else {
          engine.makeDefaultInput(index);
        }
      }
      if (ImGui::IsItemHovered()) {
        ImGui::SetTooltip(output ? "Zum Standard-Ausgang des Systems machen."
                                 : "Zum Standard-Mikrofon des Systems machen.");
      }
    }
    helpItem(output ? "virtual-inputs#Default" : "virtual-outputs#Als Standard");
  }
  // The subtitle line is drawn even when empty.
  ImGui::TextDisabled("%s", subtitle.c_str());
  helpItem("virtual-inputs#Default");
}

} // namespace velto
