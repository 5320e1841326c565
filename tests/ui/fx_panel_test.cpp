// The effect settings panel on a live engine's first bank: parameters dragged, typed, toggled
// and chosen reach the bank through set and stay in range; the EQ curve follows the bank's
// response; presets apply their ten values; export through the save hook.
#include "ui/fx_panel.h"

#include "effects/eq_presets.h"
#include "effects/fx_chain.h"
#include "effects/input_fx.h"
#include "platform/dispatch/main_queue.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/ui/ui_harness.h"
#include "ui/window.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>

namespace velto {
namespace {

// Both chooser stubs hand back this path; each test sets it before clicking.
std::string gPickedPath;

// Returns the whole file as one string, used to compare and parse what an export wrote.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
// The choosers answer at a later turn of the main queue, as the real ones do.
void pickFile(const char*, ChooserDone done) {
  // The answer is posted rather than given at once, so it only arrives when frame() drains the
  // main queue. A click therefore needs one more frame before its result shows.
  platform::dispatch::mainAsync([done] { done({gPickedPath, ""}); });
}
void pickPath(const char*, const char*, ChooserDone done) {
  platform::dispatch::mainAsync([done] { done({gPickedPath, ""}); });
}

// Draws only the settings of input 0's first effect bank, for the effect chosen by `shown`.
class FxPanelTest : public test::UiEngineTest {
protected:
  void SetUp() override {
    test::UiEngineTest::SetUp();
    // `shown` is read every frame, so changing it switches the panel on the next frame.
    ui->sceneInWindow([this] { fxSettings(*engine, 0, bank(), kFx[shown], 0); });
    ui->frame();
  }
  void TearDown() override {
    // The hooks are cleared so that later tests start with no choosers set.
    gSavePicker = nullptr;
    gFilePicker = nullptr;
    test::UiEngineTest::TearDown();
  }

public:
  // Expects input 0 to have a bank at index 0.
  InputFx& bank() { return *engine->hwInputs[0].fxChain->banks[0]; }
  float value(FxId id, int i) { return bank().params[id][i].load(); }
  // A point on the slider of the row labelled `label`, `frac` along it.
  ImVec2 slider(const char* label, float frac) {
    // The label column is 124 px wide and the slider takes the rest of the row inside the window
    // padding.
    const ImGuiStyle& s = ImGui::GetStyle();
    const float left = s.WindowPadding.x + 124.0f;
    const float width = test::UiHarness::kWidth - 2 * s.WindowPadding.x - 124.0f;
    const ImVec2 t = ui->textPos(label);
    // Stays 2 px inside each end: frac 0 gives left + 2, frac 1 gives left + width - 2. A frac
    // above 1 lands past the right end, which a drag uses to push past the maximum.
    return ImVec2(left + 2.0f + frac * (width - 4.0f), t.y + ImGui::GetTextLineHeight() * 0.5f);
  }
  // A Ctrl click turns an ImGui slider into a text field; the typed text is taken with Enter.
  void typeInto(ImVec2 at, const char* text) {
    ui->hold(false, true);
    ui->click(at);
    ui->hold(false);
    ui->type(text);
    ui->key(ImGuiKey_Enter);
  }

