// The CT-API of card-terminal libraries: three functions with C linkage, looked up by name.
// A terminal is opened by number (ctn) on a port; CT_data sends a command to the terminal or
// to a card and gets the response, addressed by destination and source numbers.
#pragma once

#include <cstdint>

namespace qel::ctapi {

using InitFunction = std::int8_t (*)(std::uint16_t ctn, std::uint16_t port);
// dad and sad are swapped on return, as the response travels back; lenr holds the response
// capacity on entry and the response length on return.
using DataFunction = std::int8_t (*)(std::uint16_t ctn, std::uint8_t* dad, std::uint8_t* sad, std::uint16_t lenc,
                                     std::uint8_t* command, std::uint16_t* lenr, std::uint8_t* response);
using CloseFunction = std::int8_t (*)(std::uint16_t ctn);

// Results.
inline constexpr std::int8_t ok = 0;
inline constexpr std::int8_t errInvalid = -1;
inline constexpr std::int8_t errTerminal = -8;
inline constexpr std::int8_t errTransmission = -10;
inline constexpr std::int8_t errMemory = -11;

// Addresses.
inline constexpr std::uint8_t card = 0;  // the card in the first slot
inline constexpr std::uint8_t terminal = 1;
inline constexpr std::uint8_t host = 2;

}  // namespace qel::ctapi
