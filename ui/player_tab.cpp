/*
 * Draws the Player tab: a card on the left and, beside it, a transport panel above a playlist
 * panel in one group. drawPlayer sizes and centres this layout. transportPanel builds a
 * TransportView from the player's live state, then draws the title, times, seek bar, buttons and
 * the crossfade and option row. playlistPanel adds files from the player folder and draws one
 * table row per playlist entry. Row clicks are only recorded into a RowAction during the table
 * pass, and runRowAction carries them out after both child windows have ended. Player settings are
 * read with load() and written with exchange(), and in help mode hovering sets gHelpKey under the
 * current gHelpSection.
 */
#include "ui/player_tab.h"

#include "engine/engine.h"
#include "media/audio_file.h"
#include "media/player.h"
#include "ui/cards.h"
#include "ui/driver_notice.h"
#include "ui/fader.h"
#include "ui/help.h"
#include "ui/icons.h"
#include "ui/style.h"
#include "ui/window.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace velto {

namespace {

// Hover test for help mode: it includes the panel's child windows and stays true while an item
// such as the slider is being dragged.
constexpr ImGuiHoveredFlags kPanelHover =
    ImGuiHoveredFlags_ChildWindows | ImGuiHoveredFlags_AllowWhenBlockedByActiveItem;
// The panels never scroll themselves; the playlist table scrolls on its own through
// ImGuiTableFlags_ScrollY.
constexpr ImGuiWindowFlags kPanelFlags =
    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
// Horizontal space between the card and the panels; drawPlayer counts it into both the layout
// width and the SameLine offset.
constexpr float kGap = 28.0f;
// Width of each option switch; crossfadeRow reserves room for three of them beside the slider.
constexpr float kSwitchW = 130.0f;
// Upper end of both crossfade sliders in seconds, and also the cap that crossfadeInRange applies
// to typed values.
constexpr float kCrossfadeMax = 30.0f;
// Translucent tint of the seek bar's crossfade zone, drawn over the track and under the progress
// fill.
const ImVec4 kZone{0.56f, 0.58f, 1.00f, 0.18f};
const ImVec4 kLabel{0.66f, 0.68f, 0.75f, 1.0f};
const ImVec4 kNextRow{0.75f, 0.76f, 0.95f, 1.0f};
const ImVec4 kCurrentTitle{1.0f, 1.0f, 1.0f, 1.0f}; // on the selection blue of the current row

// The entry at index, or null; the player's queries give -1 when there is none.
const PlayerTrack* trackAt(const Player& player, int index) {
  return index >= 0 && size_t(index) < player.playlist.size() ? &player.playlist[size_t(index)]
                                                              : nullptr;
}

// A value typed into a slider (ctrl+click) is not held to its range; nothing outside it is
// stored, and a negative track value would silently mean "use the player's".
float crossfadeInRange(float seconds) {
  // Example: 45 gives 30, 12.5 stays 12.5, and -2 gives 0; NaN also gives 0 because the comparison
  // with 0 is false.
  return seconds > 0 ? std::min(seconds, kCrossfadeMax) : 0.0f;
}

float effectiveCrossfade(const Player& player, const PlayerTrack& track) {
  // A negative per-track value, such as the -1 that "Standard" stores, falls back to the
  // player-wide crossfade.
  return track.crossfade >= 0 ? track.crossfade : player.crossfade.load();
}

void panelHelp() {
  // Points help at the section as a whole, with an empty anchor, and only while the pointer is
  // over this panel.
  if (gHelpMode && ImGui::IsWindowHovered(kPanelHover)) gHelpKey = helpRef(gHelpSection, "");
}

// Switch of the option row; on it is drawn in the player's accent.
bool optionSwitch(const char* label, bool on, const char* tip) {
  // Reports the click only; each caller flips its own setting.
  const bool clicked = coloredButton(label, on ? kAccentPlayer : kGray, on ? kTextDark : kTextLight,
                                     kSwitchW, ImGui::GetFrameHeight());
  if (tip && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tip);
  return clicked;
}

// Full-width, 20 px high invisible button: a rounded track, then the crossfade zone from its start
// to the end, then the played part. Example: dur 200 and xf 10 put the zone at 0.95 of the width,
// and pos 50 fills 0.25 of it.
void seekBar(Player& player, double pos, double dur, float xf) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  const bool clicked = ImGui::InvisibleButton("seek", ImVec2(w, 20));
  const bool hovered = ImGui::IsItemHovered();
  helpItem(helpRef(gHelpSection, "Fortschritt"));
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float top = p.y + 4, bottom = p.y + 16;
  list->AddRectFilled(ImVec2(p.x, top), ImVec2(p.x + w, bottom), ImGui::GetColorU32(kTrack), 4.0f);
  // An unknown or zero length shows only the empty track, with no zone, no tooltip and no seeking.
  if (dur <= 0) return;
  // Clamped so that a crossfade longer than the track tints the whole bar instead of starting left
  // of it.
  const float zone = std::clamp(static_cast<float>((dur - xf) / dur), 0.0f, 1.0f);
  list->AddRectFilled(ImVec2(p.x + zone * w, top), ImVec2(p.x + w, bottom),
                      ImGui::GetColorU32(kZone), 4.0f);
  const float done = std::clamp(static_cast<float>(pos / dur), 0.0f, 1.0f);
  list->AddRectFilled(ImVec2(p.x, top), ImVec2(p.x + done * w, bottom),
                      ImGui::GetColorU32(kAccentPlayer), 4.0f);
  if (!hovered) return;
  // Maps the pointer's x to a time; the clamp keeps hovering at either edge to exactly 0 or dur.
  const double t =
      std::clamp(static_cast<double>((ImGui::GetIO().MousePos.x - p.x) / w), 0.0, 1.0) * dur;
  char text[16];
  formatTime(text, t);
  ImGui::SetTooltip("%s", text);
  // Seeks to the same time the tooltip has just shown.
  if (clicked) player.seek(t);
}

