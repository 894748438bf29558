/*
 * Tests the program-text catalogue loader against files written into a fresh temporary directory
 * for each test. The fixture points a ProgramTextsManager at that directory. Each test writes a
 * catalogue, asks the manager for a section's texts and looks texts up by key and id. The tests
 * cover how language and file prefix choose the file, escape decoding, key filtering, fallback
 * messages, UTF-16 output, and refusal of malformed or randomly damaged files. The last test maps
 * the LANG variable to language numbers.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/CatalogueFile.h"
#include "util/ProgramTextsManager.h"

namespace {

namespace fs = std::filesystem;

// Writes a catalogue file in the binary format the library reads.
std::string catalogue(const std::vector<qel::test::CatalogueSection>& sections, const std::string& version = "1.0") {
  return qel::test::catalogueFile(sections, version);
}

class ProgramTextsTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the Xs in place, so the array must be writable; each test gets its own
    // directory.
    char pattern[] = "/tmp/qel-texts-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    manager_.setDirectory(dir_.c_str());
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  // Defaults ask for section 961 with key 1 and filter 1; a null result means the file is missing
  // or refused, and the wrapper deletes the texts at scope end.
  std::unique_ptr<ProgramTexts> load(int section = 961, int key = 1, int filter = 1) {
    return std::unique_ptr<ProgramTexts>(manager_.loadTexts(section, key, filter, nullptr));
  }

  fs::path dir_;
  ProgramTextsManager manager_;
};

TEST_F(ProgramTextsTest, LanguageFileSelectionAndFallback) {
  write("english.dat", catalogue({{961, {{1, 5, "english"}}}}));
  manager_.setLanguage(1);
  // Language 1 looks for deutsch.dat; while that file is missing, the path falls back to
  // english.dat.
  EXPECT_EQ(manager_.getFilePath(), (dir_ / "english.dat").string()) << "missing German file falls back";
  write("deutsch.dat", catalogue({{961, {{1, 5, "deutsch"}}}}));
  manager_.setDirectory((dir_.string() + "/").c_str());
  EXPECT_EQ(manager_.getFilePath(), (dir_ / "deutsch.dat").string()) << "no second separator";
  auto texts = load();
  ASSERT_NE(texts, nullptr);
  EXPECT_STREQ(texts->getText(1, 5, 1, nullptr, nullptr, 0), "deutsch");

  manager_.setLanguage(2);  // reloads the registered catalogue from the English file
  EXPECT_STREQ(texts->getText(1, 5, 1, nullptr, nullptr, 0), "english");

  manager_.setFilePrefix("pki");
  manager_.setLanguage(4);
  // Once a prefix is set, the language chooses a file suffix instead of a whole file name, with en
  // as the fallback.
  EXPECT_EQ(manager_.getFilePath(), (dir_ / "pki.en").string()) << "French missing: English suffix";
  write("pki.fr", catalogue({}));
  // Setting the prefix again makes the manager look again and find the file written since.
  manager_.setFilePrefix("pki");
  EXPECT_EQ(manager_.getFilePath(), (dir_ / "pki.fr").string());
}

TEST_F(ProgramTextsTest, LookupsFiltersAndMissingTexts) {
  write("english.dat", catalogue({{7, {{2, 1, "other key"}}},
                                  {961, {{1, 10, "line\\none"}, {2, 10, "key two"}, {1, 11, "\\q\\t\\\\x"}}}}));
  // Key 1 with filter 1 keeps only the key-1 entries of section 961, so the key-2 text is not
  // loaded.
  auto filtered = load(961, 1, 1);
  ASSERT_NE(filtered, nullptr);
  EXPECT_STREQ(filtered->getText(1, 10, 1, nullptr, nullptr, 0), "line\none");
  EXPECT_STREQ(filtered->getText(1, 11, 1, nullptr, nullptr, 0), "q\t\\x");
  EXPECT_STREQ(filtered->getText(2, 10, 1, "default", nullptr, 0), "default") << "key 2 filtered out";
  // A missing text reads as key, id and a fixed note when the third argument is 1; when it is 0,
  // the key is left out.
  EXPECT_STREQ(filtered->getText(1, 99, 1, nullptr, nullptr, 0), "1 99 (Text missing)");
  EXPECT_STREQ(filtered->getText(1, 99, 0, nullptr, nullptr, 0), "99 (Text missing)");

  auto all = load(961, 0, 0);
  ASSERT_NE(all, nullptr);
  EXPECT_STREQ(all->getText(2, 10, 1, nullptr, nullptr, 0), "key two");
  EXPECT_STREQ(all->getText(2, 10, 0, nullptr, nullptr, 0), "line\none") << "first by id without key";

  char small[5];
  // A copy into the caller's buffer is cut to size - 1 characters and ended with NUL, so five
  // bytes hold four characters.
  all->getText(2, 10, 1, nullptr, small, sizeof small);
  EXPECT_STREQ(small, "key ");

  const char* first = all->getText(0, 1, 0, nullptr, nullptr, 0);
  const char* second = all->getText(0, 2, 0, nullptr, nullptr, 0);
  EXPECT_STREQ(first, "1 (Text missing)") << "the last two answers stay valid";
  EXPECT_STREQ(second, "2 (Text missing)");

  EXPECT_EQ(std::u16string(all->getTextW(2, 10, 1, nullptr, nullptr, 0)), u"key two");
  auto dummy = CreateDummyProgramTexts();
  EXPECT_EQ(std::u16string(dummy->getTextW(0, 3, 0, nullptr, nullptr, 0)), u"3 (Text missing)");
}

TEST_F(ProgramTextsTest, AnsiTextsBecomeUtf16) {
  write("english.dat", catalogue({{961, {{1, 1, "\x80 \xE9"}}}}));
  auto texts = load();
  ASSERT_NE(texts, nullptr);
  EXPECT_EQ(std::u16string(texts->getTextW(1, 1, 1, nullptr, nullptr, 0)), u"\u20AC \u00E9");
}

TEST_F(ProgramTextsTest, BadFilesGiveNoCatalogue) {
  const std::string good = catalogue({{961, {{1, 1, "a"}, {1, 2, "b"}}}});
  // The last record, for text b, spans 18 bytes: a 4-byte head and 13 fixed bytes before the
  // one-byte text. Its length field's low byte holds 14, the count after the head.
  const std::size_t lastRecord = good.size() - (4 + 13 + 1);
  std::string overlong = good;
  overlong[lastRecord + 1] = '\x01';  // record length 14 + 256 = 270
  std::string textPastRecord = good;
  // Offset 12 after the head is the byte just before the text, which is read as the text's length.
  textPastRecord[lastRecord + 4 + 12] = '\x40';  // the text's length byte says 64
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"version 1.1", catalogue({{961, {{1, 1, "a"}}}}, "1.1")},
      {"missing section", catalogue({{960, {{1, 1, "a"}}}})},
      {"truncated record", good.substr(0, good.size() - 1)},
      {"record longer than 268", overlong},
      {"text past its record", textPastRecord},
      {"directory shorter than announced", good.substr(0, 40)},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    write("english.dat", c.content);
    EXPECT_EQ(load(), nullptr) << c.name;
  }
  write("english.dat", good);
  EXPECT_NE(load(), nullptr);
}

TEST_F(ProgramTextsTest, RandomFilesNeverCrash) {
  const std::string good = catalogue({{961, {{1, 1, "abc"}, {1, 2, "\\n\\0x"}, {2, 3, "def"}}}});
  // A fixed seed makes every run try the same 500 damaged files.
  std::srand(12345);
  for (int round = 0; round < 500; ++round) {
    std::string mutated = good;
    for (int flips = 1 + std::rand() % 4; flips > 0; --flips) {
      mutated[std::rand() % mutated.size()] = static_cast<char>(std::rand());
    }
    // Every seventh round also cuts the file short, reaching the truncation paths.
    if (round % 7 == 0) {
      mutated.resize(std::rand() % mutated.size());
    }
    write("english.dat", mutated);
    // Passing means only that neither loading nor one lookup crashes; a damaged file may be loaded
    // or refused.
    if (auto texts = load()) {
      texts->getText(1, 1, 1, nullptr, nullptr, 0);
    }
  }
}

TEST(ProgramTextsLocale, LanguageFromLocale) {
  const struct {
    const char* lang;
    int language;
  } cases[] = {{"de_DE.UTF-8", 1}, {"fr_FR", 4}, {"sv_SE.UTF-8", 6}, {"pl", 11},
               {"en_US.UTF-8", 2}, {"C", 2},      {"ja_JP", 2}};
  // Both variables take precedence over LANG in the standard locale lookup, so they are cleared to
  // let LANG decide.
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  for (const auto& c : cases) {
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(LanguageFromLocale(), c.language) << c.lang;
  }
}

}  // namespace