  FxId shown = FxId::gate;
};

// Each row sets a known start value, parks the pointer at (1, 1) away from every widget, acts, and
// checks the value stored in the bank. Values typed outside a range come back at its nearer end.
TEST_F(FxPanelTest, EditedParameterReachesTheBankWithinItsRange) {
  struct Row {
    const char* name;
    FxId id;
    int index;
    float start;
    std::function<void(FxPanelTest&)> act;
    float expect;
  } rows[] = {
      {"drag to the right end", FxId::gate, 0, -50.0f,
       [](FxPanelTest& t) { t.ui->drag(t.slider("Schwelle", 0.5f), t.slider("Schwelle", 1.2f)); },
       0.0f},
      {"press at the left end", FxId::gate, 0, -50.0f,
       [](FxPanelTest& t) { t.ui->click(t.slider("Schwelle", 0.0f)); }, -80.0f},
      {"typed in range", FxId::gate, 0, -50.0f,
       [](FxPanelTest& t) { t.typeInto(t.slider("Schwelle", 0.5f), "-30"); }, -30.0f},
      {"typed above the range", FxId::gate, 0, -50.0f,
       [](FxPanelTest& t) { t.typeInto(t.slider("Schwelle", 0.5f), "30"); }, 0.0f},
      {"typed below the range", FxId::gate, 1, 20.0f,
       [](FxPanelTest& t) { t.typeInto(t.slider("Absenkung", 0.5f), "-30"); }, 0.0f},
      {"typed below a log range", FxId::compressor, 1, 3.0f,
       [](FxPanelTest& t) { t.typeInto(t.slider("Ratio", 0.5f), "0.2"); }, 1.0f},
      {"typed above a log range", FxId::compressor, 1, 3.0f,
       [](FxPanelTest& t) { t.typeInto(t.slider("Ratio", 0.5f), "500"); }, 20.0f},
      {"choice button", FxId::lowCut, 1, 12.0f,
       [](FxPanelTest& t) { t.ui->click(t.ui->textPos("24 dB/Okt")); }, 24.0f},
      {"toggle button", FxId::limiter, 2, 0.0f,
       [](FxPanelTest& t) {
         // textPos takes the last occurrence, which is the lower of the two labels.
         const ImVec2 p = t.ui->textPos("aus");
         // The row's own switch: the one below the effect's switch.
         t.ui->click(ImVec2(p.x + 4, p.y + 4));
       },
       1.0f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    shown = r.id;
    bank().set(r.id, r.index, r.start);
    ui->move(ImVec2(1, 1));
    ui->frames(2);
    r.act(*this);
    ui->move(ImVec2(1, 1));
    EXPECT_NEAR(value(r.id, r.index), r.expect, 1e-4f);
    // The ten frames keep one row's click from pairing with the next row's into a double click.
    ui->frames(10); // past the double-click time
  }
}

// The curve's vertical fraction is 0.5 - dB / 40, cut to 0.05 above +18 dB and to 0.95 below -18
// dB. For example, +6 dB gives 0.35, so y = 40 + 35 = 75, and -18 dB gives exactly 0.95, the lower
// line.
TEST_F(FxPanelTest, EqCurveFollowsTheBankResponseAndStaysInsideItsLines) {
  InputFx& fx = bank();
  std::vector<ImVec2> pts;
  // 297 px give 99 intervals: points 0, 33, 66, 99 sit on 20 Hz, 200 Hz, 2 kHz and 20 kHz.
  const ImVec2 top(10.0f, 40.0f), size(297.0f, 100.0f);
  // These frequencies sit a decade apart, so on a log axis points 0, 33, 66 and 99 land on them.
  const double kAt[4] = {20.0, 200.0, 2000.0, 20000.0};
  struct Row {
    const char* name;
    float values[10];
    bool onTop, onBottom; // some point sits on the +18 / -18 dB line
  } rows[] = {
      {"podcast", {100, -2, 250, -3, 1.4f, 3500, 3, 1.2f, 10000, 2}, false, false},
      {"deep cuts", {500, -18, 100, -18, 0.3f, 3000, 0, 1, 8000, 0}, false, true},
      {"steep boosts", {500, 18, 400, 18, 0.3f, 3000, 18, 0.3f, 2000, 18}, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // All ten values are set one by one, so each row fully replaces the previous row's curve.
    for (int i = 0; i < 10; ++i) fx.set(FxId::eq, i, r.values[i]);
    eqCurvePoints(fx, top, size, pts);
    ASSERT_EQ(pts.size(), 100u);
    for (int k = 0; k < 4; ++k) {
      const ImVec2 p = pts[size_t(33 * k)];
      const double d = fx.eqResponseDb(kAt[k]);
      const double frac = d > 18.0 ? 0.05 : d < -18.0 ? 0.95 : 0.5 - d / 40.0;
      EXPECT_NEAR(p.x, top.x + 99.0f * float(k), 1e-3f);
      EXPECT_NEAR(p.y, top.y + frac * size.y, 1e-3);
    }
    bool onTop = false, onBottom = false;
    // Every point must stay within the two clip lines. onTop and onBottom record whether any point
    // is clipped to them, and each row states which of them it expects.
    for (const ImVec2& p : pts) {
      EXPECT_GE(p.y, top.y + 0.05f * size.y - 1e-3f);
      EXPECT_LE(p.y, top.y + 0.95f * size.y + 1e-3f);
      onTop = onTop || std::fabs(p.y - (top.y + 0.05f * size.y)) < 1e-3f;
      onBottom = onBottom || std::fabs(p.y - (top.y + 0.95f * size.y)) < 1e-3f;
    }
    EXPECT_EQ(onTop, r.onTop);
    EXPECT_EQ(onBottom, r.onBottom);
  }
}

// A user preset is saved first, so the list holds it beside the factory ones.
TEST_F(FxPanelTest, ChosenPresetWritesItsTenValues) {
  shown = FxId::eq;
  EqPreset mine = EqPresets::fromFx("Meine", bank());
  const float user[10] = {200, 4, 600, -5, 2, 4000, 6, 0.7f, 9000, -3};
  std::copy(user, user + 10, mine.values);
  std::string error;
  ASSERT_TRUE(EqPresets::save(mine, error)) << error;
  struct Row {
    const char* name;
    const float* values;
  } rows[] = {{"Podcast", kFactory[2].values},
              {"ASMR nah", kFactory[3].values},
              {"Meine", user},
              {"Neutral", kFactory[0].values}};
  // The combo shows the last chosen name, so the next click opens it through that label.
  const char* preview = "Neutral";
  ui->frame();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ui->click(ui->textPos(preview));
    ui->frame(); // a new popup sizes itself unseen first
    // A name from the list, used here only as a sign that the list is open.
    ASSERT_TRUE(ui->shows("Akustikgitarre")) << ui->text();
    ui->click(ui->textPos(r.name));
    // The values are checked right after the click, before any further frame.
    for (int i = 0; i < 10; ++i) EXPECT_NEAR(value(FxId::eq, i), r.values[i], 1e-4f) << i;
    ui->frames(2);
    EXPECT_FALSE(ui->shows("Akustikgitarre")); // the list closed
    preview = r.name;
  }
}

// Each export goes into a fresh temporary directory that is removed at the end of the test.
TEST_F(FxPanelTest, ExportWritesAnImportableFileOrSaysItFailed) {
  shown = FxId::eq;
  ui->frame();
  char tmpl[] = "/tmp/velto-fxpanel-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // No hook: the button does nothing.
  gPickedPath = dir + "/none.veltoeq";
  // With no save hook set, the click writes nothing and shows no message.
  ui->click(ui->textPos("Exportieren"));
  EXPECT_FALSE(std::filesystem::exists(gPickedPath));
  EXPECT_FALSE(ui->shows("exportiert"));
  gSavePicker = pickPath;
  // A plain file used as a path component, and a directory carrying the export suffix, make the
  // two path errors.
  std::ofstream(dir + "/Datei") << "kein Ordner";
  std::filesystem::create_directory(dir + "/Ordner.veltoeq");
  // An existing export that the failing rows try to replace.
  const std::string kept = dir + "/Alt.veltoeq", older = "# velto-eq 1\nname=Alt\n";
  std::ofstream(kept) << older;
  struct Row {
    std::string path;
    const char* message;
    const char* storedName; // null: nothing written there
    bool fullDisk;          // every write fails as on a full disk
  } rows[] = {
      {dir + "/Mein Klang.veltoeq", "exportiert", "Mein Klang", false},
      {dir + "/.versteckt.veltoeq", "exportiert", "EQ", false},
      {dir + "/fehlt/a.veltoeq", "nicht geschrieben: Datei oder Ordner nicht gefunden", nullptr,
       false},
      {dir + "/Datei/a.veltoeq", "nicht geschrieben: ein Teil des Pfads ist kein Ordner", nullptr,
       false},
      {dir + "/Ordner.veltoeq", "nicht geschrieben: ist ein Ordner", nullptr, false},
      {dir + "/Voll.veltoeq", "nicht geschrieben: Datei zu groß", nullptr, true},
      {kept, "nicht geschrieben: Datei zu groß", nullptr, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    gPickedPath = r.path;
    {
      // The limit is held only for the click and the frame that delivers the chooser's answer; it
      // ends at the closing brace.
      std::optional<test::FileSizeLimit> full;
      if (r.fullDisk) full.emplace(0);
      ui->click(ui->textPos("Exportieren"));
      ui->frame();
    }
    EXPECT_TRUE(ui->shows(r.message)) << ui->text();
    if (!r.storedName) {
      // Among the failed rows, only the kept older file exists as a regular file.
      EXPECT_EQ(std::filesystem::is_regular_file(r.path), r.path == kept);
      ui->frames(10);
      continue;
    }
    EqPreset read;
    // The written file must parse back as a preset holding the bank's current values.
    ASSERT_TRUE(EqPresets::parse(readAll(r.path), read));
    EXPECT_EQ(read.name, r.storedName);
    for (int i = 0; i < 10; ++i) EXPECT_NEAR(read.values[i], value(FxId::eq, i), 1e-3f);
    ui->frames(10);
  }
  // A failed export leaves an older file whole and nothing half-written beside it.
  EXPECT_EQ(readAll(kept), older);
  // Listing the directory shows that no temporary or partial file was left behind.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"Mein Klang.veltoeq", ".versteckt.veltoeq", "Datei",
                                          "Ordner.veltoeq", "Alt.veltoeq"}));
  std::filesystem::remove_all(dir);
}

TEST_F(FxPanelTest, ImportKeepsAPresetOfTheSameNameAndAppliesTheFile) {
  shown = FxId::eq;
  ui->frame();
  gFilePicker = pickFile;
  // The import file is placed in the home directory and rewritten for each row.
  gPickedPath = std::string(std::getenv("HOME")) + "/in.veltoeq";
  struct Row {
    const char* text;
    const char* message;
    const char* savedAs; // null: nothing imported
    float lowGain;
  } rows[] = {
      {"# velto-eq 1\nname=Klang\nlow-gain=5\n", "importiert: Klang", "Klang", 5.0f},
      {"# velto-eq 1\nname=Klang\nlow-gain=-4\n", "importiert: Klang (2) (Name war vergeben",
       "Klang (2)", -4.0f},
      {"# velto-eq 1\nname=Podcast\nlow-gain=7\n", "importiert: Podcast (Import)",
       "Podcast (Import)", 7.0f},
      {"kein Inhalt\n", "keine EQ-Vorlage", nullptr, 7.0f},
  };
  // The same name a second time gets " (2)", and a factory preset's name gets " (Import)". A file
  // that is no preset leaves the low gain at the previous row's 7.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    std::ofstream(gPickedPath) << r.text;
    ui->click(ui->textPos("Importieren"));
    ui->frame();
    EXPECT_TRUE(ui->shows(r.message)) << ui->text();
    // A successful import is applied to the bank as well as saved.
    EXPECT_NEAR(value(FxId::eq, 1), r.lowGain, 1e-4f);
    EqPreset p;
    if (r.savedAs) {
      EXPECT_TRUE(EqPresets::find(r.savedAs, p) && p.values[1] == r.lowGain);
    }
    ui->frames(10);
  }
  // The first import, saved as "Klang", must still hold its own low gain.
  EqPreset first;
  ASSERT_TRUE(EqPresets::find("Klang", first));
  EXPECT_EQ(first.values[1], 5.0f); // the second import did not replace it
}

} // namespace
} // namespace velto
