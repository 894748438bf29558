// Reader and editor of ini configuration files: "[section]" headers and key=value lines.
//
// The whole file is kept as one text; sections and keys are found by scanning it, and
// edits change it in place, so comments and layout survive. Section names and keys are
// compared without regard to case; blanks and tabs are no part of keys. In values, tabs
// are dropped, leading blanks skipped and trailing blanks and control characters trimmed;
// '#' starts a comment and "##" stands for one '#'. A line of 511 characters or more is
// skipped. Values written are cleaned: line breaks become blanks, '#' becomes "##", tabs
// are dropped, and at most 512 characters are kept.
//
// Secrets are stored as "crypt:" and the lower-case hex of their enciphered form, through
// an encrypt and a decrypt callback that the owner installs. The text is saved through a
// temporary file and a rename, so a failed save keeps the old file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One entry of a name table for GetEnum and GetFlags; a table ends with an entry whose
// name is empty.
struct IniTableEntry {
  int value;
  const char* name;
};

class IniFile {
 public:
  // Flag bits of SetFlags.
  static constexpr int stripQuotes = 1;  // "..." around a value is dropped; '#' inside is text
  static constexpr int hashIsText = 2;   // '#' in values starts no comment

  static constexpr std::size_t maxLineLength = 511;  // lines this long or longer are skipped
  static constexpr std::size_t maxValueLength = 512;
  static constexpr std::size_t maxNameLength = 255;  // keys and values of FirstValue/NextValue

  // Deciphers data into out (NUL-terminated text of at most outSize bytes); non-zero on success.
  using DecryptFunction =
      std::function<int(const std::uint8_t* data, int length, char* out, int outSize, int param)>;
  // Enciphers text into out (at most outSize bytes) and reports the length; non-zero on success.
  using EncryptFunction = std::function<int(const char* text, int textLength, std::uint8_t* out,
                                            int outSize, unsigned* outLength, int param)>;
  // Turns the buffer in place into its plain text or into its enciphered form.
  using BufferFunction = std::function<bool(std::vector<std::uint8_t>& buffer)>;

  IniFile() = default;
  explicit IniFile(const std::string& path);
  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;
  // Saves a changed text, then forgets it.
  ~IniFile();

  // Reads the file; the path is kept even when it cannot be read (the text is then empty).
  bool Load(const std::string& path);
  bool LoadEnciphered(const std::string& path, const BufferFunction& decipher);
  // Saves the old text, then takes a copy of this one without a path.
  void SetText(std::string_view text);
  bool Save();
  // Writes the text when the path is another one or the text changed; dirty is cleared
  // only by a successful write to the own path. False when the file could not be written.
  bool SaveAs(const std::string& path);
  // Writes the enciphered text when it changed, then forgets text and path; false when the
  // write failed (the text is then kept).
  bool SaveEnciphered(const BufferFunction& encipher);
  // Saves, then forgets text and path; the result of the save.
  bool Close();
  // Forgets text and path without saving.
  void Discard();
  // Accepts 0 to 3 (stripQuotes, hashIsText).
  bool SetFlags(int flags);
  void SetDecryptFunction(DecryptFunction decrypt) { decrypt_ = std::move(decrypt); }
  void SetEncryptFunction(EncryptFunction encrypt) { encrypt_ = std::move(encrypt); }

  const std::string& Text() const { return text_; }
  const std::string& Path() const { return path_; }
  bool IsDirty() const { return dirty_; }
  bool IsLoadedEnciphered() const { return loadedEnciphered_; }

  // Getters store their default first; true when the key exists.
  // The value cut to size - 1 characters and a NUL.
  bool GetString(std::string_view section, std::string_view key, char* out, int size,
                 const char* defaultValue = "") const;
  // A value of up to 1023 characters; empty when the key is missing.
  bool GetString(std::string_view section, std::string_view key, std::string& out) const;
  // A value of up to 255 characters.
  bool GetString(std::string_view section, std::string_view key, std::string& out,
                 const std::string& defaultValue) const;
  bool GetInt(std::string_view section, std::string_view key, int& out, int defaultValue = 0) const;
  // 1 for a number 1, "On" or "Yes"; 0 for "0", "Off" or "No"; any other value keeps the default.
  bool GetBool(std::string_view section, std::string_view key, int& out, int defaultValue = 0) const;
  // The value of the table name equal to the value; false and the default when none is.
  bool GetEnum(std::string_view section, std::string_view key, const IniTableEntry* table, int& out,
               int defaultValue = 0) const;
  // The values of the names in the value (split at ',', ';', '|' and blanks) ORed; false
  // when a name is not in the table (the others are still ORed).
  bool GetFlags(std::string_view section, std::string_view key, const IniTableEntry* table, int& out,
                int defaultValue = 0) const;
  // Deciphers a "crypt:" value (read whole); a plain value is returned and written back
  // enciphered, or, when its enciphered form cannot be stored, noted in SecretsLeftPlain.
  // A "crypt:" value that the callback cannot decipher leaves value empty, gives false and
  // is noted for TakeSecretsNotDeciphered. value holds the default on entry. Needs the
  // decrypt callback.
  bool GetSecret(std::string_view section, std::string_view key, std::string& value, int param = 0);
  // A key and the section it stands in.
  struct KeyName {
    std::string section;
    std::string key;
  };
  // The secrets GetSecret read in the clear and could not store enciphered, so that the
  // owner can say so: saving leaves them in the clear.
  const std::vector<KeyName>& SecretsLeftPlain() const { return secretsLeftPlain_; }
  // The secrets whose "crypt:" value GetSecret could not decipher since the last call, so
  // that the owner can say so rather than report an empty secret.
  std::vector<KeyName> TakeSecretsNotDeciphered() { return std::exchange(secretsNotDeciphered_, {}); }
  // The key lines that no getter reads because they are maxLineLength characters or longer,
  // in file order, each with its section (empty before the first) and its key (the text
  // before '=' without blanks and tabs).
  std::vector<KeyName> OverlongLines() const;
  // As above without the write-back; "crypt:" in any case; wasEnciphered (when given)
  // tells which form was stored.
  bool GetSecret(std::string_view section, std::string_view key, char* out, int size,
                 int* wasEnciphered, int param = 0) const;
  // Whether some line of the section with the key (its first keyLength characters when
  // non-zero) has exactly this value.
  bool HasValue(std::string_view section, std::string_view key, std::string_view value,
                int keyLength = 0) const;

