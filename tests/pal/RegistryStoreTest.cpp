/*
 * Checks RegistryStore, the lowest layer, which keeps each key as a lower-cased directory under a
 * root and each value as a file named "=" plus the lower-cased value name. A value file holds a
 * four-byte type header followed by the raw data, and every operation returns a winerr code
 * instead of throwing. The tests cover this layout and case folding, missing keys and values and
 * too-short files, names that could reach outside the root, the rules for deleting keys, and how
 * the default root is chosen from the setter and the environment.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pal/RegistryStore.h"
#include "support/TempDir.h"

namespace qel {
namespace {

using test::TempDir;

const std::string software = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Qel";

// lstat does not follow links, so a symbolic link to a directory does not count as one.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

RegistryData data(std::uint32_t type, std::vector<std::uint8_t> bytes) { return {type, std::move(bytes)}; }

TEST(RegistryStore, KeysAreLowerCasedDirectoriesAndValuesTypedFiles) {
  const TempDir dir;
  const RegistryStore store(dir.path());
  bool created = false;
  // Creates every missing level; the flag tells whether the last level was new.
  ASSERT_EQ(store.createKey(software, &created), winerr::success);
  EXPECT_TRUE(created);
  EXPECT_TRUE(isDirectory(dir.file("hkey_local_machine/software/qel")));
  // The same key in different case finds the existing directory, so created comes back false.
  EXPECT_EQ(store.createKey("hkey_local_machine\\Software\\QEL", &created), winerr::success);
  EXPECT_FALSE(created);
  EXPECT_TRUE(store.keyExists("HKEY_LOCAL_MACHINE\\software"));

  ASSERT_EQ(store.writeValue(software, "LogPath", data(regtype::string, {'/', 'v', 'a', 'r'})), winerr::success);
  // The file is the "=" prefix plus the lower-cased name; its 8 bytes are the 4-byte header, then
  // "/var" with no NUL added at this layer.
  EXPECT_EQ(TempDir::read(dir.file("hkey_local_machine/software/qel/=logpath")),
            std::string("\x01\x00\x00\x00/var", 8));
  RegistryData read;
  ASSERT_EQ(store.readValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\QEL", "LOGPATH", read), winerr::success);
  EXPECT_EQ(read.type, regtype::string);
  EXPECT_EQ(read.bytes, (std::vector<std::uint8_t>{'/', 'v', 'a', 'r'}));

  // Replacing keeps no half-written file behind.
  ASSERT_EQ(store.writeValue(software, "logpath", data(regtype::dword, {1, 0, 0, 0})), winerr::success);
  // The empty name is the default value, and an empty data block is allowed.
  ASSERT_EQ(store.writeValue(software, "", data(regtype::binary, {})), winerr::success);
  std::vector<std::string> names;
  ASSERT_EQ(store.listValues(software, names), winerr::success);
  // Sorted, with the default value first; overwriting "logpath" left one entry and no extra file
  // behind.
  EXPECT_EQ(names, (std::vector<std::string>{"", "logpath"}));
  ASSERT_EQ(store.readValue(software, "", read), winerr::success);
  EXPECT_EQ(read.type, regtype::binary);
  EXPECT_TRUE(read.bytes.empty());
}

TEST(RegistryStore, MissingKeysAndValues) {
  const TempDir dir;
  const RegistryStore store(dir.path());
  RegistryData read;
  EXPECT_EQ(store.readValue(software, "x", read), winerr::fileNotFound);
  // writeValue does not create a missing key; it fails with fileNotFound like a read.
  EXPECT_EQ(store.writeValue(software, "x", data(regtype::dword, {0, 0, 0, 0})), winerr::fileNotFound);
  EXPECT_FALSE(store.keyExists(software));
  ASSERT_EQ(store.createKey(software), winerr::success);
  EXPECT_EQ(store.readValue(software, "x", read), winerr::fileNotFound);
  EXPECT_EQ(store.deleteValue(software, "x"), winerr::fileNotFound);
  EXPECT_EQ(store.deleteKey(software + "\\missing"), winerr::fileNotFound);
  EXPECT_EQ(store.deleteTree(software + "\\missing"), winerr::fileNotFound);

  // A value file too short to hold the type header reads as invalidData rather than as an empty
  // value.
  dir.write("hkey_local_machine/software/qel/=short", "\x01\x00");
  EXPECT_EQ(store.readValue(software, "short", read), winerr::invalidData);
}

TEST(RegistryStore, NamesThatCouldLeaveTheStoreAreRefused) {
  const TempDir dir;
  // The root is a subdirectory that does not exist yet, so anything wrongly created would show
  // beside it or inside it.
  const RegistryStore store(dir.file("root"));
  // Refused keys: an empty path, "." and ".." parts, empty parts from doubled, leading or trailing
  // separators, a forward slash, a part starting with "=" that would look like a value file, an
  // embedded NUL and an over-long part.
  const std::vector<std::string> badKeys = {
      "",     "HKEY_LOCAL_MACHINE\\..",   "HKEY_LOCAL_MACHINE\\a\\\\b", "HKEY_LOCAL_MACHINE\\",
      "\\a",  "HKEY_LOCAL_MACHINE\\a/b",  "..",                         "HKEY_LOCAL_MACHINE\\.",
      "HKEY_LOCAL_MACHINE\\=value",       std::string("a\0b", 3),       std::string(300, 'k'),
  };
  for (const std::string& key : badKeys) {
    EXPECT_EQ(store.createKey(key), winerr::invalidParameter) << key;
    EXPECT_FALSE(store.keyExists(key)) << key;
    EXPECT_EQ(store.deleteTree(key), winerr::invalidParameter) << key;
  }
  ASSERT_EQ(store.createKey(software), winerr::success);
  RegistryData read;
  // Value names are held to the same rule: ".." and any "/" are refused for writing and reading.
  for (const std::string& name : {std::string(".."), std::string("a/b"), std::string("../../x")}) {
    EXPECT_EQ(store.writeValue(software, name, data(regtype::dword, {0, 0, 0, 0})), winerr::invalidParameter) << name;
    EXPECT_EQ(store.readValue(software, name, read), winerr::invalidParameter) << name;
  }
  // Nothing was made outside the root.
  EXPECT_FALSE(isDirectory(dir.file("hkey_local_machine")));
  EXPECT_FALSE(isDirectory(dir.file("a")));
}

TEST(RegistryStore, DeletingKeys) {
  const TempDir dir;
  const RegistryStore store(dir.path());
  ASSERT_EQ(store.createKey(software + "\\Sub\\Deeper"), winerr::success);
  ASSERT_EQ(store.writeValue(software + "\\Sub", "v", data(regtype::dword, {1, 0, 0, 0})), winerr::success);

  std::vector<std::string> names;
  ASSERT_EQ(store.listSubkeys(software, names), winerr::success);
  EXPECT_EQ(names, (std::vector<std::string>{"sub"}));

  // deleteKey refuses a key with subkeys (accessDenied), but values alone do not block it and are
  // removed with the key.
  EXPECT_EQ(store.deleteKey(software + "\\Sub"), winerr::accessDenied);  // has a subkey
  EXPECT_EQ(store.deleteKey(software + "\\Sub\\Deeper"), winerr::success);
  EXPECT_EQ(store.deleteKey(software + "\\Sub"), winerr::success);  // its values go with it
  EXPECT_FALSE(store.keyExists(software + "\\Sub"));

  ASSERT_EQ(store.createKey(software + "\\A\\B\\C"), winerr::success);
  // deleteTree also folds case and removes every level below, while the parent key stays.
  EXPECT_EQ(store.deleteTree(software + "\\a"), winerr::success);
  EXPECT_FALSE(store.keyExists(software + "\\A"));
  EXPECT_TRUE(store.keyExists(software));
}

// The default root and the environment are process-wide, so both are cleared before and after. A
// root set through the setter beats QEL_REGISTRY_ROOT, which beats the built-in path, and an empty
// setter value counts as unset.
TEST(RegistryStore, RootComesFromTheSetterOrTheEnvironment) {
  RegistryStore::setDefaultRoot("");
  ::unsetenv("QEL_REGISTRY_ROOT");
  EXPECT_EQ(RegistryStore::defaultRoot(), "/var/lib/qel/registry");
  ::setenv("QEL_REGISTRY_ROOT", "/tmp/from-environment", 1);
  EXPECT_EQ(RegistryStore().root(), "/tmp/from-environment");
  RegistryStore::setDefaultRoot("/tmp/from-setter");
  EXPECT_EQ(RegistryStore().root(), "/tmp/from-setter");
  RegistryStore::setDefaultRoot("");
  ::unsetenv("QEL_REGISTRY_ROOT");
}

}  // namespace
}  // namespace qel
