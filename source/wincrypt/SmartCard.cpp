/*
 * Presents each directory under the smart card root as a card in a reader of the same name. A
 * card's key containers are "<name>.key" files read through KeyContainer, its certificates are
 * "<name>.der" files, and its PIN state is the ".card" file. Container names made of the prefix,
 * reader, a backslash and the container are split and joined here. PIN checks read the state file
 * again on each call.
 */
#include "wincrypt/SmartCard.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <filesystem>

#include "pal/FileSystem.h"
#include "pal/Text.h"

namespace qel::wincrypt {
namespace {

constexpr std::string_view certificateSuffix = ".der";
constexpr const char* pinStateFile = "/.card";

std::string sha256Hex(std::string_view text) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_Digest(text.data(), text.size(), hash, &length, EVP_sha256(), nullptr) != 1) {
    // An empty result never matches a stored hash, because verifyPin compares lengths first.
    return {};
  }
  return bytesToHex(hash, length);
}

bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::optional<SmartCard> SmartCard::inReader(std::string_view reader) {
  const std::string directory = smartCardDirectory(reader);
  if (directory.empty() || !isDirectory(directory)) {
    return std::nullopt;
  }
  return SmartCard(std::string(reader), directory);
}

std::vector<std::string> SmartCard::readersWithCard() {
  std::vector<std::string> readers;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(smartCardRoot(), ec)) {
    const std::string name = entry.path().filename().string();
    // Every non-hidden subdirectory counts as a reader with a card; an unreadable root gives no
    // readers.
    if (name.front() != '.' && entry.is_directory(ec)) {
      readers.push_back(name);
    }
  }
  std::sort(readers.begin(), readers.end());
  return readers;
}

std::optional<SmartCard::ContainerName> SmartCard::parseContainerName(std::string_view name) {
  if (name.substr(0, containerPrefix.size()) != containerPrefix) {
    return std::nullopt;
  }
  name.remove_prefix(containerPrefix.size());
  const std::size_t separator = name.find('\\');
  // Everything after the first backslash is the container: "R\c" gives reader R and container c,
  // "R" alone gives an empty container, and "R\a\b" is refused.
  ContainerName parsed{std::string(name.substr(0, separator)), {}};
  if (separator != std::string_view::npos) {
    parsed.container = std::string(name.substr(separator + 1));
  }
  if (parsed.reader.empty() || parsed.container.find('\\') != std::string::npos) {
    return std::nullopt;
  }
  return parsed;
}

std::string SmartCard::containerName(std::string_view reader, std::string_view container) {
  return std::string(containerPrefix) + std::string(reader) + '\\' + std::string(container);
}

std::vector<std::string> SmartCard::containers() const { return KeyContainer::listDirectory(directory_); }

std::optional<KeyContainer> SmartCard::container(std::string_view name) const {
  std::optional<KeyContainer> found = KeyContainer::inDirectory(directory_, name);
  // Unlike KeyContainer::inDirectory, a card returns only containers whose file is present.
  if (found && !found->exists()) {
    return std::nullopt;
  }
  return found;
}

std::optional<std::vector<BYTE>> SmartCard::certificate(std::string_view container) const {
  if (!isSafeName(container) || container.front() == '.') {
    return std::nullopt;
  }
  try {
    const std::string der =
        fs::readFile(directory_ + '/' + std::string(container) + std::string(certificateSuffix));
    return std::vector<BYTE>(der.begin(), der.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

SmartCard::PinState SmartCard::readPinState() const {
  PinState state;
  std::string content;
  try {
    content = fs::readFile(directory_ + pinStateFile);
  } catch (const std::exception&) {
    return state;
  }
  std::string_view rest = content;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Splits on \n only. Each line is name=value, lines without '=' are skipped, and a later line
    // overrides an earlier one with the same name.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      continue;
    }
    const std::string_view name = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (name == "PinSha256") {
      state.pinSha256 = toLowerCopy(value);
    } else if (name == "Blocked") {
      // Only the exact value 1 blocks the card.
      state.blocked = value == "1";
    } else if (name == "PinType") {
      // A value that is not a number leaves pinType as it was.
      std::from_chars(value.data(), value.data() + value.size(), state.pinType);
    }
  }
  return state;
}

DWORD SmartCard::verifyPin(std::string_view pin) const {
  const PinState state = readPinState();
  // A blocked card fails before the PIN is hashed, whatever PIN was given.
  if (state.blocked) {
    return scard::wChvBlocked;
  }
  const std::string given = sha256Hex(pin);
  // CRYPTO_memcmp takes the same time wherever the hex digests differ. With no stored hash, no PIN
  // matches.
  const bool matches = !state.pinSha256.empty() && given.size() == state.pinSha256.size() &&
                       CRYPTO_memcmp(given.data(), state.pinSha256.data(), given.size()) == 0;
  return matches ? ERROR_SUCCESS : scard::eInvalidChv;
}

DWORD SmartCard::pinType() const { return readPinState().pinType; }

}  // namespace qel::wincrypt
