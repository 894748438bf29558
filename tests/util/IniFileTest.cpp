/*
 * Tests IniFile on in-memory texts and on temporary files. The areas covered are the line syntax,
 * typed getters, edits that keep the surrounding text, enumeration, saving with file modes and
 * failures, enciphered secrets, the free functions and a randomized mutation run. TextIni loads a
 * string through SetText and then applies parse flags. installCiphers gives an instance the XOR
 * callback pair that GetSecret and SetSecret call. File tests use TempDir, and the failing-write
 * test runs in a child process so its resource limit does not reach the test runner.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/RunInChild.h"
#include "support/TempDir.h"
#include "util/IniFile.h"

namespace {

using qel::test::TempDir;

// Test ciphers: a marker byte, then the text XORed with 0x5a.
int testEncrypt(const char* text, int length, std::uint8_t* out, int outSize, unsigned* outLength, int param) {
  // The cipher output is one marker byte longer than the text, so it returns 0 (failure) when
  // outSize cannot hold length + 1. Example: "a" (0x61) becomes 0xc0, 0x3b, which is the
  // "crypt:c03b" the tests read back as "a".
  if (length + 1 > outSize) return 0;
  // Adding param to the marker makes decryption check the parameter: with param 1 the marker is
  // 0xc1, so "crypt:c13b" deciphers only when param 1 is passed.
  out[0] = static_cast<std::uint8_t>(0xc0 + param);
  for (int i = 0; i < length; ++i) out[i + 1] = static_cast<std::uint8_t>(text[i] ^ 0x5a);
  *outLength = static_cast<unsigned>(length + 1);
  return 1;
}

int testDecrypt(const std::uint8_t* data, int length, char* out, int outSize, int param) {
  // Refuses empty input, a marker that does not match param, and input longer than outSize. The
  // length counts the marker, so length - 1 text bytes plus the terminator need exactly length
  // bytes.
  if (length < 1 || data[0] != 0xc0 + param || length > outSize) return 0;
  for (int i = 1; i < length; ++i) out[i - 1] = static_cast<char>(data[i] ^ 0x5a);
  // The terminator lands at index length - 1, which is inside out because length <= outSize was
  // checked.
  out[length - 1] = '\0';
  return 1;
}

void installCiphers(IniFile& ini) {
  ini.SetEncryptFunction(testEncrypt);
  ini.SetDecryptFunction(testDecrypt);
}

// An IniFile on a text instead of a file.
struct TextIni : IniFile {
  // Flags such as hashIsText and stripQuotes change how later getters parse the text given here.
  explicit TextIni(const std::string& text, int flags = 0) {
    SetText(text);
    SetFlags(flags);
  }
};

TEST(IniFile, ParsesTheFileSyntax) {
  struct Case {
    const char* name;
    int flags;
    std::string text;
    const char* section;
    const char* key;
    const char* value;  // null: the key is not found
  };
  // With "kk=" in front, 507 characters make a line of 510, the longest one read. The 508 of the
  // next case make 511, so that line is skipped and the later "kk=short" is found.
  const std::string v507(507, 'v');
  const Case cases[] = {
      {"plain", 0, "[General]\nPort=1\n", "General", "Port", "1"},
      {"section in other case", 0, "[general]\nport=1\n", "General", "PORT", "1"},
      {"blanks inside brackets", 0, "[ General ]\nPort=1\n", "General", "Port", nullptr},
      {"blanks before header", 0, "  \t[General]\nPort=1\n", "General", "Port", "1"},
      {"header after comment", 0, "# [General]\nPort=1\n", "General", "Port", nullptr},
      {"header closed on next line", 0, "[General\n]\nPort=1\n", "General", "Port", nullptr},
      {"blanks in key, comment", 0, "[S]\nmy key = my value  # comment\n", "S", "mykey", "my value"},
      {"blank in wanted key", 0, "[S]\nmykey=v\n", "S", "my key", "v"},
      {"escaped hash", 0, "[S]\nk=a##b\n", "S", "k", "a#b"},
      {"hash starts comment", 0, "[S]\nk=a#b\n", "S", "k", "a"},
      {"hash as text", IniFile::hashIsText, "[S]\nk=a # b\n", "S", "k", "a # b"},
      {"quoted", IniFile::stripQuotes, "[S]\nk= \"x # y\" \n", "S", "k", "x # y"},
      {"quotes kept", 0, "[S]\nk=\"x # y\"\n", "S", "k", "\"x"},
      {"inner quotes stay", IniFile::stripQuotes, "[S]\nk=\"a\"b\"\n", "S", "k", "a\"b"},
      {"unclosed quote", IniFile::stripQuotes, "[S]\nk=\"abc\n", "S", "k", ""},
      {"tabs dropped", 0, "[S]\nk=\ta\tb\t\n", "S", "k", "ab"},
      {"equals in value", 0, "[S]\nk=a=b\n", "S", "k", "a=b"},
      {"trailing controls", 0, "[S]\nk=v \x01\x7f\n", "S", "k", "v \x01\x7f"},
      {"trailing control", 0, "[S]\nk=v \x01\n", "S", "k", "v"},
      {"empty value", 0, "[S]\nk=\n", "S", "k", ""},
      {"comment line", 0, "[S]\n#k=v\n", "S", "k", nullptr},
      {"hash in key", 0, "[S]\nk#x=v\n", "S", "k", nullptr},
      {"no equals", 0, "[S]\nk\n", "S", "k", nullptr},
      {"other section", 0, "[A]\nk=1\n[B]\nj=2\n", "B", "k", nullptr},
      {"first match wins", 0, "[S]\nk=1\nk=2\n", "S", "k", "1"},
      {"CRLF", 0, "[S]\r\nk=v\r\n", "S", "k", "v"},
      {"CR only", 0, "[S]\rk=v\r", "S", "k", "v"},
      {"line of 510", 0, "[S]\nkk=" + v507 + "\n", "S", "kk", v507.c_str()},
      {"line of 511 skipped", 0, "[S]\nkk=" + std::string(508, 'v') + "\nkk=short\n", "S", "kk", "short"},
      {"no line break at end", 0, "[S]\nk=v", "S", "k", "v"},
  };
  for (const auto& c : cases) {
    const TextIni ini(c.text, c.flags);
    // The preset shows that a failed lookup clears the output to empty rather than leaving the old
    // content.
    std::string value = "unchanged";
    const bool found = ini.GetString(c.section, c.key, value);
    EXPECT_EQ(found, c.value != nullptr) << c.name;
    if (c.value != nullptr) {
      EXPECT_EQ(value, c.value) << c.name;
    } else {
      EXPECT_EQ(value, "") << c.name;
    }
  }
}

TEST(IniFile, TypedGetters) {
  // Entries are single bits, so names combine: "a, b|c" gives 1|2|4 = 7. The trailing {0, ""}
  // entry ends the table.
  static const IniTableEntry table[] = {{1, "a"}, {2, "b"}, {4, "c"}, {0, ""}};
  const TextIni ini(
      "[S]\nnum=12abc\nneg=-7\nhuge=99999999999\nflags=a, b|c\nbadflags=a;x\nenum=B\n"
      "bTrue=1\nbOn=on\nbYes=YES\nbZero=0\nbOff=Off\nbNo=no\nbOther=2\nbZeroes=00\n"
      "text=" + std::string(300, 't') + "\n");
  // A missing key returns false and stores the default, which is 0 when none is passed.
  int n = -1;
  EXPECT_FALSE(ini.GetInt("S", "missing", n));
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(ini.GetInt("S", "missing", n, 5));
  EXPECT_EQ(n, 5);
  // Only the leading digits count ("12abc" gives 12), and "99999999999" saturates at 2147483647.
  EXPECT_TRUE(ini.GetInt("S", "num", n));
  EXPECT_EQ(n, 12);
  EXPECT_TRUE(ini.GetInt("S", "neg", n));
  EXPECT_EQ(n, -7);
  EXPECT_TRUE(ini.GetInt("S", "huge", n));
  EXPECT_EQ(n, 2147483647);

  struct BoolCase {
    const char* key;
    int expected;  // with the default 7
  };
  // Only 1/on/yes and 0/off/no are understood, in any letter case. "2" and "00" leave the default
  // 7 but still return true, because the key exists.
  for (const auto& c : {BoolCase{"bTrue", 1}, BoolCase{"bOn", 1}, BoolCase{"bYes", 1}, BoolCase{"bZero", 0},
                        BoolCase{"bOff", 0}, BoolCase{"bNo", 0}, BoolCase{"bOther", 7},
                        BoolCase{"bZeroes", 7}}) {
    int b = -1;
    EXPECT_TRUE(ini.GetBool("S", c.key, b, 7)) << c.key;
    EXPECT_EQ(b, c.expected) << c.key;
  }

  int e = -1;
  EXPECT_TRUE(ini.GetEnum("S", "enum", table, e));
  EXPECT_EQ(e, 2);
  // "12abc" matches no table name, so the default 9 is stored and false returned.
  EXPECT_FALSE(ini.GetEnum("S", "num", table, e, 9));
  EXPECT_EQ(e, 9);

  int f = -1;
  EXPECT_TRUE(ini.GetFlags("S", "flags", table, f));
  EXPECT_EQ(f, 7);
  // "a;x" stops at the unknown part: false is returned with the flags parsed so far, here 1.
  EXPECT_FALSE(ini.GetFlags("S", "badflags", table, f));
  EXPECT_EQ(f, 1);

  // The std::string form caps a value at 255 characters (300 't' give 255). The buffer form keeps
  // size - 1 = 7 characters, and it cuts a default the same way ("default value" becomes
  // "default").
  std::string text;
  EXPECT_TRUE(ini.GetString("S", "text", text, std::string("dflt")));
  EXPECT_EQ(text.size(), 255u);
  EXPECT_FALSE(ini.GetString("S", "missing", text, std::string("dflt")));
  EXPECT_EQ(text, "dflt");
  char buf[8];
  EXPECT_TRUE(ini.GetString("S", "text", buf, sizeof buf));
  EXPECT_STREQ(buf, "ttttttt");
  EXPECT_FALSE(ini.GetString("S", "missing", buf, sizeof buf, "default value"));
  EXPECT_STREQ(buf, "default");

  // With a count of 6, the key "Reader2=y" matches a lookup of "Reader". Without a count only
  // "Reader" itself is tried, which is absent. The key match ignores case ("other") but the value
  // match does not ("Y").
  const TextIni multi("[S]\nReader1=x\nReader2=y\nOther=y\n");
  EXPECT_TRUE(multi.HasValue("S", "Reader", "y", 6));
  EXPECT_FALSE(multi.HasValue("S", "Reader", "y"));
  EXPECT_FALSE(multi.HasValue("S", "Reader", "Y", 6));
  EXPECT_TRUE(multi.HasValue("S", "other", "y"));
}

TEST(IniFile, EditsKeepTheRestOfTheText) {
  struct Case {
    const char* name;
    std::string text;
    std::string section;
    std::string key;
    std::string value;
    std::string expected;
  };
  // A replacement keeps the blanks and the trailing comment, and a value with "##" is replaced
  // whole. A '#' in a new value is written as "##", tabs are dropped and line breaks become
  // blanks. A new key goes at the end of its section, before the next header; a new section is
  // appended after two empty lines. A value is cut at 512 characters, but 511 'x' plus "#" would
  // become 513 with "##", so the hash is dropped rather than split.
  const Case cases[] = {
      {"replace keeps comment", "[S]\nk = old  # note\n", "S", "k", "new", "[S]\nk = new  # note\n"},
      {"replace escaped", "[S]\nk=a##b\nx=1\n", "S", "k", "c", "[S]\nk=c\nx=1\n"},
      {"replace empty value before comment", "[S]\nk=  # note\n", "S", "k", "v", "[S]\nk=  v# note\n"},
      {"hash escaped", "[S]\n", "S", "k", "a#b", "[S]\nk=a##b\n"},
      {"tab dropped, breaks blank", "[S]\n", "S", "k", "a\tb\r\nc", "[S]\nk=ab  c\n"},
      {"new key before next header", "[A]\nx=1\n[B]\ny=2\n", "A", "k", "v", "[A]\nx=1\nk=v\n[B]\ny=2\n"},
      {"new section", "[A]\nx=1\n", "B", "k", "v", "[A]\nx=1\n\n\n[B]\nk=v\n"},
      {"text without line break", "[A]\nx=1", "A", "k", "v", "[A]\nx=1\nk=v\n"},
      {"cut at 512", "[S]\n", "S", "k", std::string(600, 'x'), "[S]\nk=" + std::string(512, 'x') + "\n"},
      {"cut never splits ##", "[S]\n", "S", "k", std::string(511, 'x') + "#",
       "[S]\nk=" + std::string(511, 'x') + "\n"},
  };
  // Each edit must mark the instance dirty and change nothing but the edited line.
  for (const auto& c : cases) {
    TextIni ini(c.text);
    EXPECT_FALSE(ini.IsDirty()) << c.name;
    EXPECT_TRUE(ini.SetString(c.section, c.key, c.value)) << c.name;
    EXPECT_EQ(ini.Text(), c.expected) << c.name;
    EXPECT_TRUE(ini.IsDirty()) << c.name;
  }

  static const IniTableEntry table[] = {{1, "a"}, {2, "b"}, {4, "c"}, {0, ""}};
  TextIni ini("[S]\n");
  ini.SetInt("S", "i", -5);
  ini.SetBool("S", "b", 3);
  ini.SetBool("S", "f", 0);
  ini.SetFlags("S", "fl", table, 5);
  // SetBool writes On for any nonzero value, here 3. SetFlags with 5 = 1|4 writes "a,c" without a
  // blank.
  EXPECT_EQ(ini.Text(), "[S]\ni=-5\nb=On\nf=Off\nfl=a,c\n");
  std::string value;
  // A value with '#' is stored escaped and reads back unescaped.
  ini.SetString("S", "h", "a#b");
  EXPECT_TRUE(ini.GetString("S", "h", value));
  EXPECT_EQ(value, "a#b");

  // AppendKey adds a second "k" after an empty line instead of replacing the first, turns the line
  // break into a blank and creates the missing section U at the end.
  TextIni append("[S]\nk=1\n[T]\n");
  append.AppendKey("S", "k", "two\nlines");
  append.AppendKey("U", "n", "v");
  EXPECT_EQ(append.Text(), "[S]\nk=1\n\nk=two lines\n[T]\n\n\n[U]\nn=v\n");

  // Only section S is searched: "K=2" goes despite its case, while "k=4" under [T] stays. Removing
  // a section drops its header and all its lines, and the name matches in any case.
  TextIni remove("[S]\r\nk =1\r\nK=2\r\nz=3\r\n[T]\r\nk=4\r\n");
  EXPECT_TRUE(remove.RemoveKey("S", "k"));  // "k =1" has a blank before '=' and stays
  EXPECT_EQ(remove.Text(), "[S]\r\nk =1\r\nz=3\r\n[T]\r\nk=4\r\n");
  EXPECT_FALSE(remove.RemoveKey("S", "missing"));
  EXPECT_TRUE(remove.RemoveSection("s"));
  EXPECT_EQ(remove.Text(), "[T]\r\nk=4\r\n");
  EXPECT_FALSE(remove.RemoveSection("S"));
}

// The text holds a key before any header, a name with blanks inside brackets, a commented header,
// a line without '=' and a value of 300 characters.
TEST(IniFile, Enumeration) {
  TextIni ini(
      "top=0\n[First]\n a key = 1 # c\n# x=y\nnoequals\nb=2\n[ Second ]\n#[Hidden]\n"
      "[Third]\nlong=" + std::string(300, 'l') + "\nafter=1\n");
  std::vector<std::string> sections;
  std::string name;
  for (bool more = ini.FirstSection(name); more; more = ini.NextSection(name)) sections.push_back(name);
  // Names come back exactly as written between the brackets, including " Second ". The commented
  // header and the key before the first header give no section.
  EXPECT_EQ(sections, (std::vector<std::string>{"First", " Second ", "Third"}));

  std::vector<std::string> pairs;
  std::string key;
  std::string value;
  for (bool more = ini.FirstValue("first", key, value); more; more = ini.NextValue(key, value)) {
    pairs.push_back(key + "=" + value);
  }
  // Outer blanks of the key and the comment are trimmed, but the inner blank of "a key" stays, and
  // the section name matches in any case. The comment line and the line without '=' are skipped.
  EXPECT_EQ(pairs, (std::vector<std::string>{"a key=1", "b=2"}));
  // A value longer than 255 characters ends the enumeration.
  EXPECT_FALSE(ini.FirstValue("Third", key, value));
  EXPECT_FALSE(ini.FirstValue("Missing", key, value));
}

TEST(IniFile, LoadAndSaveFiles) {
  const TempDir dir;
  IniFile missing;
  // A failed Load leaves the text empty but keeps the path, so the later Save creates the file
  // with mode 0600. The new section follows two empty lines.
  EXPECT_FALSE(missing.Load(dir.file("missing.ini")));
  EXPECT_EQ(missing.Text(), "");
  missing.SetString("S", "k", "v");  // the path is kept: saving creates the file
  EXPECT_TRUE(missing.Save());
  EXPECT_EQ(TempDir::read(dir.file("missing.ini")), "\n\n[S]\nk=v\n");
  struct stat info {};
  ASSERT_EQ(::stat(dir.file("missing.ini").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const std::string path = dir.write("a.ini", "[S]\nk=v");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  {
    IniFile ini(path);
    // Loading adds the missing final line break in memory only; the unchanged Save leaves the file
    // as it was.
    EXPECT_EQ(ini.Text(), "[S]\nk=v\n");
    EXPECT_TRUE(ini.Save());  // unchanged: nothing written
    EXPECT_EQ(TempDir::read(path), "[S]\nk=v");
    ini.SetString("S", "k", "w");
    EXPECT_TRUE(ini.SaveAs(dir.file("copy.ini")));
    EXPECT_TRUE(ini.IsDirty());  // another path leaves the own file changed
    EXPECT_EQ(TempDir::read(dir.file("copy.ini")), "[S]\nk=w\n");
  }  // the destructor saves
  // The destructor's save replaced the content and kept the file's own mode 0640.
  EXPECT_EQ(TempDir::read(path), "[S]\nk=w\n");
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);

  IniFile discard(path);
  discard.SetString("S", "k", "lost");
  // Discard writes nothing, so the file keeps its last saved content.
  discard.Discard();
  EXPECT_EQ(TempDir::read(path), "[S]\nk=w\n");
  EXPECT_FALSE(IniFile().SaveAs(dir.file("no/such/dir.ini")));

  // Only the files written remain: no temporary files are left behind.
  std::vector<std::string> names;
  // The directory listing is sorted because its order is unspecified.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.ini", "copy.ini", "missing.ini"}));
}

TEST(IniFile, FailedSaveKeepsTheOldFileAndTheChanges) {
  const TempDir dir;
  const std::string path = dir.write("a.ini", "[S]\nk=old\n");
  // A file size limit lets writing fail even for root.
  const int result = qel::test::runInChild([&] {
    // With SIGXFSZ ignored, going past the size limit makes the write fail with an error instead
    // of ending the process. The limit of 16 bytes is smaller than the text with a 100-character
    // value.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    IniFile ini(path);
    ini.SetString("S", "k", std::string(100, 'n'));
    // Distinct return codes tell which step went wrong. A failed Save must keep the changes, and
    // Close must then report failure.
    if (ini.Save()) return 11;
    if (!ini.IsDirty()) return 12;
    if (ini.Close()) return 13;
    return 0;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(TempDir::read(path), "[S]\nk=old\n");
  // Exactly one entry remains: the old file, with no temporary file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  IniFile ini(path);
  ini.SetString("S", "k", "new");
  EXPECT_FALSE(ini.SaveAs(dir.file("missing-dir/a.ini")));
}

// GetSecret on a plain value returns it, rewrites it enciphered in the text and marks the instance
// dirty; the destructor then saves.
TEST(IniFile, PlainSecretIsWrittenBackEnciphered) {
  const TempDir dir;
  const std::string secret200(200, 's');
  const std::string path =
      dir.write("a.ini", "[General]\nPin=1234 # plain\nLong=" + secret200 + "\nOther=1\n");
  {
    IniFile ini(path);
    installCiphers(ini);
    std::string pin = "default";
    EXPECT_TRUE(ini.GetSecret("General", "Pin", pin));
    EXPECT_EQ(pin, "1234");
    EXPECT_TRUE(ini.IsDirty());
    std::string longSecret;
    EXPECT_TRUE(ini.GetSecret("General", "Long", longSecret));
    EXPECT_EQ(longSecret, secret200);
    std::string missing = "default";
    EXPECT_FALSE(ini.GetSecret("General", "Missing", missing));
    EXPECT_EQ(missing, "default");
  }
  const std::string saved = TempDir::read(path);
  EXPECT_EQ(saved.find("1234"), std::string::npos);
  EXPECT_EQ(saved.find(secret200), std::string::npos);
  // The default param 0 gives the marker 0xc0. The trailing comment of the plain line stays.
  EXPECT_NE(saved.find("Pin=crypt:c0"), std::string::npos) << saved;
  EXPECT_NE(saved.find("# plain"), std::string::npos);
  // The long secret was stored enciphered too: 200 characters become 201 bytes, that is 6 + 402 =
  // 408 characters.
  EXPECT_FALSE(IniFile(path).HasValue("General", "Long", secret200));

  IniFile ini(path);
  installCiphers(ini);
  std::string pin;
  EXPECT_TRUE(ini.GetSecret("General", "Pin", pin));
  EXPECT_EQ(pin, "1234");
  std::string longSecret;
  EXPECT_TRUE(ini.GetSecret("General", "Long", longSecret));
  EXPECT_EQ(longSecret, secret200);
  EXPECT_FALSE(ini.IsDirty());

  char out[300];
  int wasEnciphered = -1;
  // The buffer form reports in wasEnciphered whether the stored value was in the "crypt:" form.
  EXPECT_TRUE(ini.GetSecret("General", "Long", out, sizeof out, &wasEnciphered));
  EXPECT_EQ(out, secret200);
  EXPECT_EQ(wasEnciphered, 1);
}

// A refused SetSecret must leave both the text and the dirty flag as they were.
TEST(IniFile, SecretsThatWouldNotReadBackAreRefused) {
  TextIni ini("[S]\nk=keep\n");
  installCiphers(ini);
  // 300 characters do not fit a value as hex; a key this long makes the line too long.
  EXPECT_FALSE(ini.SetSecret("S", "k", std::string(300, 'x')));
  EXPECT_FALSE(ini.SetSecret("S", std::string(110, 'k'), std::string(200, 'x')));
  EXPECT_EQ(ini.Text(), "[S]\nk=keep\n");
  EXPECT_FALSE(ini.IsDirty());

  // The longest forms that still read back: a line of 509 characters, a value of 488.
  const std::string longKey(100, 'k');
  // Worked sizes: 200 characters become 201 bytes, 402 hex digits, and 408 with "crypt:"; with the
  // key of 100 and '=' the line has 509 characters. 240 characters give 6 + 482 = 488, the longest
  // value. The refused cases give a value of 6 + 602 = 608, and a line of 110 + 1 + 408 = 519.
  EXPECT_TRUE(ini.SetSecret("S", longKey, std::string(200, 'x')));
  EXPECT_TRUE(ini.SetSecret("S", "k", std::string(240, 'x')));
  std::string value;
  ini.SetDecryptFunction(testDecrypt);
  EXPECT_TRUE(ini.GetSecret("S", longKey, value));
  EXPECT_EQ(value, std::string(200, 'x'));
  EXPECT_TRUE(ini.GetSecret("S", "k", value));
  EXPECT_EQ(value, std::string(240, 'x'));

  // Without cipher callbacks, both setting and reading a secret fail.
  TextIni noCipher("[S]\nk=crypt:c0\n");
  EXPECT_FALSE(noCipher.SetSecret("S", "k", "v"));
  EXPECT_FALSE(noCipher.GetSecret("S", "k", value));
}

TEST(IniFile, PlainSecretsThatCannotBeStoredEncipheredAreNamed) {
  // Enciphered, 300 characters would need 608 and 260 would need 528, both over 488, so these two
  // stay plain and are listed in the order met. "short" is rewritten enciphered.
  TextIni ini("[S]\nshort=abc\nlong=" + std::string(300, 'x') + "\n[T]\nlong=" + std::string(260, 'y') + "\n");
  installCiphers(ini);
  std::string value;
  for (const char* section : {"S", "T"}) {
    EXPECT_TRUE(ini.GetSecret(section, "long", value));
  }
  EXPECT_TRUE(ini.GetSecret("S", "short", value));
  ASSERT_EQ(ini.SecretsLeftPlain().size(), 2u);
  EXPECT_EQ(ini.SecretsLeftPlain()[0].section, "S");
  EXPECT_EQ(ini.SecretsLeftPlain()[1].section, "T");
  EXPECT_EQ(ini.SecretsLeftPlain()[1].key, "long");
  // The one that could be enciphered was; the others stay as they were.
  EXPECT_EQ(ini.Text().find("short=abc"), std::string::npos);
  EXPECT_NE(ini.Text().find("long=" + std::string(300, 'x')), std::string::npos);
}

// A "crypt:" value that the callback does not decipher (other keys, or no hex) reads as
// empty, not as the default, and is named once for its owner to report.
TEST(IniFile, SecretsThatDoNotDecipherAreNamedOnce) {
  // "c13b" carries the marker for param 1, so the default param 0 fails. "zz" is not hex.
  TextIni ini("[S]\ngood=crypt:c03b\nother=crypt:c13b\n[T]\nnohex=crypt:zz\n");
  installCiphers(ini);
  std::string value = "default";
  EXPECT_TRUE(ini.GetSecret("S", "good", value));
  EXPECT_EQ(value, "a");
  for (const auto& [section, key] : {std::pair{"S", "other"}, std::pair{"T", "nohex"}}) {
    value = "default";
    EXPECT_FALSE(ini.GetSecret(section, key, value)) << key;
    EXPECT_EQ(value, "") << key;
  }
  const auto named = ini.TakeSecretsNotDeciphered();
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0].section + "/" + named[0].key, "S/other");
  EXPECT_EQ(named[1].section + "/" + named[1].key, "T/nohex");
  // Taking the list empties it, so each failure is named only once.
  EXPECT_TRUE(ini.TakeSecretsNotDeciphered().empty());
  EXPECT_FALSE(ini.IsDirty()) << "nothing is written back";
}

// The key lines that no getter reads, for their owner to name: comments and lines without
// '=' are none, a line one shorter is read.
TEST(IniFile, OverlongLinesAreNamedWithSectionAndKey) {
  // Each long line is longer than maxLineLength. A key before any header is named with an empty
  // section, "Pin Code" is named without its blank, and the comment, the line without '=' and the
  // key with '#' are not named. The last line has no line break.
  const std::string longValue(IniFile::maxLineLength, 'v');
  TextIni ini("before=" + longValue + "\n[S]\nread=" + longValue.substr(8) + "\n\t Pin Code =" + longValue +
              "\r\n# note=" + longValue + "\nno key " + longValue + "\nx#y=" + longValue + "\n[T]\npw=" + longValue);
  std::string value;
  EXPECT_TRUE(ini.GetString("S", "read", value));
  EXPECT_FALSE(ini.GetString("S", "PinCode", value));
  const auto lines = ini.OverlongLines();
  ASSERT_EQ(lines.size(), 3u);
  const std::pair<std::string, std::string> expected[] = {{"", "before"}, {"S", "PinCode"}, {"T", "pw"}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].section, expected[i].first);
    EXPECT_EQ(lines[i].key, expected[i].second);
  }
}

TEST(IniFile, EncipheredValueForms) {
  // Prefix and hex digits are accepted in upper case too.
  TextIni ini("[S]\nupper=CRYPT:C03B\nlower=crypt:c03b\nbad=crypt:zz\nwrong=crypt:c13b\nplain=p\n");
  installCiphers(ini);
  char out[16];
  int was = -1;
  EXPECT_TRUE(ini.GetSecret("S", "upper", out, sizeof out, &was));
  EXPECT_STREQ(out, "a");
  EXPECT_EQ(was, 1);
  EXPECT_TRUE(ini.GetSecret("S", "plain", out, sizeof out, &was));
  EXPECT_STREQ(out, "p");
  EXPECT_EQ(was, 0);
  EXPECT_FALSE(ini.IsDirty());  // the character form writes nothing back

  std::string value = "x";
  EXPECT_TRUE(ini.GetSecret("S", "upper", value));
  EXPECT_EQ(value, "a");
  value = "x";
  EXPECT_TRUE(ini.GetSecret("S", "lower", value));
  EXPECT_EQ(value, "a");
  EXPECT_FALSE(ini.IsDirty());
  // A value that does not decipher empties the output in both forms.
  for (const char* key : {"bad", "wrong"}) {
    value = "x";
    EXPECT_FALSE(ini.GetSecret("S", key, value)) << key;
    EXPECT_EQ(value, "") << key;
    EXPECT_FALSE(ini.GetSecret("S", key, out, sizeof out, &was)) << key;
    EXPECT_STREQ(out, "") << key;
  }
  EXPECT_TRUE(ini.GetSecret("S", "wrong", out, sizeof out, &was, 1));  // the parameter reaches the cipher
}

TEST(IniFile, FreeFunctions) {
  const TempDir dir;
  const std::string path = dir.write("a.ini", "[S]\nk=1\n");
  char out[8];
  // IniReadValue stores the default and returns false when the file is missing.
  EXPECT_TRUE(IniReadValue(path, "S", "k", out, sizeof out, "d"));
  EXPECT_STREQ(out, "1");
  EXPECT_FALSE(IniReadValue(dir.file("missing"), "S", "k", out, sizeof out, "d"));
  EXPECT_STREQ(out, "d");

  EXPECT_TRUE(IniWriteValue(path, "S", "k", "2"));
  // A new section is appended after two empty lines. IniWriteValue does not create a missing file,
  // so that call fails.
  EXPECT_TRUE(IniWriteValue(path, "T", "n", "3"));
  EXPECT_EQ(TempDir::read(path), "[S]\nk=2\n\n\n[T]\nn=3\n");
  EXPECT_FALSE(IniWriteValue(dir.file("missing"), "S", "k", "2"));

  // An entry is named when all its bits are set: 3 gives "a, b" because "bc" (6) needs bit 4. If
  // nothing matches, as with 8, the name of the 0 entry is used; 7 names every nonzero entry but
  // not "none".
  static const IniTableEntry table[] = {{0, "none"}, {1, "a"}, {2, "b"}, {6, "bc"}, {7, "end-of-table"}, {0, ""}};
  EXPECT_EQ(IniFlagsToText(3, table), "a, b");
  EXPECT_EQ(IniFlagsToText(8, table), "none");
  EXPECT_EQ(IniFlagsToText(7, table), "a, b, bc, end-of-table");
  EXPECT_STREQ(IniEnumToText(2, table), "b");
  EXPECT_STREQ(IniEnumToText(9, table), "");
  EXPECT_STREQ(IniEnumToText(1, nullptr), "");
}

// Mutated ini texts: every operation stays within the text (checked by the sanitizers),
// enumeration ends, and a value set can be read back.
TEST(IniFile, FuzzMutatedTexts) {
  // The fixed seed makes each run use the same mutated texts.
  std::mt19937 rng(1234);
  const std::string seed = "[General]\nPort = 12 # c\n[WYR-USER a]\nPassword=\"x ## y\"\n\nk=v\r\n[x]";
  const std::string alphabet = "[]=#\"\r\n \tkSxa";
  for (int round = 0; round < 3000; ++round) {
    std::string text = seed;
    // Each round inserts or deletes 1 to 6 characters drawn from syntax characters, and draws
    // flags from 0 to 3.
    for (int edits = 1 + static_cast<int>(rng() % 6); edits > 0; --edits) {
      const std::size_t pos = rng() % (text.size() + 1);
      if (rng() % 2 == 0) {
        text.insert(pos, 1, alphabet[rng() % alphabet.size()]);
      } else if (pos < text.size()) {
        text.erase(pos, 1);
      }
    }
    const int flags = static_cast<int>(rng() % 4);
    TextIni ini(text, flags);
    std::string name;
    std::string key;
    std::string value;
    int sections = 0;
    for (bool more = ini.FirstSection(name); more; more = ini.NextSection(name)) {
      // The caps of 100 turn an enumeration that never ends into a failure.
      ASSERT_LT(++sections, 100);
      int pairs = 0;
      for (bool v = ini.FirstValue(name, key, value); v; v = ini.NextValue(key, value)) ASSERT_LT(++pairs, 100);
    }
    int number;
    ini.GetInt("General", "Port", number);
    ini.HasValue("x", "k", "v", 1);
    ini.RemoveKey("WYR-USER a", "k");

    // Without flags, a value set in any mutated text must read back unchanged.
    TextIni plain(text);
    ASSERT_TRUE(plain.SetString("x", "k", "set value"));
    ASSERT_TRUE(plain.GetString("x", "k", value)) << text;
    EXPECT_EQ(value, "set value") << text;
    plain.RemoveSection("General");
  }
}

}  // namespace
