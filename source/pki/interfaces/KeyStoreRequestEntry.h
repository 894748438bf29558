// A certificate request held by the key store: the request block as the caller stored it
// (record 1 a PKCS#10 request, record 2 an int of the caller's), with the texts the store
// describes it by. Built once and not changed afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pki/interfaces/KeyStoreKeyId.h"

class Mif;

namespace qel::pki {

class KeyStoreRequestEntry {
 public:
  explicit KeyStoreRequestEntry(int number) : number_(number) {}

  // False when record 1 does not hold a decodable request.
  bool readFrom(const std::uint8_t* block, std::size_t length);

  int number() const { return number_; }
  const std::vector<std::uint8_t>& block() const { return block_; }
  const std::string& subject() const { return subject_; }
  const std::string& subjectCn() const { return subjectCn_; }
  std::int32_t callerValue() const { return callerValue_; }
  const KeyStoreKeyId& keyId() const { return keyId_; }

  bool describe(Mif& description) const;

 private:
  int number_;
  std::vector<std::uint8_t> block_;
  std::string subject_;
  std::string subjectCn_;
  std::int32_t callerValue_ = 0;
  KeyStoreKeyId keyId_;
};

}  // namespace qel::pki
