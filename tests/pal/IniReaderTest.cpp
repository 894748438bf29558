/*
 * Tests IniReader's key=value parsing and the LineParser it builds on. Redefining a key, with case
 * folded when the load ignores case, drops the earlier entry and appends the new one, so entries
 * follow the order of their last definition. LineParser hands each line to a LineCallback between
 * begin() and end(), sets the callback's parser member only while parsing, and stops when
 * handleLine returns false. A seeded fuzz loop checks the invariants that any loaded entry list
 * keeps.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "pal/FsError.h"
#include "pal/IniReader.h"
#include "pal/Text.h"
#include "support/TempDir.h"

namespace qel::aux {
namespace {

using Entries = std::vector<IniReader::Entry>;

Entries load(const std::string& content, bool caseSensitive) {
  const test::TempDir dir;
  IniReader reader;
  reader.load(dir.write("x.ini", content), caseSensitive);
  // The entries are returned by value, so they outlive the TempDir, which is removed on return.
  return reader.entries();
}

TEST(IniReader, EntriesFromLines) {
  struct Case {
    const char* name;
    std::string content;
    bool caseSensitive;
    Entries expected;
  };
  const Case cases[] = {
      {"redefinition without case", "Key=1\nother=2\nKEY=3\n", false, {{"other", "2"}, {"KEY", "3"}}},
      {"redefinition with case", "Key=1\nother=2\nKEY=3\nKey=4\n", true, {{"other", "2"}, {"KEY", "3"}, {"Key", "4"}}},
      {"comments and junk", "# comment\n\n   \nno equals sign\npath = /opt/x  # trailing\n=v\nk=\na=b=c\nkey==value\n",
       false, {{"path", "/opt/x"}, {"key", "value"}}},
      {"CRLF line ends", "a = 1\r\nb=2\r\n\r\nc=3", false, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"hash in value", "url=http://x/#frag\n", false, {{"url", "http://x/"}}},
      {"empty file", "", false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(load(c.content, c.caseSensitive), c.expected) << c.name;
  }
}

TEST(IniReader, RemoveAndMap) {
  IniReader reader;
  reader.setCaseSensitive(true);
  for (const char* line : {"a=1", "A=2", "b=3"}) {
    // Lines are fed without a file; with case sensitivity, a and A are separate keys, and remove
    // drops only A.
    reader.handleLine(line);
  }
  reader.remove("A");
  EXPECT_EQ(reader.entries(), (Entries{{"a", "1"}, {"b", "3"}}));
  const auto map = reader.toMap();
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("b"), "3");
}

// Records what the parser delivers.
struct Recorder : LineParser::LineCallback {
  std::vector<std::string> lines;
  std::vector<std::string> events;
  // SIZE_MAX means never stop; handleLine returns false once stopAfter lines have been recorded.
  std::size_t stopAfter = SIZE_MAX;
  bool sawParser = false;

  bool handleLine(const std::string& line) override {
    sawParser = parser != nullptr;
    lines.push_back(line);
    return lines.size() < stopAfter;
  }
  void begin() override { events.push_back("begin"); }
  void end() override { events.push_back("end"); }
};

TEST(LineParser, DeliversLinesAndStopsOnRequest) {
  const test::TempDir dir;
  struct Case {
    std::string content;
    std::vector<std::string> expected;
  };
  // \n, \r\n and a final lone \r are stripped. A trailing newline adds no empty line, but a blank
  // line in the middle does; a NUL byte stays inside the line, which is why lengths are given
  // explicitly.
  const Case cases[] = {
      {"a\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\n\n", {"a", ""}},
      {"\n", {""}},
      {"", {}},
      {"x\r\ny\r", {"x", "y"}},
      {std::string("nul\0byte\n", 9), {std::string("nul\0byte", 8)}},
  };
  // One parser is reused for every case, which also checks that nothing carries over between
  // parses.
  LineParser parser;
  for (const auto& c : cases) {
    Recorder recorder;
    parser.parse(dir.write("lines", c.content), recorder);
    EXPECT_EQ(recorder.lines, c.expected);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"begin", "end"}));
    EXPECT_EQ(recorder.parser, nullptr);
  }

  Recorder early;
  early.stopAfter = 2;
  parser.parse(dir.write("lines", "1\n2\n3\n"), early);
  EXPECT_EQ(early.lines, (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(early.sawParser);
}

TEST(LineParser, OpenFailuresRaiseTheFileErrors) {
  const test::TempDir dir;
  LineParser parser;
  Recorder recorder;
  // A failed open throws before begin(), so no events are recorded.
  EXPECT_THROW(parser.parse(dir.file("missing.ini"), recorder), NoSuchFileError);
  EXPECT_THROW(parser.parse(dir.path(), recorder), FileAccessError);
  EXPECT_TRUE(recorder.events.empty());
}

TEST(IniReader, SurvivesHostileFiles) {
  const test::TempDir dir;
  std::mt19937 random(20240601);
  // The explicit length of 13 keeps the embedded NUL; the alphabet mixes separators, comment and
  // line-end bytes with high bytes.
  const std::string alphabet("ab=# \t\r\n\x80\xff\0K", 13);
  for (int round = 0; round < 300; ++round) {
    std::string content;
    const int length = static_cast<int>(random() % 400);
    for (int i = 0; i < length; ++i) {
      content += alphabet[random() % alphabet.size()];
    }
    IniReader reader;
    reader.load(dir.write("fuzz.ini", content), round % 2 == 0);
    std::set<std::string> seen;
    for (const auto& [key, value] : reader.entries()) {
      ASSERT_FALSE(key.empty());
      ASSERT_FALSE(value.empty());
      ASSERT_EQ(key.find_first_of("#=\n"), std::string::npos);
      // When the load ignores case, keys must be unique after lower-casing.
      ASSERT_TRUE(seen.insert(round % 2 == 0 ? key : toLowerCopy(key)).second) << "key stored twice: " << key;
    }
  }
}

}  // namespace
}  // namespace qel::aux