  // Section names in file order.
  bool FirstSection(std::string& name);
  bool NextSection(std::string& name);
  // The key=value pairs of a section in file order.
  bool FirstValue(std::string_view section, std::string& key, std::string& value);
  bool NextValue(std::string& key, std::string& value);

  // Replaces the key's value in place, or appends the key to its section, or appends the
  // section with the key at the end of the text.
  bool SetString(std::string_view section, std::string_view key, std::string_view value);
  bool SetInt(std::string_view section, std::string_view key, int value);
  bool SetBool(std::string_view section, std::string_view key, int value);
  // The names of all table entries that share a bit with flags, joined by ",".
  bool SetFlags(std::string_view section, std::string_view key, const IniTableEntry* table, int flags);
  // Stores "crypt:" + hex of the enciphered value; false without encrypt callback, when it
  // fails, or when the stored form would not read back whole (too long for a value or a line).
  bool SetSecret(std::string_view section, std::string_view key, std::string_view value, int param = 0);
  // Appends the key to the end of its section (or a new section) without looking for it.
  bool AppendKey(std::string_view section, std::string_view key, std::string_view value);
  // Removes the first line of the section whose text before '=' is the key (tabs dropped,
  // blanks count).
  bool RemoveKey(std::string_view section, std::string_view key);
  bool RemoveSection(std::string_view section);

 private:
  struct Section {
    std::size_t header;  // start of the header line
    std::size_t body;    // start of the line after it
    std::size_t end;     // start of the next header line, or the end of the text
  };
  struct Value {
    std::string text;
    std::size_t rawBegin = 0;  // where the value's first character stands
    std::size_t rawEnd = 0;    // behind its last character
  };
  struct Line {
    std::size_t begin;
    std::size_t end;  // at the line end character, or the end of the text
    std::size_t next;
  };

  Line lineAt(std::size_t pos) const;
  bool headerName(const Line& line, std::string_view& name) const;
  std::optional<Section> findSection(std::string_view name) const;
  std::size_t sectionEndFrom(std::size_t pos) const;
  // The text before '=' with tabs dropped, and where the value starts; false for comment
  // lines, lines without '=' and overlong lines.
  bool keyLine(const Line& line, std::string& rawKey, std::size_t& valuePos) const;
  Value parseValue(std::size_t pos, std::size_t end) const;
  // Calls onMatch for each line of the section with the key until it returns false.
  void forEachKey(std::string_view section, std::string_view key, std::size_t keyLength,
                  const std::function<bool(const Line&, const Value&)>& onMatch) const;
  std::optional<Value> findValue(std::string_view section, std::string_view key) const;
  std::optional<std::string> decryptValue(std::string_view hex, std::size_t outSize, int param) const;
  void insertLine(std::size_t pos, const std::string& line);
  void clear();

  std::string path_;
  bool loadedEnciphered_ = false;
  std::string text_;
  std::size_t sectionCursor_ = 0;
  std::size_t valueCursor_ = 0;
  std::size_t sectionEnd_ = 0;
  bool dirty_ = false;
  int flags_ = 0;
  DecryptFunction decrypt_;
  EncryptFunction encrypt_;
  std::vector<KeyName> secretsLeftPlain_;
  std::vector<KeyName> secretsNotDeciphered_;
};

// Reads one value from a file; out gets the default and the result is false when the file
// cannot be read or the key is missing.
bool IniReadValue(const std::string& path, std::string_view section, std::string_view key, char* out,
                  int size, const char* defaultValue);
// Sets one value in a file and saves it; false when the file cannot be read or written.
bool IniWriteValue(const std::string& path, std::string_view section, std::string_view key,
                   std::string_view value);
// The names of the entries whose non-zero value lies wholly in flags, joined by ", "; when
// none does, the name of an entry of value 0 if there is one.
std::string IniFlagsToText(int flags, const IniTableEntry* table);
// The name of the first entry with the value, else the terminating entry's name.
const char* IniEnumToText(int value, const IniTableEntry* table);
