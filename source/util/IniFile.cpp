/*
 * Keeps a whole INI file as one text in text_ and answers every read and edit by scanning it line
 * by line. lineAt, headerName and findSection locate sections, keyLine and parseValue pick out
 * keys and values, and forEachKey combines them. Edits change text_ in place, so comments, spacing
 * and quotes around values survive, and they set dirty_. Save writes text_ only when dirty_ is
 * set, and the destructor saves. Secrets are stored through encrypt_ and decrypt_ as "crypt:" plus
 * hex. FirstSection and FirstValue keep cursors into text_ between calls.
 */
#include "util/IniFile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "pal/Exception.h"
#include "pal/FileSystem.h"
#include "pal/Text.h"

namespace {

constexpr std::string_view cryptPrefix = "crypt:";
// The std::string form of GetString returns at most this many characters of a value.
constexpr std::size_t getStringLimit = 1023;
// Room for the deciphered text; a longer cipher text gets room of its own length.
constexpr std::size_t decryptRoom = 512;
// The longest cipher output whose "crypt:" + hex form still fits a value.
constexpr std::size_t maxCipherLength = (IniFile::maxValueLength - cryptPrefix.size()) / 2;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && qel::toLowerCopy(a) == qel::toLowerCopy(b);
}

// "crypt:" in any case: a value written by hand in capitals is no plain secret either.
bool isEnciphered(std::string_view value) { return equalsNoCase(value.substr(0, cryptPrefix.size()), cryptPrefix); }

// Lookups strip spaces and tabs from both keys, so "User Name" and "username" name the same key.
std::string withoutBlanks(std::string_view text) {
  std::string out;
  std::copy_if(text.begin(), text.end(), std::back_inserter(out), [](char c) { return !isBlank(c); });
  return out;
}

// strncasecmp on the first n characters (the whole texts when n is 0).
bool keyMatches(std::string_view lineKey, std::string_view key, std::size_t n) {
  if (n == 0) return equalsNoCase(lineKey, key);
  // With n of 4, "Port" matches "PortA"; a key shorter than n must then match whole.
  return equalsNoCase(lineKey.substr(0, n), key.substr(0, n));
}

void wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

void wipe(std::vector<std::uint8_t>& bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  bytes.clear();
}

// The form in which SetString stores a value.
std::string cleanValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    // Tabs are dropped and line breaks become spaces, so the value stays on its one line.
    if (c == '\t') continue;
    if (c == '\r' || c == '\n') c = ' ';
    // A '#' is doubled because parseValue reads a single one as the start of a comment: "a#b" is
    // stored as "a##b". The value is cut where the next character no longer fits maxValueLength.
    const std::size_t room = c == '#' ? 2 : 1;
    if (out.size() + room > IniFile::maxValueLength) break;
    out += c == '#' ? "##" : std::string(1, c);
  }
  return out;
}

