// The EQ preset store in a fresh HOME: factory presets, saving, listing, applying, removing,
// importing and exporting ".veltoeq" files, and the refusals with their German messages.
#include "effects/eq_presets.h"
#include "effects/input_fx.h"
#include "tests/support/dispatch_fixture.h"
#include "tests/support/file_size_limit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

namespace velto {
namespace {

namespace fs = std::filesystem;

// Ten band values in the order the file format writes its keys: low frequency and gain, mid1
// frequency, gain and q, mid2 frequency, gain and q, high frequency and gain. A parse fills in
// these same values for keys a file leaves out.
constexpr float kNeutral[10] = {100, 0, 400, 0, 1, 3000, 0, 1, 8000, 0};

class EqPresetStore : public test::DispatchTest {
protected:
  // Where the store is expected to keep user presets under the test's home_; the first test checks
  // that EqPresets::folder() gives exactly this path.
  std::string folder() const { return home_ + "/Library/Application Support/Velto/eq"; }
  // Creates the parent folders first, so a test can place files before the store has made its
  // folder. Binary mode keeps bytes such as "\r\n" exactly as given.
  static void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const std::string& path) {
    std::stringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
  }
  // User presets in the order all() returns them; factory presets are dropped.
  static std::vector<std::string> userNames() {
    std::vector<std::string> out;
    for (const EqPreset& p : EqPresets::all()) {
      if (!p.factory) out.push_back(p.name);
    }
    return out;
  }
  // Copies exactly ten floats, so values must point to at least ten.
  static EqPreset preset(const std::string& name, const float* values = kNeutral) {
    EqPreset p;
    p.name = name;
    std::copy(values, values + 10, p.values);
    return p;
  }
  // Holds the last refusal message. A successful save does not clear it, so NameRules clears it
  // before each case.
  std::string error;
};

TEST_F(EqPresetStore, FactoryPresetsComeFirstAndNeutralIsTheTableDefault) {
  EXPECT_EQ(EqPresets::folder(), folder());
  const auto all = EqPresets::all(); // no folder yet: only the factory presets
  ASSERT_EQ(all.size(), 5u);
  const char* expected[] = {"Neutral", "Stimme warm", "Podcast", "ASMR nah", "Akustikgitarre"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(all[i].name, expected[i]);
    EXPECT_TRUE(all[i].factory);
  }
  // "Neutral" matches the EQ parameter defaults field by field.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(all[0].values[i], kFx[FxId::eq].params[i].defaultValue);
  EXPECT_EQ(all[2].values[4], 1.4f); // "Podcast" mid1-q
  // Listing the presets does not create the folder.
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(EqPresetStore, SavingWritesTheFileFormatCreatingTheFolders) {
  const float warm[10] = {120, 3, 350, -2, 1.2f, 3000, 1, 1, 10000, -1.5f};
  ASSERT_TRUE(EqPresets::save(preset("Warm", warm), error)) << error;
  // The file has a "# velto-eq 1" header, then the name line, then the ten values in kNeutral key
  // order. Floats come out short, for example 1.2f is written as "1.2" and not with extra digits.
  EXPECT_EQ(read(folder() + "/Warm.veltoeq"),
            "# velto-eq 1\nname=Warm\nlow-frequency=120\nlow-gain=3\nmid1-frequency=350\n"
            "mid1-gain=-2\nmid1-q=1.2\nmid2-frequency=3000\nmid2-gain=1\nmid2-q=1\n"
            "high-frequency=10000\nhigh-gain=-1.5\n");
  EqPreset found;
  ASSERT_TRUE(EqPresets::find("Warm", found));
  EXPECT_FALSE(found.factory);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(found.values[i], warm[i]);

  // A factory name is refused, but only on an exact match, so "neutral" is saved.
  EXPECT_FALSE(EqPresets::save(preset("Neutral"), error));
  EXPECT_EQ(error, "Name einer Werksvorlage");
  EXPECT_TRUE(EqPresets::save(preset("neutral"), error)); // the comparison is exact
}

TEST_F(EqPresetStore, NameRules) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"a", true},
      {std::string(60, 'x'), true},
      {std::string(61, 'x'), false},
      {"", false},
      {".versteckt", false},
      {"a.b", true},
      {"Sprache/Musik", false},
      {"Teil:1", false},
      {"Größe über alles", true},
      {"Tab\there", false},
      {"Zeile\nzwei", false},
      {std::string("null\0x", 6), false},
      {"del\x7f", false},
      {"\x1b[31mrot", false},
  };
  // Of the 14 cases, four are valid. The limit is 60 characters, and a name may not start with a
  // dot, contain '/' or ':', or contain a control byte such as tab, newline, NUL, DEL or ESC.
  for (const auto& c : cases) {
    EXPECT_EQ(EqPresets::validName(c.name), c.valid) << "'" << c.name << "'";
    error.clear();
    EXPECT_EQ(EqPresets::save(preset(c.name), error), c.valid) << "'" << c.name << "'";
    EXPECT_EQ(error, c.valid ? "" : "Name ungültig");
  }
  // Only the four valid names produced files; every refused save wrote nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 4);
}