// Draws prev, play or pause, stop and next in one row, 10 px apart, and acts on the clicked one.
void transportButtons(Player& player) {
  // A stop's fade-out is no longer playing: the button offers to start again at once.
  const bool active = player.sounding() && !player.paused.load();
  struct Button {
    const char* id;
    Icon icon;
    bool active;
    const char* tip;
  };
  // The switch below works by index k, so this order and the cases must change together.
  const Button buttons[4] = {
      {"prev", Icon::Prev, false, "Zurück"},
      {"play", active ? Icon::Pause : Icon::Play, active, active ? "Pause" : "Abspielen"},
      {"stop", Icon::Stop, false, "Stopp (blendet aus)"},
      {"next", Icon::Next, false, "Übergang zum nächsten Titel"},
  };
  for (int k = 0; k < 4; ++k) {
    if (k > 0) ImGui::SameLine(0, 10);
    const Button& b = buttons[k];
    const bool clicked = iconButton(b.id, b.icon, ImVec2(58, 40), b.active, b.tip);
    const ImVec2 a = ImGui::GetItemRectMin(), z = ImGui::GetItemRectMax();
    // Each button's centre is stored into gPlayerButton[k] every frame, in the order of this
    // array.
    gPlayerButton[k] = ImVec2((a.x + z.x) * 0.5f, (a.y + z.y) * 0.5f);
    if (!clicked) continue;
    switch (k) {
    case 0:
      player.prev();
      break;
    case 1:
      // The middle button pauses while the player is active; otherwise it calls play with -1.
      if (active)
        player.pause();
      else
        player.play(-1);
      break;
    case 2:
      player.stop();
      break;
    default:
      player.next();
      break;
    }
  }
}

