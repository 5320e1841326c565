/*
 * Draws a gain fader with a stereo peak meter beside or below it, upright or lying, and turns left
 * drag, Shift fine drag, wheel, double-click and right-click into dB changes of an atomic linear
 * gain. Every direct change passes through setGainDb, which cancels the engine's fade on that gain
 * and stores the clamped value. A right-click opens either a number field near the handle or a
 * fade popup aimed at the clicked level. Drag, popup and edit state are function statics shared by
 * all faders and told apart by the gain's address. Displayed meter levels persist in gMeters and
 * decay in pullMeter by elapsed ImGui time.
 */
#include "ui/fader.h"

#include "core/levels.h"
#include "core/peak_meter.h"
#include "engine/engine.h"
#include "ui/help.h"
#include "ui/style.h"
#include "ui/window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace velto {

// Length in pixels used when fader gets a length of zero or less; faderBlock always passes zero,
// so it always uses this.
float gFaderH = 200.0f;
// A level to mark with a red line on the meter of the next upright fader drawn; NaN means no mark.
// Every fader call resets it to NaN at its end, so it must be set again before each fader that
// should show it.
float gFaderMarkDb = std::numeric_limits<float>::quiet_NaN();
// Tooltip shown while the pointer is over that red mark.
std::string gFaderMarkTip;
// Displayed left and right levels per PeakMeter address, kept across frames so the bars fall
// smoothly instead of following each raw peak.
std::map<const void*, std::pair<float, float>> gMeters;

namespace {

// ImGui time at which each meter of gMeters was last taken.
std::map<const void*, double> gMeterPulls;

constexpr float kGrabDistance = 12.0f; // a press this close to the handle centre grabs it
// Every dB-to-position mapping divides by this span, so fraction 0 is kMinDb and 1 is kMaxDb.
constexpr float kSpan = kMaxDb - kMinDb;
// Meter bars are drawn as this many stacked gradient pieces, each coloured at its own two ends.
constexpr int kSegments = 24;

// Drawn through ImGui::GetColorU32, which applies the style's alpha (faded cards, the intro).
const ImU32 kZeroLine = IM_COL32(255, 255, 255, 60);
const ImU32 kZeroTick = IM_COL32(255, 255, 255, 90);
// Marks where a running fade is heading; kPointerLine marks the level a right-click at the pointer
// would fade to.
const ImU32 kFadeLine = IM_COL32(245, 180, 70, 255);
const ImU32 kPointerLine = IM_COL32(120, 200, 255, 220);
const ImU32 kHandle = IM_COL32(215, 220, 232, 255);
const ImU32 kHandleHot = IM_COL32(255, 255, 255, 255);
const ImU32 kGrip = IM_COL32(40, 42, 50, 255);

// Also maps NaN to the bottom, so nothing that is not a number reaches a gain.
float clampDb(float db) {
  return std::fmin(std::fmax(db, kMinDb), kMaxDb);
}

float roundTo(float value, float step) {
  // Snaps to the nearest multiple of step: roundTo(-3.3, 0.5) is round(-6.6) * 0.5 = -3.5.
  return std::round(value / step) * step;
}

// Every user change of a gain ends its running fade first.
void setGainDb(std::atomic<float>& gain, float db) {
  if (gEngine != nullptr) gEngine->cancelFade(gain);
  gain.exchange(dbToGain(clampDb(db)));
}

// False without an engine or without a fade on this gain; with no engine, toDb is not touched.
bool fadeTargetOf(const std::atomic<float>& gain, float& toDb) {
  return gEngine != nullptr && gEngine->fadeTarget(gain, toDb);
}

// Parses the leading number of a popup field; false when the text does not start with one.
bool parseDb(const char* text, float& out) {
  char* end = nullptr;
  const float v = std::strtof(text, &end);
  if (end == text) return false;
  // A number outside the range is held to it, so "-500" gives kMinDb.
  out = clampDb(v);
  return true;
}

// The whole field must be one number: "0.0-6" or a lone "-" is an entry not taken.
bool parseWholeDb(const char* text, float& out) {
  char* end = nullptr;
  const float v = std::strtof(text, &end);
  // Text after the number, even one trailing space, makes the entry fail; an empty field fails
  // because strtof consumes nothing.
  if (end == text || *end != '\0') return false;
  out = clampDb(v);
  return true;
}

// `rejected` marks the field after an Enter on text that is no number; the popup then stays.
void dbPopup(std::atomic<float>& gain, char* editBuf, size_t size, bool& rejected) {
  // Draws only while the popup opened by fader is open; fader's PushID scopes it, so each gain has
  // its own.
  if (!ImGui::BeginPopup("db")) return;
  ImGui::TextUnformatted("Pegel in dB");
  // ImGui keeps the field's edit state from the last opening (same ID); AutoSelectAll selects
  // the whole value on every activation, not only on the first.
  if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
  ImGui::SetNextItemWidth(110);
  // The red border marks a rejected entry. The push and the matching pop both test rejected before
  // it can change below, so they always come in pairs.
  if (rejected) {
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 2.0f);
    ImGui::PushStyleColor(ImGuiCol_Border, kRed);
  }
  const bool entered =
      ImGui::InputText("##db", editBuf, size,
                       ImGuiInputTextFlags_CharsScientific | ImGuiInputTextFlags_EnterReturnsTrue |
                           ImGuiInputTextFlags_AutoSelectAll);
  if (rejected) {
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
  }
  // Any keystroke after a rejection clears the red border.
  if (ImGui::IsItemEdited()) rejected = false;
  // Escape in the field only ends its edit; here it also closes the popup, dropping the entry.
  const bool escaped = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
  if (entered) {
    float db = 0.0f;
    if (parseWholeDb(editBuf, db)) {
      setGainDb(gain, db);
      ImGui::CloseCurrentPopup();
    } else {
      rejected = true;
      // Focus returns to the field just drawn (offset -1) and the popup stays open, so the text
      // can be corrected.
      ImGui::SetKeyboardFocusHere(-1);
    }
  } else if (escaped) {
    ImGui::CloseCurrentPopup();
  }
  ImGui::TextDisabled("%.0f bis %+.0f, Enter", double(kMinDb), double(kMaxDb));
  ImGui::EndPopup();
}

