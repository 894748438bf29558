// Mif containers from outside (configuration blocks, IPC messages, the key-store file): the
// input is the container; every getter, the group walk and the editors run on its records.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "asn1/Mif.h"
#include "asn1/MifError.h"
#include "util/QelIpAddr.h"
#include "util/QelMacAddr.h"

namespace {

void readAll(const Mif& mif, int depth) {
  // The OIDs of the records the input names, and a few more.
  std::vector<std::uint16_t> oids = {0, 1, 2, 3, 0x7FFF, 0xFFFE};
  for (std::uint32_t i = 0; i + 1 < mif.Length() && oids.size() < 12; i += 4) {
    oids.push_back(static_cast<std::uint16_t>(mif.Data()[i] | mif.Data()[i + 1] << 8));
  }
  for (const std::uint16_t oid : oids) {
    for (int n = 1; n <= 2; ++n) {
      std::vector<std::uint8_t> bin;
      std::int32_t i32 = 0;
      std::int64_t i64 = 0;
      bool flag = false;
      std::string text;
      char buf[16];
      QelIpAddr address;
      QelMacAddr mac;
      mif.TryGetBin(oid, bin, n);
      mif.TryGetInt(oid, &i32, n);
      mif.TryGetInt64(oid, &i64, n);
      mif.TryGetBool(oid, &flag, n);
      mif.TryGetStr(oid, text, n);
      mif.TryGetStr(oid, buf, sizeof buf, n);
      mif.TryGetIpAddr(oid, &address, n);
      mif.TryGetIpAddrV4(oid, &address, n);
      mif.TryGetIpAddrV6(oid, &address, n);
      mif.TryGetMacAddr(oid, &mac, n);
      char range[64];
      mif.GetRangeListText(oid, range, sizeof range, n == 1);
      if (depth < 2) {
        try {
          readAll(mif.GetGroup(oid, n), depth + 1);
        } catch (const MifError&) {
        }
      }
      try {
        mif.GetStr(oid, n);
        mif.GetInt(oid, n);
      } catch (const MifError&) {
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Mif mif(data, static_cast<std::uint32_t>(size));
  readAll(mif, 0);
  mif.IsTerminated();
  // Edits on what was read: replace, remove and end the chain.
  if (size >= 2) {
    const auto oid = static_cast<std::uint16_t>(data[0] | data[1] << 8);
    mif.SetInt(oid, 7);
    mif.SetStr(oid, "edited", 2);
    mif.Remove(oid);
    mif.SetInt64(oid, 0x123456789LL);
  }
  mif.AddEnd();
  mif.RemoveEnd();
  readAll(mif, 2);
  return 0;
}