void crossfadeRow(Player& player) {
  const ImGuiStyle& style = ImGui::GetStyle();
  ImGui::AlignTextToFramePadding();
  ImGui::TextColored(kLabel, "Übergang");
  // Controls start at a fixed x of 110, which is also where the switches go when they wrap to a
  // second line.
  ImGui::SameLine(110, -1);
  const float avail = ImGui::GetContentRegionAvail().x;
  // Width left for the slider after three switches and their spacing. Example with 8 px spacing:
  // avail 700 leaves 286, so everything stays on one line; avail 500 leaves 86, below 160, so the
  // slider takes the full width and the switches wrap.
  const float wS = avail - (style.ItemSpacing.x + kSwitchW) * 3;
  const bool oneLine = wS >= 160;
  ImGui::SetNextItemWidth(oneLine ? wS : avail);
  ImGui::PushStyleColor(ImGuiCol_SliderGrab, kAccentPlayer);
  ImGui::PushStyleColor(ImGuiCol_SliderGrabActive, kAccentPlayer);
  // Read fresh every frame, so a change made elsewhere shows at once.
  float xf = player.crossfade.load();
  if (ImGui::SliderFloat("##xf", &xf, 0.0f, kCrossfadeMax, "%.1f s", 0))
    player.crossfade.exchange(crossfadeInRange(xf));
  ImGui::PopStyleColor(2);
  helpItem(helpRef(gHelpSection, "Übergang"));
  if (oneLine) {
    ImGui::SameLine(0, -1);
  } else {
    ImGui::SetCursorPosX(110);
  }
  const bool trim = player.trim.load();
  if (optionSwitch("Stille kürzen", trim,
                   "Stille am Anfang und Ende jedes Titels überspringen (unter -50 dBFS)"))
    player.trim.exchange(!trim);
  ImGui::SameLine(0, -1);
  // repeat is a plain member, so it is read and assigned directly.
  if (optionSwitch("Wiederholen", player.repeat, nullptr)) player.repeat = !player.repeat;
  ImGui::SameLine(0, -1);
  const bool beatSync = player.beatSync.load();
  if (optionSwitch("Beat-Abgleich", beatSync, "Übergang auf dem Schlag. Tempo bleibt unverändert"))
    player.beatSync.exchange(!beatSync);
}

// What the transport shows: the track a deck plays, also one removed from the list meanwhile;
// else the current entry, or the first, which "Abspielen" starts, at its start; nothing only for
// an empty list. A stopped deck's position and length belong to no entry any more.
struct TransportView {
  // The defaults are exactly what an empty, stopped list shows.
  std::string title = "Playlist ist leer";
  const PlayerTrack* entry = nullptr; // for its own crossfade
  double pos = 0.0;
  double dur = 0.0;
  std::string next = "Ende";
};

TransportView transportView(const Player& player) {
  TransportView view;
  const int cur = player.currentIndex();
  // While playing, the title, position and length come from the deck, since its track may have
  // left the list. In that case entry is null, and the entry's title is only used when the deck
  // reports none.
  if (player.playing.load()) {
    view.title = player.playingTitle();
    view.entry = trackAt(player, cur);
    if (view.title.empty() && view.entry) view.title = view.entry->title;
    view.pos = player.position();
    view.dur = player.duration();
    // A playing track that has left the list hands over to what is already armed, if anything.
    const PlayerTrack* next = trackAt(player, player.nextIndex());
    const std::string armed = player.armedTitle();
    // The next list entry wins over an armed title; with neither, "Ende" stays.
    if (next) {
      view.next = next->title;
    } else if (!armed.empty()) {
      view.next = armed;
    }
    return view;
  }
  // Not playing and an empty list: nothing to show beyond the defaults.
  if (player.playlist.empty()) return view;
  // Without a current entry the first one is shown, at position 0.
  const int shown = cur >= 0 ? cur : 0;
  view.entry = &player.playlist[size_t(shown)];
  view.title = view.entry->title;
  // An entry without a positive length gives 0, which seekBar draws as an empty bar.
  view.dur = view.entry->seconds > 0 ? view.entry->seconds : 0.0;
  const int count = static_cast<int>(player.playlist.size());
  // Without a current entry the following one is worked out here. Example: count 3 and cur -1 give
  // shown 0 and next 1. With count 1, next is -1 ("Ende") unless repeat is on, when it is 0, the
  // same track again.
  const int next = cur >= 0            ? player.nextIndex()
                   : shown + 1 < count ? shown + 1
                   : player.repeat     ? 0
                                       : -1;
  if (const PlayerTrack* following = trackAt(player, next)) view.next = following->title;
  return view;
}