// The target field is read leniently on each edit: text with a leading number updates targetDb,
// other text keeps the last valid target, so "-12 dB" still gives -12.
void fadePopup(std::atomic<float>& gain, char* editBuf, size_t size, float& targetDb,
               float& speed) {
  if (!ImGui::BeginPopup("fade")) return;
  ImGui::TextUnformatted("Fade");
  ImGui::SetNextItemWidth(90);
  if (ImGui::InputText("Ziel dB", editBuf, size, ImGuiInputTextFlags_CharsScientific)) {
    float db = 0.0f;
    if (parseDb(editBuf, db)) targetDb = db;
  }
  ImGui::SetNextItemWidth(160);
  // Speed persists in fader's statics between openings; fadeSeconds turns it into the duration
  // shown below.
  ImGui::SliderFloat("Tempo", &speed, kMinFadeSpeed, 1.0f, "%.2f", ImGuiSliderFlags_AlwaysClamp);
  const double seconds = fadeSeconds(speed);
  if (seconds <= 0.0) {
    ImGui::TextDisabled("sofort");
  } else {
    ImGui::TextDisabled("Dauer %.1f s", seconds);
  }
  // Enter starts the fade from anywhere in the popup, including while the target field has focus.
  const bool start = ImGui::Button("Fade starten") ||
                     ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
                     ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter));
  if (start) {
    if (gEngine != nullptr) gEngine->fadeTo(gain, targetDb, speed);
    ImGui::CloseCurrentPopup();
  }
  ImGui::SameLine();
  if (ImGui::Button("Abbrechen")) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}

// Three grip strokes centred on the handle, 6 px apart on an upright fader and 5 px apart on a
// lying one, each running from a to b across it.
void gripLines(ImDrawList* list, bool vertical, float centre, float a, float b) {
  for (int k = -1; k <= 1; ++k) {
    if (vertical) {
      const float y = centre + 6.0f * k;
      list->AddLine(ImVec2(a, y), ImVec2(b, y), ImGui::GetColorU32(kGrip), 1.5f);
    } else {
      const float x = centre + 5.0f * k;
      list->AddLine(ImVec2(x, a), ImVec2(x, b), ImGui::GetColorU32(kGrip), 1.5f);
    }
  }
}

} // namespace

