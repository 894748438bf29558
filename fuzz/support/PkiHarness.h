// The PKI library as the fuzz targets and the seed generator start it, and the key-store
// files they hand it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace fuzz {

// The global PIN of the key stores.
inline constexpr const char* storePin = "1234";

// QelPkiInit with the interfaces of flags (OpenSSL started already), the reader table under
// a name of the process's own, and QelPkiExit when the process ends; under FUZZ_TRACE the
// log lines are printed.
void startPki(unsigned interfaces);

// The image of a key-store file that holds payload under storePin, as the interface writes
// it but with one iteration of the key derivation, so that it is read quickly; empty when
// the payload does not fit.
std::vector<std::uint8_t> sealStore(std::span<const std::uint8_t> payload);

}  // namespace fuzz
