// Big-endian message buffers on bytes from outside: the input is the buffer; reads, record
// searches and in-place writes run on it at positions the input gives.
#include <cstdint>
#include <string>
#include <vector>

#include "util/MsgBuf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MsgBuf buf;
  buf.setData(data, static_cast<std::uint32_t>(size));
  // Values from the front of the input steer positions and record types.
  const auto word = [&](std::size_t i) -> std::uint32_t {
    return i + 4 <= size ? static_cast<std::uint32_t>(data[i] << 24 | data[i + 1] << 16 | data[i + 2] << 8 | data[i + 3])
                         : static_cast<std::uint32_t>(i);
  };
  std::uint8_t v8 = 0;
  std::uint16_t v16 = 0;
  std::uint32_t v32 = 0;
  std::uint64_t v64 = 0;
  while (buf.get8(v8) && buf.get16(v16) && buf.get32(v32) && buf.get64(v64)) {
  }
  for (std::size_t i = 0; i < 8; ++i) {
    const std::uint32_t start = word(i * 4) % (size + 8);
    const auto type = static_cast<std::uint16_t>(word(i * 4 + 2));
    std::string text;
    std::vector<std::uint8_t> bytes;
    char small[8];
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    buf.findTlv32(start, type, v32);
    buf.findTlv64(start, type, v64);
    buf.findTlvString(start, type, "default");
    buf.findTlvString(start, type, text);
    buf.findTlvString(start, type, small, sizeof small);
    buf.findTlvBytes(start, type, bytes);
    buf.findTlvValue(start, type, offset, length);
    buf.seek(start);
    buf.get32(v32);
    buf.patch16(word(i), static_cast<std::uint16_t>(v32));
    buf.patch32(word(i + 1), v32);
    buf.writeAt(data, word(i + 2), static_cast<std::uint32_t>(size / 2));
  }
  std::string dump;
  buf.hexDump(word(3), word(5), dump);
  MsgBuf copy(buf);
  copy = buf;
  copy.skip(word(7) % 64);
  copy.putTlvBytes(1, data, static_cast<std::uint32_t>(size));
  return 0;
}