float faderFraction(float db) {
  return std::clamp((db - kMinDb) / kSpan, 0.0f, 1.0f);
}

std::string levelText(float db) {
  // The negated test also sends NaN and kMinDb itself to "-inf dB".
  if (!(db > kMinDb)) return "-inf dB";
  char text[32];
  // The sign is always printed: 0 gives "+0.0 dB", -6 gives "-6.0 dB".
  std::snprintf(text, sizeof text, "%+.1f dB", double(db));
  return text;
}

ImVec4 meterColour(float db) {
  // u runs from 0 at -40 dB to 1 at 0 dB, and the hue falls with u squared from 0.33 (green) to 0
  // (red), so colour changes late: -12 dB gives u 0.7 and a hue of about 0.17, a yellow.
  const float u = std::clamp((db + 40.0f) / 40.0f, 0.0f, 1.0f);
  const float hue = (1.0f - u * u) * 0.33f;
  ImVec4 c(0, 0, 0, 1);
  ImGui::ColorConvertHSVtoRGB(hue, 0.7f, 0.88f, c.x, c.y, c.z);
  return c;
}

void fader(std::atomic<float>& gain, PeakMeter& meter, bool vertical, float length) {
  // Pixel offset from the press point to the handle centre when the press lands on the handle, so
  // a drag keeps the handle where it was grabbed; 0 for a press on the track, which jumps the
  // handle to the pointer.
  static float grabOffset = 0.0f;
  // Set by a double-click so the rest of that press cannot drag the gain away from the 0 dB it was
  // just reset to.
  static const std::atomic<float>* ignoreUntilRelease = nullptr;
  // Shared by both popups; each opening refills it.
  static char editBuf[16] = "";
  static bool dbRejected = false;
  static float fadeTargetDb = 0.0f;
  static float fadeSpeed = 0.1f;

  const float L = length > 0.0f ? length : gFaderH;
  // Scopes the button and both popup IDs to this gain, so several faders in one window stay apart.
  ImGui::PushID(&gain);
  const ImVec2 P = ImGui::GetCursorScreenPos();
  const ImGuiIO& io = ImGui::GetIO();
  // S and M are the fader's start and the pointer along the fader axis, in screen pixels.
  const float S = vertical ? P.y : P.x;
  const float M = vertical ? io.MousePos.y : io.MousePos.x;

  ImGui::InvisibleButton("##fader", vertical ? ImVec2(34, L) : ImVec2(L, 18),
                         ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
  helpItem("uebersicht#Fader");
  const bool hovered = ImGui::IsItemHovered();
  // A right press also activates the item, so dragging additionally needs the left button held.
  const bool dragging = ImGui::IsItemActive() && ImGui::IsMouseDown(ImGuiMouseButton_Left);

  const float d0 = gainToDb(gain.load());
  // H is the handle centre on screen; upright faders are inverted so kMaxDb sits at the top.
  const float H = vertical ? S + L * (1.0f - faderFraction(d0)) : S + L * faderFraction(d0);
  float m = std::clamp((M - S) / L, 0.0f, 1.0f);
  if (vertical) m = 1.0f - m;
  // E.g. upright, pointer a quarter of the way down: m is 1 - 0.25 = 0.75, so mouseDb is kMinDb +
  // 0.75 * kSpan.
  const float mouseDb = kMinDb + kSpan * m;
  const float dist = std::fabs(M - H);

  if (ImGui::IsItemActivated() && ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
    // E.g. handle at H 100, press at 105: dist 5 is within kGrabDistance, offset -5; with the
    // pointer later at 125, the handle centre is placed at 120.
    grabOffset = dist <= kGrabDistance ? H - M : 0.0f;
  }
  // Runs before the drag test, so the double-click's own press sets ignoreUntilRelease in time to
  // skip this frame's drag.
  if (hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
    setGainDb(gain, 0.0f);
    ignoreUntilRelease = &gain;
  }
  if (ignoreUntilRelease == &gain && !ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
    ignoreUntilRelease = nullptr;
  }
  if (dragging && ignoreUntilRelease != &gain) {
    float db;
    if (io.KeyShift) {
      const float delta = vertical ? -io.MouseDelta.y : io.MouseDelta.x;
      // Fine mode moves from the current value by a tenth of the pointer's travel this frame: the
      // full length L with Shift changes the level by kSpan / 10. Upward motion is negated on
      // upright faders so up is louder.
      db = d0 + (delta * kSpan / L) * 0.1f;
    } else {
      float t = std::clamp((grabOffset + M - S) / L, 0.0f, 1.0f);
      if (vertical) t = 1.0f - t;
      db = kMinDb + kSpan * t;
    }
    setGainDb(gain, db);
  }
  if (hovered && io.MouseWheel != 0.0f) {
    // Half a dB per wheel notch, snapped to the 0.5 grid: -3.2 with one notch up gives -2.7,
    // stored as -2.5.
    setGainDb(gain, roundTo(d0 + 0.5f * io.MouseWheel, 0.5f));
  }
  if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
    // Near the handle opens exact entry prefilled with the current level; elsewhere opens a fade
    // whose target is the clicked level rounded to 0.1 dB.
    if (dist <= kGrabDistance) {
      std::snprintf(editBuf, sizeof editBuf, "%.1f", double(d0));
      dbRejected = false;
      ImGui::OpenPopup("db");
    } else {
      fadeTargetDb = roundTo(mouseDb, 0.1f);
      std::snprintf(editBuf, sizeof editBuf, "%.1f", double(fadeTargetDb));
      ImGui::OpenPopup("fade");
    }
  }
  // Both are called every frame; each returns at once unless its popup is open.
  dbPopup(gain, editBuf, sizeof editBuf, dbRejected);
  fadePopup(gain, editBuf, sizeof editBuf, fadeTargetDb, fadeSpeed);

  const bool popupOpen = ImGui::IsPopupOpen("db") || ImGui::IsPopupOpen("fade");
  if (!popupOpen) {
    if (dragging) {
      // Reads the gain again so the tooltip shows this frame's drag result, not d0.
      ImGui::SetTooltip("%s", levelText(gainToDb(gain.load())).c_str());
    } else if (hovered && dist <= kGrabDistance) {
      ImGui::SetTooltip("%s\nRechtsklick: Zahl eingeben", levelText(d0).c_str());
    } else if (hovered) {
      ImGui::SetTooltip("%s\nRechtsklick: Fade hierher", levelText(mouseDb).c_str());
    }
  }

  float targetDb = 0.0f;
  const bool fading = fadeTargetOf(gain, targetDb);
  // The pointer line shows the fade target a right-click here would set, and only away from the
  // handle.
  const bool pointer = hovered && !dragging && dist > kGrabDistance;
  const float pointerAt = std::clamp(M, S, S + L);
  const bool hot = (hovered && dist <= kGrabDistance) || dragging;
  // Drawing uses the gain after this frame's input, while the hit tests above used d0 and H from
  // before it.
  const float now = faderFraction(gainToDb(gain.load()));
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImU32 track = ImGui::GetColorU32(kTrack);

  if (vertical) {
    const float mid = P.x + 17.0f;
    // The reference line sits a sixth of the length from the top, a fixed place not derived from
    // faderFraction.
    const float y0 = P.y + L / 6.0f;
    list->AddRectFilled(ImVec2(mid - 3, P.y), ImVec2(mid + 3, P.y + L), track, 3.0f);
    list->AddLine(ImVec2(P.x, y0), ImVec2(P.x + 34, y0), ImGui::GetColorU32(kZeroLine), 1.0f);
    if (fading) {
      const float y = P.y + L * (1.0f - faderFraction(targetDb));
      list->AddLine(ImVec2(P.x, y), ImVec2(P.x + 34, y), ImGui::GetColorU32(kFadeLine), 2.0f);
    }
    if (pointer)
      list->AddLine(ImVec2(P.x, pointerAt), ImVec2(P.x + 34, pointerAt),
                    ImGui::GetColorU32(kPointerLine), 2);
    const float hy = P.y + L * (1.0f - now);
    list->AddRectFilled(ImVec2(P.x, hy - 12), ImVec2(P.x + 34, hy + 12),
                        ImGui::GetColorU32(hot ? kHandleHot : kHandle), 4.0f);
    gripLines(list, true, hy, P.x + 7, P.x + 27);

    const std::pair<float, float> shown = pullMeter(meter);
    // Two 8 px meter bars 3 px apart form a 19 px column 6 px right of the 34 px fader, 59 px in
    // all; the Dummy below reserves that column.
    ImGui::SameLine(0, 6);
    const ImVec2 Q = ImGui::GetCursorScreenPos();
    meterBar(list, Q, ImVec2(8, L), shown.first);
    meterBar(list, ImVec2(Q.x + 11, Q.y), ImVec2(8, L), shown.second);
    helpRect(Q, ImVec2(Q.x + 19, Q.y + L), "uebersicht#Pegelanzeige");
    list->AddLine(ImVec2(Q.x - 1, y0), ImVec2(Q.x + 20, y0), ImGui::GetColorU32(kZeroTick), 1.0f);
    // Only the upright layout draws the mark; the lying one ignores it.
    if (!std::isnan(gFaderMarkDb)) {
      const float y = P.y + L * (1.0f - faderFraction(gFaderMarkDb));
      list->AddLine(ImVec2(Q.x - 3, y), ImVec2(Q.x + 22, y), ImGui::GetColorU32(kRed), 2.0f);
      const ImVec2 a(Q.x - 4, y - 5), b(Q.x + 23, y + 5);
      // The tooltip needs the window hovered, so another window over the mark hides it; the hit
      // box is 27 by 10 px around the line.
      if (!popupOpen && ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(a, b, false)) {
        ImGui::SetTooltip("%s", gFaderMarkTip.c_str());
      }
      helpRect(a, b, "werkzeuge#Gate#roter Strich");
    }
    ImGui::Dummy(ImVec2(19, L));
  } else {
    const float mid = P.y + 9.0f;
    // Mirrors the upright layout: the reference line sits five sixths along from the left.
    const float x0 = P.x + L * 5.0f / 6.0f;
    list->AddRectFilled(ImVec2(P.x, mid - 3), ImVec2(P.x + L, mid + 3), track, 3.0f);
    list->AddLine(ImVec2(x0, P.y), ImVec2(x0, P.y + 18), ImGui::GetColorU32(kZeroLine), 1.0f);
    if (fading) {
      const float x = P.x + L * faderFraction(targetDb);
      list->AddLine(ImVec2(x, P.y), ImVec2(x, P.y + 18), ImGui::GetColorU32(kFadeLine), 2.0f);
    }
    if (pointer)
      list->AddLine(ImVec2(pointerAt, P.y), ImVec2(pointerAt, P.y + 18),
                    ImGui::GetColorU32(kPointerLine), 2);
    const float hx = P.x + L * now;
    list->AddRectFilled(ImVec2(hx - 10, P.y - 1), ImVec2(hx + 10, P.y + 19),
                        ImGui::GetColorU32(hot ? kHandleHot : kHandle), 4.0f);
    gripLines(list, false, hx, P.y + 4, P.y + 14);

    const std::pair<float, float> shown = pullMeter(meter);
    // Two 3 px meter strips sit under the 18 px button, at 19 and 23 px; the 8 px Dummy reserves
    // them.
    meterBarH(list, ImVec2(P.x, P.y + 19), ImVec2(L, 3), shown.first);
    meterBarH(list, ImVec2(P.x, P.y + 23), ImVec2(L, 3), shown.second);
    ImGui::Dummy(ImVec2(L, 8));
  }

  // Cleared after every fader, upright or not, so a mark shows on one fader at most.
  gFaderMarkDb = std::numeric_limits<float>::quiet_NaN();
  ImGui::PopID();
}