void transportPanel(Player& player) {
  gHelpSection = "Oben";
  panelHelp();
  const TransportView view = transportView(player);
  // The zone uses the shown entry's own crossfade when there is an entry, else the player's.
  const float xf = view.entry ? effectiveCrossfade(player, *view.entry) : player.crossfade.load();
  ImGui::TextColored(kAccentPlayer, "%s", view.title.c_str());

  char elapsed[16], remaining[16], times[40];
  formatTime(elapsed, view.pos);
  // With dur 0 or pos past dur the difference is negative, and formatTime shows it as 0:00.
  formatTime(remaining, view.dur - view.pos);
  std::snprintf(times, sizeof times, "%s   -%s", elapsed, remaining);
  // Right-aligned by measuring the text itself.
  ImGui::SameLine(ImGui::GetContentRegionMax().x - ImGui::CalcTextSize(times).x);
  ImGui::TextColored(kTextLight, "%s", times);

  seekBar(player, view.pos, view.dur, xf);
  ImGui::TextDisabled("Danach: %s", view.next.c_str());

  ImGui::Dummy(ImVec2(0, 6));
  // 262 is four 58 px buttons plus three 10 px gaps. The row is centred, but never placed left of
  // the current cursor.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), (ImGui::GetWindowWidth() - 262) * 0.5f));
  transportButtons(player);
  ImGui::Dummy(ImVec2(0, 8));
  crossfadeRow(player);
}

void addList(Engine& engine) {
  // Static, so the list survives between frames and the folder is scanned only on the frame the
  // combo opens.
  static std::vector<std::string> files;
  Player& player = engine.player;
  const std::string& folder = engine.settings.playerFolder;
  ImGui::SetNextItemWidth(220);
  const bool open = ImGui::BeginCombo("##add", "Titel hinzufügen", 0);
  // A closed combo still gets its help item, which applies to the combo just drawn.
  if (!open) {
    helpItem(helpRef(gHelpSection, "Titel hinzufügen"));
    return;
  }
  if (ImGui::IsWindowAppearing()) {
    // The folder is created before it is listed; the result of creating it is ignored here.
    makePlayerFolder(folder);
    files = listAudioFiles(folder);
  }
  // Opened off the frame, each track appearing when its file is known; a file that cannot be
  // read is simply not added.
  if (files.empty()) {
    ImGui::TextDisabled("Ordner enthält keine Audiodateien");
  } else {
    if (ImGui::Selectable("Alle aus dem Ordner"))
      for (const std::string& name : files) player.addLater(folder + "/" + name, false, {});
    for (size_t n = 0; n < files.size(); ++n) {
      // IDs by index keep the selectables apart regardless of their labels.
      ImGui::PushID(static_cast<int>(n));
      if (ImGui::Selectable(files[n].c_str())) player.addLater(folder + "/" + files[n], false, {});
      ImGui::PopID();
    }
  }
  // Reached only when BeginCombo returned true, as ImGui requires.
  ImGui::EndCombo();
}

void folderRow(Engine& engine) {
  ImGui::SameLine(0, -1);
  // Static, so the message stays across frames until the next click replaces or clears it.
  static std::string missing; // the helper program a click found missing
  folderButtons(engine.settings.playerFolder, "Ordner mit Audiodateien für den Player", missing);
  ImGui::SameLine(0, -1);
  ImGui::AlignTextToFramePadding();
  // A message takes the place of the folder path until it is cleared.
  if (!missing.empty()) {
    // A failed helper's reason can be long: wrapped within the panel rather than cut off.
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextColored(kRed, "%s", missing.c_str());
    ImGui::PopTextWrapPos();
  } else {
    ImGui::TextDisabled("%s", shortPath(engine.settings.playerFolder).c_str());
  }
  ImGui::Spacing();
}