// Listing uses each file's name line, not its stem, and sorts by bytes, so uppercase comes before
// lowercase: "B" (0x42) < "Ein…" < "Innen" < "a" < "b".
TEST_F(EqPresetStore, ListingReadsNameLinesOfStemmedFilesInByteOrder) {
  for (const char* name : {"b", "B", "a"}) ASSERT_TRUE(EqPresets::save(preset(name), error));
  write(folder() + "/datei.veltoeq", "# velto-eq 1\nname=Innen\n"); // named by its line
  write(folder() + "/x.veltoeq", "# velto-eq 1\nname=Ein Buchstabe\n");
  // A file whose name is only the extension is skipped, as are the ".txt" file and the folder
  // ending in ".veltoeq".
  write(folder() + "/.veltoeq", "# velto-eq 1\nname=Nur Endung\n");
  write(folder() + "/y.txt", "# velto-eq 1\nname=Andere Endung\n");
  fs::create_directories(folder() + "/ordner.veltoeq");
  EXPECT_EQ(userNames(), (std::vector<std::string>{"B", "Ein Buchstabe", "Innen", "a", "b"}));
}

TEST_F(EqPresetStore, ReadingIsTolerantOfOrderCaseAndMissingLines) {
  EqPreset p;
  ASSERT_TRUE(EqPresets::parse("# velto-eq 1\n"
                               "mid1-q=50\n"    // clamped to 10
                               "LOW-GAIN=4.5\n" // key without regard to case
                               "ohne Gleichheitszeichen\n"
                               "farbe=blau\n"    // unknown key
                               "mid2-gain=abc\n" // no number reads as 0
                               "high-gain=-40\n" // clamped to -18
                               "name=Lose  \n",  // the whole rest, spaces too
                               p));
  EXPECT_EQ(p.name, "Lose  ");
  // The values traced through parse: low-gain 4.5 is read despite its uppercase key. mid1-q 50 is
  // clamped to 10 and high-gain -40 to -18. mid2-gain "abc" reads as 0, and every key not present
  // keeps its kNeutral value.
  const float want[10] = {100, 4.5f, 400, 0, 10, 3000, 0, 1, 8000, -18};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p.values[i], want[i]) << i;
}