// Centres the 59 px fader-and-meter column in the available width, then centres a label under it
// with the current level and, during a fade, " > " and the target.
void faderBlock(std::atomic<float>& gain, PeakMeter& meter) {
  ImGui::Dummy(ImVec2(0, 8));
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() +
                       std::max(0.0f, (ImGui::GetContentRegionAvail().x - 59.0f) * 0.5f));
  fader(gain, meter, true, 0.0f);

  std::string label = levelText(gainToDb(gain.load()));
  float targetDb = 0.0f;
  if (fadeTargetOf(gain, targetDb)) label += " > " + levelText(targetDb);
  const float width = ImGui::CalcTextSize(label.c_str()).x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() +
                       std::max(0.0f, (ImGui::GetContentRegionAvail().x - width) * 0.5f));
  ImGui::TextDisabled("%s", label.c_str());
  helpItem("uebersicht#Fader");
}

std::pair<float, float> pullMeter(PeakMeter& meter) {
  // A meter seen for the first time gets a zero entry here.
  std::pair<float, float>& shown = gMeters[&meter];
  // The display falls by the time since this meter was last shown, not by one frame: a meter
  // of a tab that was away shows what is playing now. A meter holds the largest peak since it
  // was last taken, and that peak may be as old as the time away less the one frame that
  // counts as now; it falls by that age too. A meter never shown counts from time 0.
  const double now = ImGui::GetTime();
  double& last = gMeterPulls.try_emplace(&meter, 0.0).first->second;
  if (last > now) last = 0.0; // a new ImGui context
  const float away = static_cast<float>(now - last);
  last = now;
  const float age = std::max(0.0f, away - ImGui::GetIO().DeltaTime);
  // Linear levels fall tenfold per second, 20 dB per second: away 0.5 s gives k about 0.32. With
  // away equal to one frame, age is 0 and a fresh peak counts in full.
  const float k = std::pow(10.0f, -away);
  const float peakK = std::pow(10.0f, -age);
  // exchange(0) takes the held peak and empties the meter, so the next call sees only newer peaks.
  shown.first = std::max(shown.first * k, meter.left.exchange(0.0f) * peakK);
  shown.second = std::max(shown.second * k, meter.right.exchange(0.0f) * peakK);
  return shown;
}

