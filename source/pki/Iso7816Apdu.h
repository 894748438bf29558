// A command APDU (ISO/IEC 7816-4) as a value: the header CLA INS P1 P2, the command data
// and Ne, the most response data the command expects (0: none).
//
// The case follows from what is there: 1 the header alone, 2 Ne only, 3 data only, 4 data
// and Ne. Short length fields carry up to 255 data bytes and Ne up to 256 (Le 00); extended
// ones, which a command asks for with extended(), up to 65535 and 65536 (Le 00 00). A
// command whose lengths do not fit its form does not encode, so it is never sent cut short.
// The data are wiped when the value goes: they may be a PIN.
//
//   auto command = Iso7816Apdu(0x00, 0x2A, 0x80, 0x86).append({0x00}).append(block).extended().expect(65536);
//   command.encode(buffer);  // 00 2A 80 86 00 01 01 00 <block> 00 00
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace qel::pki {

class Iso7816Apdu {
 public:
  static constexpr int maxShortData = 255;
  static constexpr int maxShortNe = 256;
  static constexpr int maxExtendedData = 65535;
  static constexpr int maxExtendedNe = 65536;

  Iso7816Apdu(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2);
  Iso7816Apdu(const Iso7816Apdu& other) = default;
  Iso7816Apdu(Iso7816Apdu&& other) noexcept = default;
  Iso7816Apdu& operator=(const Iso7816Apdu& other);
  Iso7816Apdu& operator=(Iso7816Apdu&& other) noexcept;
  ~Iso7816Apdu();

  // ---- Building

  // Appends to the command data.
  Iso7816Apdu& append(std::span<const std::uint8_t> bytes);
  Iso7816Apdu& append(std::initializer_list<std::uint8_t> bytes);
  Iso7816Apdu& appendText(std::string_view text);
  // Ne, the most response data expected: 1 to 256 (short) or 65536 (extended); 0 for none.
  Iso7816Apdu& expect(int ne);
  // Extended length fields, also where short ones would do.
  Iso7816Apdu& extended();
  // The class byte, for a command on a logical channel.
  Iso7816Apdu& setCla(std::uint8_t cla);

  // ---- What it is

  std::uint8_t cla() const { return cla_; }
  std::uint8_t ins() const { return ins_; }
  std::uint8_t p1() const { return p1_; }
  std::uint8_t p2() const { return p2_; }
  std::span<const std::uint8_t> data() const { return data_; }
  int ne() const { return ne_; }
  // 1 to 4, as above.
  int apduCase() const;
  bool isExtended() const { return extended_; }
  // Whether the lengths fit the form.
  bool fits() const;
  // The encoded size; 0 when the lengths do not fit the form.
  int encodedSize() const;
  // Writes the encoding to out: its size, or 0 (nothing written) when it does not fit out
  // or the lengths do not fit the form.
  int encode(std::span<std::uint8_t> out) const;
  // The encoding as bytes (empty when it does not fit the form); the caller wipes them where
  // they hold a PIN.
  std::vector<std::uint8_t> encoded() const;

 private:
  std::uint8_t cla_;
  std::uint8_t ins_;
  std::uint8_t p1_;
  std::uint8_t p2_;
  std::vector<std::uint8_t> data_;
  int ne_ = 0;
  bool extended_ = false;
};

// Appends bytes to a vector that holds a secret; a buffer the vector outgrows is wiped.
void appendSecret(std::vector<std::uint8_t>& to, std::span<const std::uint8_t> bytes);

}  // namespace qel::pki