// Each file is refused for a different reason. The version is wrong, there is extra space or "\r"
// after the header, the header is missing, there is no name or the name is invalid, a value is
// NaN, infinite or too large for a float, or the file is empty. Unlike 50 for mid1-q, these values
// are refused rather than clamped.
TEST_F(EqPresetStore, ForeignAndDamagedFilesAreRefusedAndSkipped) {
  const char* bad[] = {
      "# velto-eq 2\nname=Version\n",
      "# velto-eq 1 \nname=Leerzeichen\n",
      "# velto-eq 1\r\nname=Windows\r\n",
      "name=Ohne Kopf\n",
      "# velto-eq 1\nlow-gain=3\n",
      "# velto-eq 1\nname=.versteckt\n",
      "# velto-eq 1\nname=Zeile\x1b\n",
      "# velto-eq 1\nname=NaN\nmid1-gain=nan\n",
      "# velto-eq 1\nname=Inf\nlow-frequency=inf\n",
      "# velto-eq 1\nname=Riesig\nhigh-gain=1e40\n",
      "",
  };
  int n = 0;
  for (const char* text : bad) {
    const std::string path = folder() + "/" + std::to_string(n++) + ".veltoeq";
    write(path, text);
    std::string name = "unverändert";
    EXPECT_FALSE(EqPresets::importFrom(path, name, error)) << text;
    EXPECT_EQ(error, "keine EQ-Vorlage") << text;
    // On refusal the name output is left as it was.
    EXPECT_EQ(name, "unverändert");
  }
  // The damaged files sit in the preset folder, yet all() lists none of them.
  EXPECT_TRUE(userNames().empty());
  std::string name;
  EXPECT_FALSE(EqPresets::importFrom(home_ + "/fehlt.veltoeq", name, error));
  EXPECT_EQ(error, "Datei nicht lesbar");
  // A path that is missing and a path that is a folder both give the same message.
  EXPECT_FALSE(EqPresets::importFrom(folder(), name, error)); // a folder
  EXPECT_EQ(error, "Datei nicht lesbar");
}

TEST_F(EqPresetStore, ImportExportAndRemove) {
  const std::string source = home_ + "/Downloads/p.veltoeq";
  write(source, "# velto-eq 1\nname=Podcast\nlow-gain=5\n");
  std::string name;
  ASSERT_TRUE(EqPresets::importFrom(source, name, error)) << error;
  // An import whose name matches the factory "Podcast" is stored under "Podcast (Import)".
  EXPECT_EQ(name, "Podcast (Import)");
  EqPreset p;
  ASSERT_TRUE(EqPresets::find("Podcast (Import)", p));
  EXPECT_EQ(p.values[1], 5.0f);

  const std::string target = home_ + "/export.veltoeq";
  // Factory presets can be exported too; the result parses back with the preset's values.
  ASSERT_TRUE(EqPresets::exportTo("Akustikgitarre", target, error)) << error;
  ASSERT_TRUE(EqPresets::parse(read(target), p));
  EXPECT_EQ(p.name, "Akustikgitarre");
  EXPECT_EQ(p.values[4], 1.5f);
  EXPECT_FALSE(EqPresets::exportTo("Unbekannt", target, error));
  EXPECT_EQ(error, "nicht gefunden");
  EXPECT_FALSE(EqPresets::exportTo("Neutral", home_ + "/fehlt/x.veltoeq", error));
  // A failed export gives "nicht geschrieben: " followed by the reason the write failed.
  EXPECT_EQ(error, "nicht geschrieben: Datei oder Ordner nicht gefunden");

  ASSERT_TRUE(EqPresets::remove("Podcast (Import)", error)) << error;
  EXPECT_TRUE(userNames().empty());
  // Factory presets cannot be removed, and names are matched by exact case.
  EXPECT_FALSE(EqPresets::remove("Stimme warm", error));
  EXPECT_EQ(error, "Werksvorlage");
  EXPECT_FALSE(EqPresets::remove("podcast (import)", error)); // case matters
  EXPECT_EQ(error, "nicht gefunden");
}