// What the rows asked for; carried out once the table is done with the playlist.
struct RowAction {
  // -1 means "not asked". Only one action runs per frame, in runRowAction's order, and a later row
  // that asks for the same kind overwrites an earlier one.
  int remove = -1;
  int moveFrom = -1;
  int moveTo = -1;
  int play = -1;
};

// The popup ID "xf" is scoped by trackRow's PushID(track.id), so each row opens its own popup.
void crossfadePopup(Player& player, PlayerTrack& track) {
  if (!ImGui::BeginPopup("xf")) return;
  float v = effectiveCrossfade(player, track);
  ImGui::SetNextItemWidth(200);
  if (ImGui::SliderFloat("##v", &v, 0.0f, kCrossfadeMax, "%.1f s"))
    track.crossfade = crossfadeInRange(v);
  helpItem(helpRef(gHelpSection, "Übergang je Titel"));
  if (coloredButton("Standard", kGray, kTextLight, 200, ImGui::GetFrameHeight())) {
    // -1 makes the track follow the player's crossfade again, and the popup closes.
    track.crossfade = -1.0f;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

// A row's grey text; the current row's stands on the selection blue, where grey is not read.
void rowText(bool current, const char* text) {
  if (current) {
    ImGui::TextColored(kTextLight, "%s", text);
  } else {
    ImGui::TextDisabled("%s", text);
  }
}

void trackRow(Player& player, int i, int cur, int next, RowAction& action) {
  PlayerTrack& track = player.playlist[size_t(i)];
  const int count = static_cast<int>(player.playlist.size());
  const bool playing = player.playing.load();
  // Only a playing or paused player marks a current row; a stopped one marks none.
  const bool current = i == cur && (playing || player.paused.load());
  // The next row is tinted only while playing.
  const ImVec4& colour = current ? kCurrentTitle : i == next && playing ? kNextRow : kTextLight;
  ImGui::TableNextRow();
  // The ID is the track's id rather than its row, so popups and widget state follow a track when
  // it is moved.
  ImGui::PushID(static_cast<int>(track.id));

  ImGui::TableNextColumn();
  char number[8];
  std::snprintf(number, sizeof number, "%d", std::min(i + 1, 9999999)); // 7 digits fit
  // The selectable spans the row; AllowItemOverlap lets the cell widgets drawn later take their
  // own clicks, and only a double-click records a play.
  if (ImGui::Selectable(number, current,
                        ImGuiSelectableFlags_SpanAllColumns |
                            ImGuiSelectableFlags_AllowDoubleClick |
                            ImGuiSelectableFlags_AllowItemOverlap) &&
      ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left))
    action.play = i;
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Doppelklick: jetzt dorthin (mit Übergang)");
  helpItem(helpRef(gHelpSection, "Doppelklick"));

  ImGui::TableNextColumn();
  // A track whose file could not be read keeps its place and says why.
  ImGui::TextColored(track.error.empty() ? colour : kRed, "%s", track.title.c_str());
  if (!track.error.empty() && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenOverlapped))
    ImGui::SetTooltip("%s", track.error.c_str());

  ImGui::TableNextColumn();
  char length[16];
  // Formatted in any case; rowText shows it only for a positive length.
  formatTime(length, track.seconds);
  // A file that does not state its length has none to show; one still being opened says so.
  rowText(current, track.loading ? "lädt …" : track.seconds > 0 ? length : "–");

  ImGui::TableNextColumn();
  const char* bpmTip = "Tempo in Schlägen pro Minute";
  // Not analysed yet: shown as still being measured.
  if (!track.analyzed) {
    rowText(current, "…");
    bpmTip = "wird gemessen";
  } else if (track.beats.valid) {
    char bpm[16];
    std::snprintf(bpm, sizeof bpm, "%.1f", track.beats.bpm);
    rowText(current, bpm);
  } else {
    rowText(current, "–");
    bpmTip = "kein gleichmäßiger Schlag erkannt";
  }
  // The tooltip belongs to whichever text rowText has just drawn.
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", bpmTip);
  helpItem(helpRef(gHelpSection, "BPM"));

  ImGui::TableNextColumn();
  const float xf = effectiveCrossfade(player, track);
  char fade[16];
  std::snprintf(fade, sizeof fade, "%.1f s", xf);
  // Overridden values stand out in the accent colour, or white on the current row's blue.
  if (track.crossfade >= 0)
    ImGui::TextColored(current ? kCurrentTitle : kAccentPlayer, "%s", fade);
  else
    rowText(current, fade);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Übergang in den nächsten Titel. Klick: ändern");
  helpItem(helpRef(gHelpSection, "Übergang je Titel"));
  // A click on the crossfade text opens this row's popup.
  if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) ImGui::OpenPopup("xf");
  crossfadePopup(player, track);

  ImGui::TableNextColumn();
  // Icons sit at fixed offsets of 0, 22 and 44 px, so they line up across rows even where up
  // (first row) or down (last row) is left out.
  const ImVec2 cell = ImGui::GetCursorScreenPos();
  if (i > 0) {
    if (rowIcon("up", Icon::Up, "nach oben")) {
      action.moveFrom = i;
      action.moveTo = i - 1;
    }
  }
  if (i + 1 < count) {
    ImGui::SetCursorScreenPos(ImVec2(cell.x + 22, cell.y));
    if (rowIcon("down", Icon::Down, "nach unten")) {
      action.moveFrom = i;
      action.moveTo = i + 1;
    }
  }
  ImGui::SetCursorScreenPos(ImVec2(cell.x + 44, cell.y));
  if (rowIcon("remove", Icon::Remove, "aus der Playlist entfernen")) action.remove = i;
  ImGui::PopID();
}

