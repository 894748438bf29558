// A chip card in a reader as the smart-card providers of the key storage see it: the
// directory "<key root>/cards/<reader>" (StoreLayout.h) while the card is in the reader.
// It holds the card's key containers ("<container>.key", see KeyContainer.h), the
// certificate stored with each key ("<container>.der", DER), and the card's PIN state in
// ".card", lines of Name=Value:
//
//   PinSha256=<SHA-256 of the PIN, hex>   the PIN (never the PIN itself)
//   Blocked=1                             the PIN is blocked
//   PinType=3                             the PIN type of the card's PIN information
//                                         (3: an empty PIN, the PIN is cached)
//
// The two faces that reach it: the CNG smart-card key storage provider (keys named
// "\\.\<reader>\<container>") and the CryptoAPI smart-card provider (the reader container
// "\\.\<reader>\" and its key containers).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wincrypt/KeyContainer.h"
#include "wincrypt/WinCrypt.h"

namespace qel::wincrypt {

class SmartCard {
 public:
  // The prefix of the card containers' names: "\\.\".
  static constexpr std::string_view containerPrefix = "\\\\.\\";

  // The card in the reader; nothing when there is none (or the reader's name is refused).
  static std::optional<SmartCard> inReader(std::string_view reader);
  // The readers that hold a card, sorted.
  static std::vector<std::string> readersWithCard();

  // What a card container name ("\\.\<reader>\<container>") names: the reader and the
  // container (empty for the reader container "\\.\<reader>\" or "\\.\<reader>"); nothing
  // when the name is not of that form.
  struct ContainerName {
    std::string reader;
    std::string container;
  };
  static std::optional<ContainerName> parseContainerName(std::string_view name);
  static std::string containerName(std::string_view reader, std::string_view container);

  const std::string& reader() const { return reader_; }
  // The key containers, sorted.
  std::vector<std::string> containers() const;
  std::optional<KeyContainer> container(std::string_view name) const;
  // The certificate stored with the key; nothing when the card holds none for it.
  std::optional<std::vector<BYTE>> certificate(std::string_view container) const;

  // The PIN in UTF-8: ERROR_SUCCESS, scard::wChvBlocked (blocked, whatever the PIN),
  // scard::eInvalidChv.
  DWORD verifyPin(std::string_view pin) const;
  // The PIN type of the card's PIN information (0 unless the card says otherwise).
  DWORD pinType() const;

 private:
  struct PinState {
    std::string pinSha256;
    bool blocked = false;
    DWORD pinType = 0;
  };

  SmartCard(std::string reader, std::string directory)
      : reader_(std::move(reader)), directory_(std::move(directory)) {}
  PinState readPinState() const;

  std::string reader_;
  std::string directory_;
};

}  // namespace qel::wincrypt
