/*
 * Draws the window's background each frame and, while an intro runs, builds the same picture up
 * from a timed sequence. advanceClock turns ImGui time into an intro time: it starts the clock on
 * the first frame after startIntro, jumps to kIntroTabsAt on a skip and ends at kIntroEnd. phaseAt
 * turns that time into a Phase of eased values, which drawTitle, drawGrid and drawWaves render. A
 * negative time selects the idle picture: a faint title, a hexagon grid lit around the mouse, and
 * full-strength waves. The intro ends on the idle's unlit values (title alpha 16, outline alpha
 * 14), so the handoff shows no jump.
 */
#include "ui/intro.h"

#include "ui/style.h"
#include "ui/window.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace velto {

bool gIntroOn = false;
double gIntroStart = -1.0;
// Negative means the intro runs live; advanceClock returns a value of 0 or more as it is, without
// touching the clock state.
float gIntroFixed = -1.0f;

namespace {

// Whether gIntroStart holds the running intro's start: after a skip early in the window's life
// that start lies before time 0, so no value of it can stand for "not started".
bool gIntroClockRuns = false;

// Flat-topped hexagons of radius 30: columns sit 1.5 radii apart and rows √3 radii (51.96) apart,
// and odd columns shift down half a row so neighbours interlock.
constexpr float kHexRadius = 30.0f;
constexpr float kColPitch = 45.0f;
constexpr float kRowPitch = 51.961525f;
constexpr float kOddShift = 25.980762f;
// In the idle picture, outlines within this many pixels of the mouse are lit.
constexpr float kLitDistance = 170.0f;
constexpr int kWavePoints = 96;
// Intro times in seconds at which the four bump rings leave the centre, and the bump strength of
// each ring.
constexpr float kRingAt[4] = {1.7f, 2.05f, 2.27f, 2.49f};
constexpr float kRingWeight[4] = {1.0f, 1.3f, 0.6f, 0.6f};
constexpr char kTitle[] = "VELTO";

// Smoothstep on the clamped input: any u up to 0 gives 0, any u from 1 gives 1, and 0.5 gives 0.5.
float smooth(float u) {
  u = std::clamp(u, 0.0f, 1.0f);
  return u * u * (3.0f - 2.0f * u);
}

const ImVec4& palette(uint32_t n) {
  static const ImVec4* const kPalette[4] = {&kAccentIn, &kAccentOut, &kAccentVi, &kAccentMic};
  return *kPalette[n % 4];
}

ImU32 withAlpha(const ImVec4& c, float alpha) {
  return ImGui::ColorConvertFloat4ToU32(ImVec4(c.x, c.y, c.z, std::clamp(alpha, 0.0f, 1.0f)));
}

// The hash is fixed per cell, so the set of decorated or filled cells, and how each one looks,
// stays the same on every frame.
uint32_t cellHash(int row, int col) {
  uint32_t h = static_cast<uint32_t>(row) * 0x27d4eb2fu + static_cast<uint32_t>(col) * 0x165667b1u;
  h ^= h >> 13;
  h *= 0x4bf19f61u;
  h ^= h >> 16;
  return h;
}

// Unit vertices at 0, 60, ..., 300 degrees (the first at the right).
const ImVec2 kHexUnit[6] = {{1.0f, 0.0f},  {0.5f, 0.8660254f},   {-0.5f, 0.8660254f},
                            {-1.0f, 0.0f}, {-0.5f, -0.8660254f}, {0.5f, -0.8660254f}};

void hexPoints(ImVec2 centre, float radius, ImVec2 (&pts)[6]) {
  for (int v = 0; v < 6; ++v)
    pts[v] = ImVec2(centre.x + radius * kHexUnit[v].x, centre.y + radius * kHexUnit[v].y);
}

// Traces n consecutive edges (2 or 3, from hash bit 12) from vertex s, then dots the vertex after
// the last edge; e.g. s = 5, n = 3 draws edges 5-0, 0-1, 1-2 and a dot at vertex 2.
void decorate(ImDrawList* dl, const ImVec2 (&pts)[6], uint32_t h, float intensity) {
  const ImVec4& c = palette(h >> 4);
  const uint32_t s = (h >> 8) % 6;
  const uint32_t n = 2 + ((h >> 12) & 1);
  for (uint32_t j = 0; j < n; ++j)
    dl->AddLine(pts[(s + j) % 6], pts[(s + j + 1) % 6], withAlpha(c, 0.16f * intensity), 1.5f);
  dl->AddCircleFilled(pts[(s + n) % 6], 2.5f, withAlpha(c, 0.35f * intensity));
}

// Derived values of one intro time (t >= 0).
struct Phase {
  float front = 0; // reveal front, in half diagonals
  float zoom = 1;
  float sweep = 0;
  float decoFade = 0;
  float titleFade = 0;
  float slide = 0;
  float waves = 1;
  float ring[4] = {};
  float ringFade[4] = {};
};

// Every value is a closed form of t, so a clock jump on a skip lands straight in the matching
// state.
Phase phaseAt(float t) {
  Phase p;
  const float s = std::clamp((t - 0.25f) / 1.45f, 0.0f, 1.0f);
  // The front stays at 0 until 0.25 s, then grows as s^1.5 to 1.04 at 1.7 s, just past the window
  // corners (distance 1).
  p.front = t < 0.25f ? 0.0f : 1.04f * std::pow(s, 1.5f);
  // The picture starts zoomed in by 22% and eases to 1 by 1.7 s; the two decaying kicks come as
  // the first two rings leave the centre.
  p.zoom = 1.0f + 0.22f * (1.0f - smooth(s));
  if (t > 1.7f) p.zoom += 0.025f * std::exp(-7.0f * (t - 1.7f));
  if (t > 2.05f) p.zoom += 0.06f * std::exp(-5.0f * (t - 2.05f));
  // In half diagonals: 0 at 2.75 s, 1 at 3.65 s, and negative before.
  p.sweep = (t - 2.75f) / 0.9f;
  // Fills fade out over 4.2–5.4 s, while the title dims over 4.4–5.6 s and ends exactly at
  // kIntroEnd.
  p.decoFade = 1.0f - smooth((t - 4.2f) / 1.2f);
  p.titleFade = smooth((t - 4.4f) / 1.2f);
  p.slide = smooth(2.0f * (t - 3.35f));
  p.waves = smooth(t - 2.75f);
  for (int k = 0; k < 4; ++k) {
    // Each ring's radius grows by 1/0.55 half diagonals per second from its kRingAt time, and the
    // ring fades while its radius goes from 0.9 to 1.9.
    p.ring[k] = (t - kRingAt[k]) / 0.55f;
    p.ringFade[k] = 1.0f - smooth(p.ring[k] - 0.9f);
  }
  return p;
}

// Lays out the five letters as one centred word; in the idle picture (t < 0) every letter is drawn
// full size at alpha 16.
void drawTitle(ImDrawList* dl, ImVec2 origin, ImVec2 size, float t, const Phase& p) {
  ImFont* font = gTitleFont;
  if (!font) return;
  // The font size is 16% of the window width, kept within 90..260 px.
  const float px = std::clamp(size.x * 0.16f, 90.0f, 260.0f);
  const float spacing = 0.18f * px;
  float widths[5];
  float total = 4.0f * spacing;
  for (int i = 0; i < 5; ++i) {
    widths[i] = font->CalcTextSizeA(px, 1e9f, 0.0f, kTitle + i, kTitle + i + 1).x;
    total += widths[i];
  }
  const float cy = origin.y + size.y * 0.5f;
  float x = origin.x + (size.x - total) * 0.5f;
  for (int i = 0; i < 5; ++i) {
    int a = 16;
    float scale = 1.0f;
    float left = x;
    if (t >= 0.0f) {
      // The first letter fades in from 2.75 s over 0.45 s, and the others from 3.55, 3.64, 3.73
      // and 3.82 s over 0.3 s each; before its start a letter has alpha 0 and is skipped.
      const float start = i == 0 ? 2.75f : 3.55f + 0.09f * static_cast<float>(i - 1);
      const float duration = i == 0 ? 0.45f : 0.3f;
      const float e = smooth((t - start) / duration);
      // Alpha peaks at 230 and falls to the idle 16 as titleFade reaches 1.
      a = static_cast<int>((230.0f - 214.0f * p.titleFade) * e);
      scale = 1.0f + 0.12f * (1.0f - e);
      if (i == 0) {
        // The first letter starts centred on its own (x0) and slides into its place in the word as
        // slide goes from 0 to 1.
        const float x0 = origin.x + (size.x - widths[0]) * 0.5f;
        left = x0 + (x - x0) * p.slide;
      }
    }
    if (a > 0) {
      const ImU32 col = IM_COL32(150 + a / 4, 170 + a / 5, 220 + a / 8, a);
      // Scales the glyph about its own horizontal centre and about cy.
      const ImVec2 at(left + widths[i] * 0.5f - scale * widths[i] * 0.5f, cy - scale * px * 0.5f);
      dl->AddText(font, px * scale, at, col, kTitle + i, kTitle + i + 1);
    }
    x += widths[i] + spacing;
  }
}

// In the idle picture each cell sits at rest, lit by its distance to the mouse; during the intro,
// cells appear behind the front, bulge with the rings and fill as the sweep passes.
void drawGrid(ImDrawList* dl, ImVec2 origin, ImVec2 size, float t, const Phase& p) {
  const ImVec2 centre(origin.x + size.x * 0.5f, origin.y + size.y * 0.5f);
  // Distances are in half diagonals, so 1 is the distance from the centre to a corner.
  const float halfDiagonal = std::sqrt(size.x * size.x + size.y * size.y) * 0.5f;
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  const int cols = static_cast<int>(size.x / kColPitch) + 1;
  const int rows = static_cast<int>(size.y / kRowPitch) + 1;
  ImVec2 pts[6];
  // The extra column and row beyond each edge cover the part hexagons at the borders.
  for (int c = -1; c <= cols; ++c) {
    for (int r = -1; r <= rows; ++r) {
      // For c = -1, c & 1 is 1, so the odd-column shift keeps alternating past the left edge.
      const ImVec2 at(origin.x + kColPitch * static_cast<float>(c),
                      origin.y + kRowPitch * static_cast<float>(r) + ((c & 1) ? kOddShift : 0.0f));
      const uint32_t h = cellHash(r, c);
      if (t < 0.0f) {
        hexPoints(at, kHexRadius, pts);
        const float d = std::hypot(mouse.x - at.x, mouse.y - at.y);
        // A cell at or beyond kLitDistance, or at a non-finite distance, gets the unlit alpha 14.
        if (d >= kLitDistance || !std::isfinite(d)) {
          dl->AddPolyline(pts, 6, IM_COL32(120, 140, 190, 14), ImDrawFlags_Closed, 1.0f);
        } else {
          // Light falls off quadratically: at 85 px, k is 0.5, alpha is 46·0.25 + 14 = 25, and
          // width is 1.5.
          const float k = 1.0f - d / kLitDistance;
          const int a = static_cast<int>(46.0f * k * k + 14.0f);
          dl->AddPolyline(pts, 6, IM_COL32(140, 170, 230, a), ImDrawFlags_Closed, 1.0f + k);
        }
        if (h % 14 == 0) decorate(dl, pts, h, 1.0f);
        continue;
      }
      const float dist = std::hypot(at.x - centre.x, at.y - centre.y) / halfDiagonal;
      // Cells fade in over the 0.06 just inside the front; cells outside it are skipped.
      const float reveal = std::clamp((p.front - dist) / 0.06f, 0.0f, 1.0f);
      if (reveal <= 0.0f) continue;
      float bump = 0.0f;
      // A pulse rides the front until it stops at 1.7 s; after that only the rings add bump.
      if (t < 1.75f) bump += std::exp(-std::pow((dist - p.front) / 0.035f, 2.0f));
      for (int k = 0; k < 4; ++k)
        if (t >= kRingAt[k])
          bump += kRingWeight[k] * std::exp(-std::pow((dist - p.ring[k]) / 0.05f, 2.0f)) *
                  p.ringFade[k];
      // Bump pushes a cell out from the centre and enlarges it by 10% per unit.
      const float grow = p.zoom + 0.025f * bump;
      hexPoints(ImVec2(centre.x + (at.x - centre.x) * grow, centre.y + (at.y - centre.y) * grow),
                kHexRadius * p.zoom * (1.0f + 0.1f * bump), pts);
      const float w = p.sweep - dist;
      // One cell in three, chosen by hash, fills once the sweep is within 0.1 of it: a flash
      // peaking at alpha 0.2 at the front, then a steady 0.05, all scaled by decoFade.
      if (w > -0.1f && p.decoFade > 0.0f && h % 3 == 0) {
        const float fill =
            (0.2f * std::exp(-std::pow(w / 0.12f, 2.0f)) + 0.05f * smooth(w / 0.1f)) * p.decoFade;
        if (fill > 0.003f) {
          // The colour index steps every third of a half diagonal behind the sweep, so a filled
          // cell changes colour as the sweep moves on.
          const uint32_t n = static_cast<uint32_t>(std::max(w, 0.0f) * 3.0f) + h;
          dl->AddConvexPolyFilled(pts, 6, withAlpha(palette(n), fill));
        }
      }
      // At rest a revealed outline has alpha 14, the idle unlit value; bump brightens and thickens
      // it.
      const int a = static_cast<int>(std::min(255.0f, reveal * (130.0f * bump + 14.0f)));
      dl->AddPolyline(pts, 6, IM_COL32(150, 180, 240, a), ImDrawFlags_Closed, 1.0f + bump);
      if (h % 14 == 0) {
        const float intensity = smooth(w / 0.15f);
        if (intensity > 0.0f) decorate(dl, pts, h, intensity);
      }
    }
  }
}

// Three sine waves at 30%, 52% and 74% of the height; they move with ImGui time rather than intro
// time, so they keep moving in the idle picture.
void drawWaves(ImDrawList* dl, ImVec2 origin, ImVec2 size, float strength) {
  if (strength <= 0.0f) return;
  struct Wave {
    ImVec4 colour;
    float base;
    float speed;
    float offset;
  };
  static const Wave kWaves[3] = {{{0.55f, 0.90f, 0.55f, 1}, 0.30f, 0.25f, 0.0f},
                                 {{0.95f, 0.70f, 0.30f, 1}, 0.52f, 0.35f, 1.7f},
                                 {{0.95f, 0.50f, 0.65f, 1}, 0.74f, 0.45f, 3.4f}};
  const float now = static_cast<float>(ImGui::GetTime());
  ImVec2 pts[kWavePoints];
  for (const Wave& wave : kWaves) {
    const float phase = wave.speed * now + wave.offset;
    const float base = origin.y + wave.base * size.y;
    for (int i = 0; i < kWavePoints; ++i) {
      const float x = origin.x + static_cast<float>(i) * size.x / (kWavePoints - 1);
      const float u = 0.012f * x + phase;
      pts[i] = ImVec2(x, base + 14.0f * std::sin(u) + 5.0f * std::sin(2.7f * u));
    }
    dl->AddPolyline(pts, kWavePoints, withAlpha(wave.colour, 0.07f * strength), 0, 1.5f);
  }
}

// Any mouse button or key that went down this frame.
bool skipPressed() {
  for (int b = 0; b < 3; ++b)
    if (ImGui::IsMouseClicked(b)) return true;
  const int keys = static_cast<int>(IM_ARRAYSIZE(ImGui::GetIO().KeysDown));
  for (int k = 0; k < keys; ++k)
    if (ImGui::IsKeyPressed(k, false)) return true;
  return false;
}

double advanceClock() {
  if (gIntroFixed >= 0.0f) return gIntroFixed;
  if (!gIntroOn) return -1.0;
  const double now = ImGui::GetTime();
  // On the first frame after startIntro the clock starts, so intro time counts from the first
  // drawn frame, and the sound hook is told to start.
  if (!gIntroClockRuns) {
    gIntroClockRuns = true;
    gIntroStart = now;
    if (gIntroSound) gIntroSound(true);
  }
  double t = now - gIntroStart;
  // A skip before the tabs appear stops the sound and jumps to kIntroTabsAt. Moving gIntroStart
  // back lets later frames count on from there. A skip after that point is ignored.
  if (skipPressed() && t < kIntroTabsAt) {
    if (gIntroSound) gIntroSound(false);
    gIntroStart = now - kIntroTabsAt;
    t = kIntroTabsAt;
  } else if (t >= kIntroEnd) {
    gIntroOn = false;
    gIntroClockRuns = false;
    t = -1.0;
  }
  return t;
}

} // namespace

// Only requests the intro; the clock starts on the next drawIntro.
void startIntro() {
  gIntroOn = true;
  gIntroStart = -1.0;
  gIntroClockRuns = false;
}

bool introRunning() {
  return gIntroOn;
}

double drawIntro(ImDrawList* drawList) {
  const double t = advanceClock();
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const ImVec2 origin = vp->WorkPos;
  const ImVec2 size = vp->WorkSize;
  const float ft = static_cast<float>(t);
  // In the idle picture, Phase keeps its defaults, which the t < 0 branches ignore.
  const Phase p = t >= 0.0 ? phaseAt(ft) : Phase{};
  // The title is drawn first, so the grid and the waves draw over it.
  drawTitle(drawList, origin, size, ft, p);
  drawGrid(drawList, origin, size, ft, p);
  drawWaves(drawList, origin, size, t >= 0.0 ? p.waves : 1.0f);
  return t;
}

} // namespace velto