// A write that fails on the way (a full disk, a folder or a FIFO in the way) says why, leaves
// an older file as it was and nothing half-written beside it.
TEST_F(EqPresetStore, FailedWriteLeavesNoPartialFileAndSaysWhy) {
  const std::string out = home_ + "/out";
  fs::create_directories(out + "/Ordner.veltoeq");
  write(out + "/Datei", "kein Ordner");
  write(out + "/Alt.veltoeq", "# velto-eq 1\nname=Alt\n");
  // A FIFO is not a regular file, so the export has to refuse it rather than block writing into
  // it.
  ASSERT_EQ(::mkfifo((out + "/Rohr.veltoeq").c_str(), 0600), 0);
  ASSERT_TRUE(EqPresets::save(preset("Mein EQ"), error)) << error;
  const std::string saved = read(folder() + "/Mein EQ.veltoeq");
  struct Case {
    std::string path; // empty: saving "Mein EQ" again
    bool fullDisk;
    const char* error;
  } cases[] = {
      {out + "/Alt.veltoeq", true, "nicht geschrieben: Datei zu groß"},
      {out + "/Neu.veltoeq", true, "nicht geschrieben: Datei zu groß"},
      {out + "/Ordner.veltoeq", false, "nicht geschrieben: ist ein Ordner"},
      {out + "/Rohr.veltoeq", false, "nicht geschrieben: keine gewöhnliche Datei"},
      {out + "/Datei/x.veltoeq", false, "nicht geschrieben: ein Teil des Pfads ist kein Ordner"},
      {"", true, "nicht gespeichert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // test::FileSizeLimit(0) stands in for a full disk; reset() lifts it before the checks, so
    // later cases and the final export have room.
    std::optional<test::FileSizeLimit> full;
    if (c.fullDisk) full.emplace(0);
    const float louder[10] = {100, 6, 400, 0, 1, 3000, 0, 1, 8000, 0};
    const bool ok = c.path.empty() ? EqPresets::save(preset("Mein EQ", louder), error)
                                   : EqPresets::exportTo("Podcast", c.path, error);
    full.reset();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, c.error);
  }
  // The full disk left the older file byte for byte as it was.
  EXPECT_EQ(read(out + "/Alt.veltoeq"), "# velto-eq 1\nname=Alt\n");
  EXPECT_EQ(read(folder() + "/Mein EQ.veltoeq"), saved);
  std::set<std::string> names;
  // The exact set of file names shows that no temporary or partial file was left in either folder.
  for (const std::string& dir : {out, folder()}) {
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  }
  EXPECT_EQ(names, (std::set<std::string>{"Alt.veltoeq", "Datei", "Ordner.veltoeq", "Rohr.veltoeq",
                                          "Mein EQ.veltoeq"}));
  // With room again the export replaces the older file whole.
  ASSERT_TRUE(EqPresets::exportTo("Podcast", out + "/Alt.veltoeq", error)) << error;
  EqPreset p;
  ASSERT_TRUE(EqPresets::parse(read(out + "/Alt.veltoeq"), p));
  EXPECT_EQ(p.name, "Podcast");
}

TEST_F(EqPresetStore, SaveFailsWhenTheFolderCannotBeMade) {
  // Making "Library" a file stops the preset folder from being created, so save fails with "nicht
  // gespeichert".
  write(home_ + "/Library", "eine Datei, kein Ordner");
  EXPECT_FALSE(EqPresets::save(preset("Irgendwas"), error));
  EXPECT_EQ(error, "nicht gespeichert");
}

TEST_F(EqPresetStore, PresetsMoveBetweenBanksThroughTheirValues) {
  auto from = std::make_unique<InputFx>();
  const float values[10] = {150, -4, 500, -1, 1, 5000, 2, 0.8f, 12000, 4};
  for (int i = 0; i < 10; ++i) from->set(FxId::eq, i, values[i]);
  // fromFx copies the bank's ten EQ parameters into a preset with the given name.
  ASSERT_TRUE(EqPresets::save(EqPresets::fromFx("Kopie", *from), error)) << error;
  auto to = std::make_unique<InputFx>();
  EqPreset p;
  ASSERT_TRUE(EqPresets::find("Kopie", p));
  EqPresets::apply(p, *to);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(to->params[FxId::eq][i].load(), values[i]) << i;
  // apply writes only the parameters; it does not turn the EQ on.
  EXPECT_FALSE(to->enabled[FxId::eq].load()); // the switch is left alone

  // Out of range is clamped on the way in; a value that is no number is refused everywhere.
  p.values[0] = 5.0f;
  p.values[3] = std::numeric_limits<float>::quiet_NaN();
  EqPresets::apply(p, *to);
  // A low frequency of 5 is raised to 20. The NaN for mid1-gain is skipped, so -1 from the earlier
  // apply stays.
  EXPECT_EQ(to->params[FxId::eq][0].load(), 20.0f);
  EXPECT_EQ(to->params[FxId::eq][3].load(), -1.0f);
  // save refuses the NaN outright rather than clamping it.
  EXPECT_FALSE(EqPresets::save(p, error));
  EXPECT_EQ(error, "nicht gespeichert");
}

} // namespace
} // namespace velto