int toInt(const std::string& text) {
  // strtol reads leading digits only: "12x" gives 12 and "abc" gives 0. The result is clamped into
  // the int range instead of wrapping.
  const long value = std::strtol(text.c_str(), nullptr, 10);
  return static_cast<int>(std::clamp<long>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

const IniTableEntry* findName(const IniTableEntry* table, std::string_view name) {
  // A table ends at an entry with a null or empty name; names match without regard to case.
  for (; table != nullptr && table->name != nullptr && *table->name != '\0'; ++table) {
    if (equalsNoCase(table->name, name)) return table;
  }
  return nullptr;
}

void copyCut(std::string_view text, char* out, int size) {
  // Callers ensure size is at least 1: at most size - 1 characters are copied, then a NUL.
  const std::size_t n = std::min(text.size(), static_cast<std::size_t>(size - 1));
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

bool readFile(const std::string& path, std::string& out) {
  try {
    out = qel::fs::readFile(path);
    return true;
  } catch (const qel::Exception&) {
    out.clear();
    return false;
  }
}

// Replaces the file through a temporary file, so a failed write leaves the old one.
bool replaceFile(const std::string& path, const void* data, std::size_t length) {
  try {
    qel::fs::replaceFile(path, data, length);
    return true;
  } catch (const qel::Exception&) {
    return false;
  }
}

}  // namespace

IniFile::IniFile(const std::string& path) { Load(path); }

// Unsaved edits are written when the object is destroyed, if it has a path; clear then zeroes the
// text.
IniFile::~IniFile() {
  Save();
  clear();
}

void IniFile::clear() {
  wipe(text_);
  secretsLeftPlain_.clear();
  secretsNotDeciphered_.clear();
  path_.clear();
  dirty_ = false;
  loadedEnciphered_ = false;
  sectionCursor_ = valueCursor_ = sectionEnd_ = 0;
}

bool IniFile::Load(const std::string& path) {
  clear();
  // The path is kept even when reading fails, so edits made after a failed load are written to
  // that path by Save.
  path_ = path;
  if (path.empty() || !readFile(path, text_)) return false;
  // A final line break lets later appends start on a line of their own; adding it does not mark
  // the file dirty.
  if (!text_.empty() && text_.back() != '\n') text_ += '\n';
  return true;
}

bool IniFile::LoadEnciphered(const std::string& path, const BufferFunction& decipher) {
  std::string raw;
  if (!decipher || !readFile(path, raw)) return false;
  std::vector<std::uint8_t> buffer(raw.begin(), raw.end());
  wipe(raw);
  // The buffer is deciphered in place. The loaded contents are replaced only after that succeeds,
  // so a failed load leaves the object as it was.
  if (!decipher(buffer)) {
    wipe(buffer);
    return false;
  }
  clear();
  text_.assign(buffer.begin(), buffer.end());
  wipe(buffer);
  path_ = path;
  loadedEnciphered_ = true;
  return true;
}

void IniFile::SetText(std::string_view text) {
  // The old text is saved to its path first; the new text has no path.
  Save();
  clear();
  text_ = text;
}

bool IniFile::Save() { return SaveAs(path_); }

bool IniFile::SaveAs(const std::string& path) {
  const bool own = path == path_;
  // Writing to the object's own path is skipped when nothing changed. Another path is always
  // written and leaves dirty_ as it was. An empty path writes nothing and still succeeds.
  if (path.empty() || (own && !dirty_)) return true;
  if (!replaceFile(path, text_.data(), text_.size())) return false;
  if (own) dirty_ = false;
  return true;
}

bool IniFile::SaveEnciphered(const BufferFunction& encipher) {
  // Only changed text is enciphered and written. On failure the text stays loaded and false is
  // returned; success, or having nothing to write, closes the file.
  if (dirty_ && !path_.empty()) {
    std::vector<std::uint8_t> buffer;
    buffer.reserve(text_.size() + 64);
    buffer.assign(text_.begin(), text_.end());
    const bool ok = encipher && encipher(buffer) && replaceFile(path_, buffer.data(), buffer.size());
    wipe(buffer);
    if (!ok) return false;
  }
  clear();
  return true;
}

bool IniFile::Close() {
  const bool saved = Save();
  clear();
  return saved;
}

void IniFile::Discard() { clear(); }

bool IniFile::SetFlags(int flags) {
  // Negative values and values above stripQuotes | hashIsText are rejected and leave the flags
  // unchanged.
  if (flags < 0 || flags > (stripQuotes | hashIsText)) return false;
  flags_ = flags;
  return true;
}

IniFile::Line IniFile::lineAt(std::size_t pos) const {
  // A line ends at its first CR or LF, and the next line starts right behind it, so a CRLF break
  // yields an extra empty line that is neither a header nor a key. At the end of the text, next
  // equals end, which stops every scan.
  std::size_t end = text_.find_first_of("\r\n", pos);
  if (end == std::string::npos) end = text_.size();
  return {pos, end, end < text_.size() ? end + 1 : end};
}

bool IniFile::headerName(const Line& line, std::string_view& name) const {
  // Leading blanks may precede '['. The name runs to the first ']' on the line, untrimmed, and
  // anything after it is ignored: "  [Main] x" gives "Main".
  std::size_t i = line.begin;
  while (i < line.end && isBlank(text_[i])) ++i;
  if (i == line.end || text_[i] != '[') return false;
  const std::size_t close = text_.find(']', i + 1);
  if (close == std::string::npos || close >= line.end) return false;
  name = std::string_view(text_).substr(i + 1, close - i - 1);
  return true;
}

std::size_t IniFile::sectionEndFrom(std::size_t pos) const {
  for (Line line = lineAt(pos); line.begin < text_.size(); line = lineAt(line.next)) {
    std::string_view name;
    if (headerName(line, name)) return line.begin;
  }
  return text_.size();
}

std::optional<IniFile::Section> IniFile::findSection(std::string_view name) const {
  // Only the first header with the name counts; a later section of the same name is never
  // searched.
  for (Line line = lineAt(0); line.begin < text_.size(); line = lineAt(line.next)) {
    std::string_view header;
    if (headerName(line, header) && equalsNoCase(header, name)) {
      return Section{line.begin, line.next, sectionEndFrom(line.next)};
    }
  }
  return std::nullopt;
}

bool IniFile::keyLine(const Line& line, std::string& rawKey, std::size_t& valuePos) const {
  // Lines of maxLineLength characters or more are never key lines, so their keys cannot be read.
  if (line.end - line.begin >= maxLineLength) return false;
  rawKey.clear();
  for (std::size_t i = line.begin; i < line.end; ++i) {
    const char c = text_[i];
    // The key is everything before the first '=', with tabs removed but spaces kept; a '#' before
    // it makes the line a comment.
    if (c == '=') {
      valuePos = i + 1;
      return true;
    }
    if (c == '#') return false;
    if (c != '\t') rawKey += c;
  }
  return false;
}

IniFile::Value IniFile::parseValue(std::size_t pos, std::size_t end) const {
  Value value;
  while (pos < end && isBlank(text_[pos])) ++pos;
  // With stripQuotes, a value that starts with a quote runs to the last quote on the line, so "a
  // b" # x gives a b. A lone opening quote gives an empty value.
  const bool quoted = (flags_ & stripQuotes) != 0 && pos < end && text_[pos] == '"';
  if (quoted) ++pos;
  value.rawBegin = value.rawEnd = pos;
  std::size_t stop = end;
  if (quoted) {
    // The value ends at the last quote of the line; without one it is empty.
    const std::size_t close = text_.rfind('"', end - 1);
    if (close == std::string::npos || close < pos) return value;
    stop = close;
  }
  // rawBegin and rawEnd mark the value's span in text_: in "Key = abc  # note" the span covers
  // only abc, so SetString with xyz gives "Key = xyz  # note".
  std::vector<std::size_t> rawAfter;  // raw position behind each character of value.text
  for (std::size_t i = pos; i < stop;) {
    const char c = text_[i];
    if (c == '\t') {
      ++i;
      continue;
    }
    if (c == '#') {
      // A doubled "##" always stands for one literal '#'. A single '#' ends an unquoted value
      // unless hashIsText is set, and it is kept inside quotes.
      if (i + 1 < stop && text_[i + 1] == '#') {
        i += 2;
      } else if (!quoted && (flags_ & hashIsText) == 0) {
        break;
      } else {
        ++i;
      }
    } else {
      ++i;
    }
    value.text += c;
    rawAfter.push_back(i);
  }
  if (!quoted) {
    // Trailing blanks and control characters are dropped, together with their raw positions, from
    // unquoted values only.
    while (!value.text.empty() && static_cast<unsigned char>(value.text.back()) <= ' ') {
      value.text.pop_back();
      rawAfter.pop_back();
    }
  }
  value.rawEnd = rawAfter.empty() ? value.rawBegin : rawAfter.back();
  return value;
}

void IniFile::forEachKey(std::string_view section, std::string_view key, std::size_t keyLength,
                         const std::function<bool(const Line&, const Value&)>& onMatch) const {
  const auto range = findSection(section);
  if (!range) return;
  // keyLength limits the comparison as in keyMatches; onMatch returns false to stop the walk.
  const std::string wanted = withoutBlanks(key);
  std::string rawKey;
  std::size_t valuePos = 0;
  for (Line line = lineAt(range->body); line.begin < range->end; line = lineAt(line.next)) {
    if (!keyLine(line, rawKey, valuePos) || !keyMatches(withoutBlanks(rawKey), wanted, keyLength)) {
      continue;
    }
    if (!onMatch(line, parseValue(valuePos, line.end))) return;
  }
}

std::optional<IniFile::Value> IniFile::findValue(std::string_view section, std::string_view key) const {
  std::optional<Value> found;
  forEachKey(section, key, 0, [&](const Line&, const Value& value) {
    found = value;
    return false;
  });
  return found;
}

bool IniFile::GetString(std::string_view section, std::string_view key, char* out, int size,
                        const char* defaultValue) const {
  if (out == nullptr || size <= 0) return false;
  // The default is copied first, so out holds it whenever the key is missing; a found value is cut
  // to size - 1 characters.
  copyCut(defaultValue != nullptr ? defaultValue : "", out, size);
  const auto value = findValue(section, key);
  if (!value) return false;
  copyCut(value->text, out, size);
  return true;
}

bool IniFile::GetString(std::string_view section, std::string_view key, std::string& out) const {
  out.clear();
  const auto value = findValue(section, key);
  if (!value) return false;
  out = value->text.substr(0, getStringLimit);
  return true;
}

bool IniFile::GetString(std::string_view section, std::string_view key, std::string& out,
                        const std::string& defaultValue) const {
  out = defaultValue;
  const auto value = findValue(section, key);
  if (!value) return false;
  out = value->text.substr(0, maxNameLength);
  return true;
}

bool IniFile::GetInt(std::string_view section, std::string_view key, int& out, int defaultValue) const {
  out = defaultValue;
  const auto value = findValue(section, key);
  if (!value) return false;
  // A value that is present but not a number gives 0 and still returns true.
  out = toInt(value->text);
  return true;
}

bool IniFile::GetBool(std::string_view section, std::string_view key, int& out, int defaultValue) const {
  out = defaultValue;
  const auto value = findValue(section, key);
  if (!value) return false;
  const std::string& v = value->text;
  // Any value whose number is 1 means true ("1", "01", "1x"), but only exactly "0" means false.
  // Another value, such as "2", keeps the default and still returns true.
  if (toInt(v) == 1 || equalsNoCase(v, "On") || equalsNoCase(v, "Yes")) {
    out = 1;
  } else if (v == "0" || equalsNoCase(v, "Off") || equalsNoCase(v, "No")) {
    out = 0;
  }
  return true;
}

bool IniFile::GetEnum(std::string_view section, std::string_view key, const IniTableEntry* table, int& out,
                      int defaultValue) const {
  out = defaultValue;
  const auto value = findValue(section, key);
  if (!value) return false;
  const IniTableEntry* entry = findName(table, value->text);
  if (entry == nullptr) return false;
  out = entry->value;
  return true;
}

bool IniFile::GetFlags(std::string_view section, std::string_view key, const IniTableEntry* table, int& out,
                       int defaultValue) const {
  out = defaultValue;
  const auto value = findValue(section, key);
  if (!value) return false;
  std::string words = value->text;
  // Names may be separated by commas, semicolons, bars or spaces. Once the key exists, out starts
  // from 0, so it holds the known names' bits even when false reports an unknown name.
  std::replace_if(words.begin(), words.end(), [](char c) { return c == ',' || c == ';' || c == '|'; }, ' ');
  std::vector<std::string> names;
  qel::split(words, ' ', names);
  bool allKnown = true;
  out = 0;
  for (const auto& name : names) {
    const IniTableEntry* entry = findName(table, name);
    if (entry != nullptr) {
      out |= entry->value;
    } else {
      allKnown = false;
    }
  }
  return allKnown;
}

std::optional<std::string> IniFile::decryptValue(std::string_view hex, std::size_t outSize, int param) const {
  std::vector<std::uint8_t> cipher = qel::hexToBytes(hex);
  // An empty byte result for a non-empty hex text is taken as malformed hex.
  if (cipher.empty() && !hex.empty()) return std::nullopt;
  // The output buffer holds at least outSize bytes and at least one byte more than the cipher
  // text; the plain text is taken up to its first NUL.
  std::string out(std::max(outSize, cipher.size() + 1), '\0');
  const bool ok = decrypt_(cipher.data(), static_cast<int>(cipher.size()), out.data(),
                           static_cast<int>(out.size()), param) != 0;
  wipe(cipher);
  if (!ok) {
    wipe(out);
    return std::nullopt;
  }
  std::string text(out.c_str(), strnlen(out.c_str(), out.size()));
  wipe(out);
  return text;
}

bool IniFile::GetSecret(std::string_view section, std::string_view key, std::string& value, int param) {
  if (!decrypt_ || section.empty() || key.empty()) return false;
  auto stored = findValue(section, key);
  if (!stored) return false;
  const std::string& text = stored->text;
  // A value beginning with "crypt:" in any case is deciphered with 512 bytes of room. On failure,
  // value is emptied and the section and key are recorded in secretsNotDeciphered_.
  if (isEnciphered(text)) {
    auto plain = decryptValue(std::string_view(text).substr(cryptPrefix.size()), decryptRoom, param);
    wipe(value);
    if (!plain) {
      secretsNotDeciphered_.push_back({std::string(section), std::string(key)});
      return false;
    }
    value = std::move(*plain);
    return true;
  }
  value = text;
  // Stored in the clear: the next save stores it enciphered.
  if (!SetSecret(section, key, value, param)) secretsLeftPlain_.push_back({std::string(section), std::string(key)});
  wipe(stored->text);
  return true;
}

// Unlike the other form, this one never re-enciphers a plain value. *wasEnciphered tells the
// caller which form was stored, and decryptValue gets size bytes of room.
bool IniFile::GetSecret(std::string_view section, std::string_view key, char* out, int size,
                        int* wasEnciphered, int param) const {
  if (out == nullptr || size <= 0) return false;
  out[0] = '\0';
  if (!decrypt_) return false;
  auto stored = findValue(section, key);
  if (!stored) return false;
  const std::string& text = stored->text;
  const bool enciphered = isEnciphered(text);
  if (wasEnciphered != nullptr) *wasEnciphered = enciphered ? 1 : 0;
  if (!enciphered) {
    copyCut(text, out, size);
    wipe(stored->text);
    return true;
  }
  auto plain = decryptValue(std::string_view(text).substr(cryptPrefix.size()), static_cast<std::size_t>(size), param);
  if (!plain) return false;
  copyCut(*plain, out, size);
  wipe(*plain);
  return true;
}

bool IniFile::HasValue(std::string_view section, std::string_view key, std::string_view value,
                       int keyLength) const {
  // Each line of the key in the section is tried until one holds exactly the value, compared with
  // case; a keyLength of 0 or less compares whole keys.
  bool found = false;
  forEachKey(section, key, static_cast<std::size_t>(std::max(keyLength, 0)),
             [&](const Line&, const Value& v) {
               found = v.text == value;
               return !found;
             });
  return found;
}

std::vector<IniFile::KeyName> IniFile::OverlongLines() const {
  std::vector<KeyName> lines;
  std::string section;
  // Reports the key lines that keyLine skips for length, with the section they follow (empty
  // before the first header) and their key without blanks.
  for (Line line = lineAt(0); line.begin < text_.size(); line = lineAt(line.next)) {
    std::string_view header;
    if (headerName(line, header)) {
      section = header;
      continue;
    }
    if (line.end - line.begin < maxLineLength) continue;
    // Key lines only: a '#' before the '=' makes the line a comment.
    const std::string_view text = std::string_view(text_).substr(line.begin, line.end - line.begin);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || text.substr(0, equals).find('#') != std::string_view::npos) continue;
    lines.push_back({section, withoutBlanks(text.substr(0, equals))});
  }
  return lines;
}

bool IniFile::FirstSection(std::string& name) {
  sectionCursor_ = 0;
  return NextSection(name);
}

bool IniFile::NextSection(std::string& name) {
  // sectionCursor_ points behind the last header returned and is clamped in case the text has
  // shrunk. Sections of the same name are each returned.
  for (Line line = lineAt(std::min(sectionCursor_, text_.size())); line.begin < text_.size();
       line = lineAt(line.next)) {
    std::string_view header;
    if (headerName(line, header)) {
      name = header;
      sectionCursor_ = line.next;
      return true;
    }
  }
  sectionCursor_ = text_.size();
  return false;
}

bool IniFile::FirstValue(std::string_view section, std::string& key, std::string& value) {
  const auto range = findSection(section);
  if (!range) {
    valueCursor_ = sectionEnd_ = 0;
    return false;
  }
  valueCursor_ = range->body;
  sectionEnd_ = range->end;
  return NextValue(key, value);
}

bool IniFile::NextValue(std::string& key, std::string& value) {
  const std::size_t end = std::min(sectionEnd_, text_.size());
  std::string rawKey;
  std::size_t valuePos = 0;
  for (Line line = lineAt(std::min(valueCursor_, end)); line.begin < end; line = lineAt(line.next)) {
    if (!keyLine(line, rawKey, valuePos)) continue;
    valueCursor_ = line.next;
    qel::trim(rawKey);
    Value parsed = parseValue(valuePos, line.end);
    // A key or value longer than maxNameLength ends the whole walk, not just this entry.
    if (rawKey.size() > maxNameLength || parsed.text.size() > maxNameLength) break;
    key = std::move(rawKey);
    value = std::move(parsed.text);
    return true;
  }
  valueCursor_ = end;
  return false;
}

void IniFile::insertLine(std::size_t pos, const std::string& line) {
  // A text that does not end with a line break gets one before a line appended to it.
  const bool needBreak = pos > 0 && text_[pos - 1] != '\n' && text_[pos - 1] != '\r';
  text_.insert(pos, needBreak ? "\n" + line : line);
}

bool IniFile::SetString(std::string_view section, std::string_view key, std::string_view value) {
  if (key.empty()) return false;
  const std::string cleaned = cleanValue(value);
  // An existing value is replaced within its raw span, keeping the key's spelling, quotes and
  // comment. A missing key goes at the end of its section, and a missing section goes at the end
  // of the text after an empty line.
  if (const auto found = findValue(section, key)) {
    text_.replace(found->rawBegin, found->rawEnd - found->rawBegin, cleaned);
  } else if (const auto range = findSection(section)) {
    insertLine(range->end, std::string(key) + "=" + cleaned + "\n");
  } else {
    text_ += "\n\n[" + std::string(section) + "]\n" + std::string(key) + "=" + cleaned + "\n";
  }
  dirty_ = true;
  return true;
}

bool IniFile::SetInt(std::string_view section, std::string_view key, int value) {
  return SetString(section, key, std::to_string(value));
}

bool IniFile::SetBool(std::string_view section, std::string_view key, int value) {
  return SetString(section, key, value != 0 ? "On" : "Off");
}

bool IniFile::SetFlags(std::string_view section, std::string_view key, const IniTableEntry* table, int flags) {
  std::vector<std::string> names;
  // Every entry that shares any bit with flags is named, so GetFlags on the joined text restores
  // at least those bits.
  for (; table != nullptr && table->name != nullptr && *table->name != '\0'; ++table) {
    if ((table->value & flags) != 0) names.emplace_back(table->name);
  }
  std::string text;
  qel::join(names, ",", text);
  return SetString(section, key, text);
}

bool IniFile::SetSecret(std::string_view section, std::string_view key, std::string_view value, int param) {
  if (!encrypt_ || key.empty()) return false;
  // The cipher text must fit in maxCipherLength bytes, so that "crypt:" plus its hex, two
  // characters per byte, stays within maxValueLength.
  std::vector<std::uint8_t> cipher(maxCipherLength);
  unsigned length = 0;
  const bool ok = encrypt_(value.data(), static_cast<int>(value.size()), cipher.data(),
                           static_cast<int>(cipher.size()), &length, param) != 0 &&
                  length <= cipher.size();
  const std::string stored = ok ? std::string(cryptPrefix) + qel::bytesToHex(cipher.data(), length) : "";
  wipe(cipher);
  if (!ok) return false;

  // The stored form must read back whole: a line this long would be skipped.
  std::size_t lineLength = key.size() + 1 + stored.size();
  // For an existing key, the new length is the line's length with the old value span replaced.
  // keyLine skips lines of maxLineLength or more, so such a value is refused.
  forEachKey(section, key, 0, [&](const Line& line, const Value& old) {
    lineLength = line.end - line.begin - (old.rawEnd - old.rawBegin) + stored.size();
    return false;
  });
  if (lineLength >= maxLineLength) return false;
  return SetString(section, key, stored);
}

bool IniFile::AppendKey(std::string_view section, std::string_view key, std::string_view value) {
  if (key.empty()) return false;
  // A new line is added even when the key exists, and lookups still find the earlier line first.
  // Within an existing section it follows an empty line.
  const std::string line = std::string(key) + "=" + cleanValue(value) + "\n";
  if (const auto range = findSection(section)) {
    insertLine(range->end, "\n" + line);
  } else {
    text_ += "\n\n[" + std::string(section) + "]\n" + line;
  }
  dirty_ = true;
  return true;
}

bool IniFile::RemoveKey(std::string_view section, std::string_view key) {
  const auto range = findSection(section);
  if (!range) return false;
  std::string rawKey;
  std::size_t valuePos = 0;
  for (Line line = lineAt(range->body); line.begin < range->end; line = lineAt(line.next)) {
    if (!keyLine(line, rawKey, valuePos) || !equalsNoCase(rawKey, key)) continue;
    std::size_t next = line.next;
    // With CRLF breaks the line ends at the '\r', so the '\n' after it is removed too rather than
    // left as an empty line. Only the first matching line is removed.
    if (next < text_.size() && text_[line.end] == '\r' && text_[next] == '\n') ++next;
    text_.erase(line.begin, next - line.begin);
    dirty_ = true;
    return true;
  }
  return false;
}

bool IniFile::RemoveSection(std::string_view section) {
  const auto range = findSection(section);
  if (!range) return false;
  text_.erase(range->header, range->end - range->header);
  dirty_ = true;
  return true;
}

bool IniReadValue(const std::string& path, std::string_view section, std::string_view key, char* out,
                  int size, const char* defaultValue) {
  IniFile file;
  if (!file.Load(path)) {
    if (out != nullptr && size > 0) copyCut(defaultValue != nullptr ? defaultValue : "", out, size);
    return false;
  }
  return file.GetString(section, key, out, size, defaultValue);
}

bool IniWriteValue(const std::string& path, std::string_view section, std::string_view key,
                   std::string_view value) {
  IniFile file;
  // Only a file that can be read is changed; Close saves the edit at once.
  if (!file.Load(path)) {
    file.Discard();
    return false;
  }
  return file.SetString(section, key, value) && file.Close();
}

std::string IniFlagsToText(int flags, const IniTableEntry* table) {
  std::vector<std::string> names;
  const char* zeroName = nullptr;
  for (; table != nullptr && table->name != nullptr && *table->name != '\0'; ++table) {
    // The first zero-valued entry names the empty set; any other entry is named only when all its
    // bits are set. With None=0, Read=1, Write=2 and All=3, flags 1 gives "Read", 3 gives "Read,
    // Write, All" and 0 gives "None".
    if (table->value == 0) {
      if (zeroName == nullptr) zeroName = table->name;
    } else if ((table->value & flags) == table->value) {
      names.emplace_back(table->name);
    }
  }
  if (names.empty()) return zeroName != nullptr ? zeroName : "";
  std::string text;
  qel::join(names, ", ", text);
  return text;
}

const char* IniEnumToText(int value, const IniTableEntry* table) {
  if (table == nullptr) return "";
  for (; table->name != nullptr && *table->name != '\0'; ++table) {
    if (table->value == value) return table->name;
  }
  // An unknown value gives an empty text.
  return table->name != nullptr ? table->name : "";
}