// A fill edge closer than this to a segment border ends the bar there, so rounding in the
// dB conversion never adds a sliver segment.
constexpr float kEdgeSlack = 0.01f;

// Fills from the bottom up to the level's height, one segment at a time, each a vertical gradient
// whose colour at every height is meterColour of the dB that height stands for.
void meterBar(ImDrawList* list, ImVec2 pos, ImVec2 size, float level) {
  list->AddRectFilled(pos, ImVec2(pos.x + size.x, pos.y + size.y), ImGui::GetColorU32(kTrack),
                      2.0f);
  // Zero, negative or NaN levels draw only the empty track.
  if (!(level > 0.0f)) return;
  const float h = size.y;
  const float top = pos.y + h * (1.0f - faderFraction(gainToDb(level)));
  auto colourAt = [&](float y) {
    return ImGui::GetColorU32(meterColour(kMinDb + kSpan * (1.0f - (y - pos.y) / h)));
  };
  for (int i = 1; i <= kSegments; ++i) {
    const float bottom = pos.y + h * (1.0f - float(i - 1) / kSegments);
    // Segments are counted from the bottom; the first whose lower edge is at or above the fill top
    // stops the loop, and the last one drawn is cut at the top.
    if (bottom <= top + kEdgeSlack) break;
    const float upper = std::max(top, pos.y + h * (1.0f - float(i) / kSegments));
    const ImU32 a = colourAt(upper), b = colourAt(bottom);
    // Corner colours go upper-left, upper-right, lower-right, lower-left, so a is the top and b
    // the bottom.
    list->AddRectFilledMultiColor(ImVec2(pos.x, upper), ImVec2(pos.x + size.x, bottom), a, a, b, b);
  }
}

// The lying form of meterBar: fills left to right and ends at the level's x.
void meterBarH(ImDrawList* list, ImVec2 pos, ImVec2 size, float level) {
  list->AddRectFilled(pos, ImVec2(pos.x + size.x, pos.y + size.y), ImGui::GetColorU32(kTrack),
                      1.0f);
  if (!(level > 0.0f)) return;
  const float w = size.x;
  const float right = pos.x + w * faderFraction(gainToDb(level));
  auto colourAt = [&](float x) {
    return ImGui::GetColorU32(meterColour(kMinDb + kSpan * (x - pos.x) / w));
  };
  for (int i = 1; i <= kSegments; ++i) {
    const float left = pos.x + float(i - 1) * w / kSegments;
    if (left + kEdgeSlack >= right) break;
    const float end = std::min(right, pos.x + float(i) * w / kSegments);
    const ImU32 a = colourAt(left), b = colourAt(end);
    // Here a is the left edge colour and b the right.
    list->AddRectFilledMultiColor(ImVec2(left, pos.y), ImVec2(end, pos.y + size.y), a, b, b, a);
  }
}

} // namespace velto
