// A command APDU as the card simulator reads it (ISO/IEC 7816-4 cases 1 to 4, short and
// extended lengths), with the logical channel and the chaining bit taken from CLA.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qel::test {

struct SimCommand {
  std::uint8_t cla = 0;
  std::uint8_t ins = 0;
  std::uint8_t p1 = 0;
  std::uint8_t p2 = 0;
  std::vector<std::uint8_t> data;
  // Ne, the most response bytes the command takes (Le 00 is 256, extended 0000 is 65536);
  // none for cases 1 and 3.
  std::optional<std::size_t> ne;
  bool extended = false;
  bool chained = false;  // CLA bit 0x10: more command data follows
  int channel = 0;
  bool interindustry = true;  // CLA b8 clear: the ISO commands apply

  // Nothing when the bytes are no well-formed APDU (wrong lengths, CLA FF).
  static std::optional<SimCommand> parse(const std::vector<std::uint8_t>& apdu);
};

}  // namespace qel::test