RowAction playlistPanel(Engine& engine) {
  Player& player = engine.player;
  gHelpSection = "Playlist";
  panelHelp();
  addList(engine);
  folderRow(engine);

  RowAction action;
  // Read once before the rows, so every row compares against the same values.
  const int cur = player.currentIndex();
  const int next = player.nextIndex();
  constexpr ImGuiTableFlags kTableFlags =
      ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH | ImGuiTableFlags_ScrollY;
  // The table fills the rest of the panel; when BeginTable returns false there is no EndTable and
  // nothing is asked.
  if (!ImGui::BeginTable("tracks", 6, kTableFlags, ImVec2(0, ImGui::GetContentRegionAvail().y)))
    return action;
  // Keeps the header row in place while the rows scroll.
  ImGui::TableSetupScrollFreeze(0, 1);
  ImGui::TableSetupColumn("#", ImGuiTableColumnFlags_WidthFixed, 34);
  ImGui::TableSetupColumn("Titel", ImGuiTableColumnFlags_WidthStretch);
  ImGui::TableSetupColumn("Länge", ImGuiTableColumnFlags_WidthFixed, 60);
  ImGui::TableSetupColumn("BPM", ImGuiTableColumnFlags_WidthFixed, 50);
  ImGui::TableSetupColumn("Übergang", ImGuiTableColumnFlags_WidthFixed, 80);
  // 66 px holds the three icons at their 22 px steps.
  ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed, 66);
  ImGui::TableHeadersRow();
  for (int i = 0; i < static_cast<int>(player.playlist.size()); ++i)
    trackRow(player, i, cur, next, action);
  ImGui::EndTable();
  return action;
}

void runRowAction(Player& player, const RowAction& action) {
  // A removal wins over a move, and a move over a play.
  if (action.remove >= 0)
    player.remove(action.remove);
  else if (action.moveFrom >= 0)
    player.move(action.moveFrom, action.moveTo);
  else if (action.play >= 0)
    player.play(action.play);
}

} // namespace

