/*
 * Checks RegistryKey, the handle layer that opens keys under a root such as regroot::localMachine
 * with read, write and create mode flags and reads and writes typed values through RegistryStore.
 * Each test points the process-wide default store root at its own temporary directory in SetUp and
 * clears it in TearDown, so every key opened in a test lands there. codeOf turns a RegistryOsError
 * into its winerr code, so tests can compare failures with plain EXPECT_EQ. The tests cover value
 * round trips and case-insensitive names, subkey lifecycle, access by mode and after close, names
 * that try to leave the root, and the free read functions with defaults.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pal/Exception.h"
#include "pal/RegistryError.h"
#include "pal/RegistryKey.h"
#include "pal/RegistryStore.h"
#include "support/TempDir.h"

namespace qel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::TempDir;

// Key path below regroot::localMachine in mixed case; the raw store read further down finds it as
// "software\\qel", so case is folded on the way in.
const std::string software = "SOFTWARE\\Qel";

// Each test has a store of its own in a temporary directory.
class RegistryKeyTest : public testing::Test {
 protected:
  // root_ is already set when SetUp runs, because members are initialised at construction; from
  // here on every RegistryKey::open and every default-built RegistryStore uses this directory.
  void SetUp() override { RegistryStore::setDefaultRoot(root_); }
  // The root is process-wide static state, so it is cleared here; otherwise the next test would
  // inherit a directory that TempDir has already removed.
  void TearDown() override { RegistryStore::setDefaultRoot(""); }

  // Read, write and create together make sure the key exists and allow both reads and writes; a
  // second call reopens the same key rather than failing.
  std::shared_ptr<RegistryKey> created() const {
    return RegistryKey::open(regroot::localMachine, software, RegistryKey::modeRead | RegistryKey::modeWrite | RegistryKey::modeCreate);
  }

  // The code of the RegistryOsError that action raises, 0 when it raises none.
  static WinErrorCode codeOf(const std::function<void()>& action, std::string* text = nullptr) {
    // Only RegistryOsError is caught; RegistryTypeError or UsageError from the action propagate
    // and fail the test instead of turning into a code.
    try {
      action();
    } catch (const RegistryOsError& e) {
      if (text != nullptr) {
        *text = e.what();
      }
      return e.osError().code();
    }
    return winerr::success;
  }

  // dir_ must stay declared before root_: members are built in declaration order, and root_ calls
  // dir_.file while it is initialised.
  TempDir dir_;
  const std::string root_ = dir_.file("root");
};

// Sets only the fields a case needs; bytes keeps its default, which matters because the round trip
// compares all four fields.
RegistryValue value(std::int32_t type, std::uint64_t number, std::vector<std::string> texts = {}) {
  RegistryValue v;
  v.type = type;
  v.number = number;
  v.texts = std::move(texts);
  return v;
}

// Every case writes a value and reads it back at once, comparing type, number, bytes and texts,
// then the test checks case folding, type checks, the raw bytes on disk, listing and deletion.
TEST_F(RegistryKeyTest, ValuesOfEveryTypeRoundTripThroughTheStore) {
  const auto key = created();
  const struct {
    const char* name;
    RegistryValue value;
  } cases[] = {
      {"Dword", value(RegistryValue::typeDword, 0xFFFFFFFF)},
      {"Qword", value(RegistryValue::typeQword, 1ULL << 40)},
      {"Binary", RegistryValue(Bytes(5000, 0xAB))},  // longer than one read buffer of 1024
      {"String", value(RegistryValue::typeString, 0, {"C:\\qel"})},
      {"Expand", value(RegistryValue::typeExpandString, 0, {"%TEMP%"})},
      {"Multi", value(RegistryValue::typeMultiString, 0, {"a", "b c"})},
      {"", value(RegistryValue::typeString, 0, {"the default value"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    key->writeValue(c.name, c.value);
    const RegistryValue back = key->readValue(c.name);
    EXPECT_EQ(back.type, c.value.type);
    EXPECT_EQ(back.number, c.value.number);
    EXPECT_EQ(back.bytes, c.value.bytes);
    EXPECT_EQ(back.texts, c.value.texts);
  }
  EXPECT_EQ(key->readDword("DWORD"), 0xFFFFFFFFu) << "value names ignore case";
  EXPECT_EQ(key->readString("string"), "C:\\qel");
  // readString accepts only plain strings: a DWORD and an expand string both raise
  // RegistryTypeError instead of being converted.
  EXPECT_THROW(key->readString("Dword"), RegistryTypeError);
  EXPECT_THROW(key->readString("Expand"), RegistryTypeError);

  // The older layer's functions share the store: they see the same bytes.
  RegistryData data;
  // The older layer addresses the same key by its full "HKEY_LOCAL_MACHINE" path and finds it in
  // lower case, which shows how regroot::localMachine is laid out in the store.
  ASSERT_EQ(RegistryStore(root_).readValue("HKEY_LOCAL_MACHINE\\software\\qel", "multi", data), winerr::success);
  EXPECT_EQ(data.type, regtype::multiString);
  // A multi string is stored as each piece followed by a NUL, then one more NUL: "a", NUL, "b c",
  // NUL, NUL gives 7 bytes.
  EXPECT_EQ(data.bytes, (Bytes{'a', 0, 'b', ' ', 'c', 0, 0}));

  std::vector<std::string> names;
  // Names come back lower-cased and sorted, with the default value's empty name first.
  for (const RegistryNamedValue& named : key->listValues(true)) {
    names.push_back(named.name + "=" + registryTypeName(named.value.type));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"=TYPE_STRING", "binary=TYPE_BINARY", "dword=TYPE_DWORD",
                                             "expand=TYPE_EXPAND_STRING", "multi=TYPE_MULTI_STRING",
                                             "qword=TYPE_QWORD", "string=TYPE_STRING"}));
  // With false, entries carry names only, so the type stays typeNone.
  EXPECT_EQ(key->listValues(false).front().value.type, RegistryValue::typeNone);
  // Unlike listValues, listValueNames leaves out the default value: six names here against seven
  // entries above.
  EXPECT_EQ(key->listValueNames(),
            (std::vector<std::string>{"binary", "dword", "expand", "multi", "qword", "string"}));

  key->deleteValue("Qword");
  // A deleted value reads as fileNotFound, and deleting it a second time fails with that same
  // code.
  EXPECT_EQ(codeOf([&] { key->readValue("Qword"); }), winerr::fileNotFound);
  EXPECT_EQ(codeOf([&] { key->deleteValue("Qword"); }), winerr::fileNotFound);
}

TEST_F(RegistryKeyTest, OpeningSubkeysAndTheirLifecycle) {
  std::string text;
  // Without modeCreate a missing key is not made; the message quotes the path in the caller's
  // case.
  EXPECT_EQ(codeOf([] { RegistryKey::open(regroot::localMachine, software, RegistryKey::modeRead); }, &text),
            winerr::fileNotFound);
  EXPECT_NE(text.find("Unable to open SOFTWARE\\Qel"), std::string::npos) << text;

  const auto key = created();
  const auto sub = key->createSubkey("Sub");
  sub->createSubkey("Leaf")->writeValue("x", value(RegistryValue::typeDword, 1));
  // Subkey names are listed lower-cased, whatever case they were created with.
  EXPECT_EQ(key->listSubkeys(), std::vector<std::string>{"sub"});
  // openSubkey takes a relative path of several levels in any case.
  EXPECT_EQ(key->openSubkey("SUB\\leaf", RegistryKey::modeRead)->readDword("x"), 1u);
  EXPECT_EQ(RegistryKey::open(regroot::localMachine, software + "\\Sub", RegistryKey::modeRead)->listSubkeys(),
            std::vector<std::string>{"leaf"});

  // modeCreate is refused alone and combined with modeRead; the refusal is a UsageError, not an OS
  // code.
  for (const unsigned mode : {unsigned{RegistryKey::modeCreate}, RegistryKey::modeRead | RegistryKey::modeCreate}) {
    try {
      key->openSubkey("Sub", mode);
      ADD_FAILURE() << "opened with CREATE";
    } catch (const UsageError& e) {
      EXPECT_STREQ(e.what(), "Usage error: CREATE cannot be specified in RegistryKey::openSubkey");
    }
  }

  // deleteSubkey removes only a key without subkeys, so Leaf must go first; deleteTree below
  // removes a whole branch in one call.
  EXPECT_EQ(codeOf([&] { key->deleteSubkey("Sub"); }, &text), winerr::accessDenied) << "it has a subkey";
  EXPECT_NE(text.find("Unable to delete subkey with name 'Sub'"), std::string::npos) << text;
  sub->deleteSubkey("Leaf");
  key->deleteSubkey("Sub");
  EXPECT_TRUE(key->listSubkeys().empty());
  key->createSubkey("Tree")->createSubkey("Deep")->createSubkey("Deeper");
  key->deleteTree("Tree");
  EXPECT_EQ(codeOf([&] { key->deleteTree("Tree"); }, &text), winerr::fileNotFound);
  EXPECT_NE(text.find("Unable to delete subkey with name 'Tree' recursively"), std::string::npos) << text;
}

TEST_F(RegistryKeyTest, AccessFollowsTheModeAndAClosedKeyRefusesAll) {
  // Only makes sure the key exists; the handle it returns is dropped.
  created();
  const auto readOnly = RegistryKey::open(regroot::localMachine, software, RegistryKey::modeRead);
  std::string text;
  // A read-only handle refuses value writes and subkey creation with accessDenied.
  EXPECT_EQ(codeOf([&] { readOnly->writeValue("x", RegistryValue()); }, &text), winerr::accessDenied);
  EXPECT_NE(text.find("Unable to write value"), std::string::npos) << text;
  EXPECT_EQ(codeOf([&] { readOnly->createSubkey("x"); }), winerr::accessDenied);

  const auto writeOnly = RegistryKey::open(regroot::localMachine, software, RegistryKey::modeWrite);
  writeOnly->writeValue("x", RegistryValue());
  EXPECT_EQ(codeOf([&] { writeOnly->readValue("x"); }), winerr::accessDenied);

  // After close, every operation reports invalidHandle instead of accessDenied, whatever the mode
  // was.
  readOnly->close();
  EXPECT_FALSE(readOnly->isOpen());
  EXPECT_EQ(codeOf([&] { readOnly->readValue("x"); }), winerr::invalidHandle);
  EXPECT_EQ(codeOf([&] { readOnly->listSubkeys(); }), winerr::invalidHandle);
}

TEST_F(RegistryKeyTest, NamesNeverLeaveTheRoot) {
  const auto key = created();
  // Covers "..", both separator kinds, an empty subkey name and ".." as the root name; each must
  // fail with invalidParameter before touching the file system.
  const std::vector<std::function<void()>> attempts = {
      [] { RegistryKey::open(regroot::localMachine, "..\\..\\escaped", RegistryKey::modeCreate); },
      [] { RegistryKey::open("..", "escaped", RegistryKey::modeCreate); },
      [] { RegistryKey::open(regroot::localMachine, "a/../../escaped", RegistryKey::modeCreate); },
      [&] { key->openSubkey("..\\..\\..", RegistryKey::modeRead); },
      [&] { key->createSubkey("..\\..\\..\\escaped"); },
      [&] { key->createSubkey(""); },
      [&] { key->deleteTree("..\\.."); },
      [&] { key->deleteSubkey(".."); },
      [&] { key->writeValue("../../../escaped", RegistryValue()); },
      [&] { key->writeValue("..", RegistryValue()); },
      [&] { key->readValue("../../../root"); },
  };
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    EXPECT_EQ(codeOf(attempts[i]), winerr::invalidParameter) << "attempt " << i;
  }
  std::vector<std::string> outside;
  // Only "root" may exist in the temporary directory, so no attempt made anything beside it; the
  // next check shows nothing was made inside the key either.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    outside.push_back(entry.path().filename());
  }
  EXPECT_EQ(outside, std::vector<std::string>{"root"});
  EXPECT_EQ(key->listSubkeys(), std::vector<std::string>{});
}

TEST_F(RegistryKeyTest, ReadingFunctionsWithAndWithoutDefault) {
  created()->writeValue("Count", value(RegistryValue::typeDword, 3));
  EXPECT_EQ(readRegistryDword(regroot::localMachine, software, "Count"), 3u);
  // With a default given as the last argument, a missing key returns that default; without one the
  // same read raises fileNotFound.
  EXPECT_EQ(readRegistryDword(regroot::localMachine, "SOFTWARE\\Missing", "Count", 0, 9), 9u);
  EXPECT_EQ(codeOf([] { readRegistryDword(regroot::localMachine, "SOFTWARE\\Missing", "Count"); }),
            winerr::fileNotFound);
  // The default also covers a value of the wrong type: Count is a DWORD, so the string read yields
  // "fallback" here but raises RegistryTypeError when no default is given.
  EXPECT_EQ(readRegistryString(regroot::localMachine, software, "Count", 0, "fallback"), "fallback");
  EXPECT_THROW(readRegistryString(regroot::localMachine, software, "Count"), RegistryTypeError);
  const RegistryValue fallback(Bytes{1});
  // The fallback is used only when the value is absent; a stored value wins, so number is 3.
  EXPECT_EQ(readRegistryValue(regroot::localMachine, software, "Count", 0, fallback).number, 3u);
  EXPECT_EQ(readRegistryValue(regroot::localMachine, software, "Other", 0, fallback).bytes, Bytes{1});
}

}  // namespace
}  // namespace qel
