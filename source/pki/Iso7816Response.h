// A response APDU (ISO/IEC 7816-4) as a value: the response data and the status word
// SW1 SW2. An answer shorter than the two status bytes counts as none: no data, status word 0.
// The data are wiped when the value goes: they may be a deciphered secret.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qel::pki {

// What an exchange does with the status words that ask for a further command.
enum class Iso7816FollowUp {
  none,                  // the first answer is the answer
  getResponse,           // 61 xx: GET RESPONSE for xx bytes until the card has given everything
  getResponseAndResend,  // and 6C xx: the command once more with Le xx
};

class Iso7816Response {
 public:
  static constexpr int statusOk = 0x9000;

  // No answer.
  Iso7816Response() = default;
  // An answer as the card gave it: the data, then SW1 SW2.
  explicit Iso7816Response(std::span<const std::uint8_t> received);
  Iso7816Response(const Iso7816Response& other) = default;
  Iso7816Response(Iso7816Response&& other) noexcept = default;
  Iso7816Response& operator=(const Iso7816Response& other);
  Iso7816Response& operator=(Iso7816Response&& other) noexcept;
  ~Iso7816Response();

  std::span<const std::uint8_t> data() const { return data_; }
  int size() const { return static_cast<int>(data_.size()); }
  // SW1 * 256 + SW2; 0 for no answer.
  int sw() const { return sw_; }
  int sw1() const { return sw_ >> 8; }
  int sw2() const { return sw_ & 0xFF; }
  // 90 00.
  bool ok() const { return sw_ == statusOk; }
  // 61 xx: xx more bytes wait for GET RESPONSE (00: 256 or more).
  bool moreData() const { return sw1() == 0x61; }
  // 6C xx: the command wants Le xx (00: 256).
  bool wrongLength() const { return sw1() == 0x6C; }
  // The xx of 61 xx and 6C xx as a length (00 is 256).
  int announced() const { return sw2() == 0 ? 256 : sw2(); }

  // Appends the data of a later answer (GET RESPONSE) and takes its status word.
  void append(const Iso7816Response& later);
  // The data from byte skip on into out when they fit capacity; *outLength their count.
  // Nothing is written when they do not fit (or there are fewer than skip bytes).
  bool copyTo(std::uint8_t* out, int capacity, int* outLength, int skip = 0) const;

 private:
  std::vector<std::uint8_t> data_;
  int sw_ = 0;
};

}  // namespace qel::pki