// Example: 125.9 truncates to 125 and gives "2:05", -3 gives "0:00", and 3600 gives "60:00", since
// minutes never roll into hours.
void formatTime(char (&out)[16], double seconds) {
  // The cast below is only defined within the int range.
  const double s = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, double(INT_MAX));
  const int n = static_cast<int>(s);
  std::snprintf(out, sizeof out, "%d:%02d", n / 60, n % 60);
}

bool makePlayerFolder(const std::string& folder) {
  if (folder.empty()) return false;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // The creation error is ignored; success is judged by whether a directory is there afterwards,
  // so an existing folder gives true.
  return std::filesystem::is_directory(folder, error);
}

void folderButtons(std::string& folder, const char* title, std::string& missing) {
  const float h = ImGui::GetFrameHeight();
  // Both strings live as long as the engine and the tab, longer than any chooser.
  std::string* target = &folder;
  std::string* line = &missing;
  if (coloredButton("Ordner wählen …", kGray, kTextLight, 140, h)) {
    // A present helper clears the line now; its callback may set it later.
    missing = gFolderPicker ? "" : missingChooserLine();
    if (gFolderPicker) {
      gFolderPicker(folder, title, [target, line](const Chosen& chosen) {
        // An error replaces the line, and only a non-empty path replaces the folder, so a
        // cancelled chooser keeps the old one.
        if (!chosen.error.empty()) *line = chosen.error;
        if (!chosen.path.empty()) *target = chosen.path;
      });
    }
  }
  ImGui::SameLine(0, -1);
  if (coloredButton("Im Dateimanager", kGray, kTextLight, 120, h)) {
    missing = gRevealHandler ? "" : missingOpenerLine();
    if (gRevealHandler) {
      // The folder is created first so that there is something to reveal.
      makePlayerFolder(folder);
      gRevealHandler(folder, [line](const std::string& error) { *line = error; });
    }
  }
}

void drawPlayer(Engine& engine) {
  drawDriverNotice(engine, "Ohne den Velto-Treiber spielt der Player nicht.");
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const float sy = style.ItemSpacing.y;
  // A first card width feeds fitCardHeight; then the panel width w follows, and the card width is
  // worked out again from it. Example: avail.x 1400 gives gCardW 180, w = clamp(1152, 420, 980) =
  // 980, gCardW still 180, and total 1188.
  gCardW = std::clamp(avail.x, 96.0f, 180.0f);
  fitCardHeight(avail.y);
  const float w = std::clamp(avail.x - gCardW - kGap - 40, 420.0f, 980.0f);
  gCardW = std::clamp(avail.x - (w + kGap), 96.0f, 180.0f);
  const float total = gCardW + kGap + w;
  // Centred, but the panels' right edge keeps clear of the tab's "?" button at the top right.
  const float limit = avail.x - kHelpButtonSize - style.ItemSpacing.x;
  // Half the spare width, but no more than keeps the right edge at limit, and never negative.
  const float shift = std::clamp(std::min((avail.x - total) * 0.5f, limit - total), 0.0f, avail.x);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + shift);
  // Centred vertically only when there is height to spare.
  if (avail.y > gCardH) ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (avail.y - gCardH) * 0.5f);

  playerCard(engine);
  ImGui::SameLine(0, kGap);
  ImGui::BeginGroup();
  // The transport takes 45 % of the card height, at most 232 px; the playlist gets the rest less
  // one spacing, so the group ends level with the card.
  const float h = std::min(gCardH * 0.45f, 232.0f);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, kCardBg);
  ImGui::BeginChild("transport", ImVec2(w, h), true, kPanelFlags);
  transportPanel(engine.player);
  ImGui::EndChild();
  ImGui::BeginChild("playlist", ImVec2(w, gCardH - h - sy), true, kPanelFlags);
  const RowAction action = playlistPanel(engine);
  ImGui::EndChild();
  ImGui::PopStyleColor();
  // Runs after the table and its child have ended, so the playlist is never changed while it is
  // being drawn.
  runRowAction(engine.player, action);
  ImGui::EndGroup();
}

} // namespace velto
