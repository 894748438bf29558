/*
 * Reads, or in one case overwrites, a single record of a raw chain held in the caller's memory
 * without copying it. Each entry point hands the buffer to withView, which attaches a temporary
 * Mif over it, runs one Try getter or setter and turns its result into 1 or 0. Null or empty input
 * yields 0 before any lookup.
 */
#include "asn1/MifBuffer.h"

#include "asn1/Mif.h"

namespace {

// Runs read on the buffer seen as an attached container (never grown, never freed).
template <class Read>
int withView(const void* buf, std::uint32_t len, Read read) {
  // Attach refuses a null buffer or capacity 0, so these cases return 0 here and the view is never
  // read unattached.
  if (buf == nullptr || len == 0) {
    return 0;
  }
  Mif view;
  // Length equals capacity, so the whole buffer counts as used, and Attach succeeds because buf is
  // non-null. The const_cast lets MifSetInt share this path, while the getters only read.
  view.Attach(const_cast<void*>(buf), len, len);
  return read(view) ? 1 : 0;
}

}  // namespace

int MifGetBin(const void* buf, std::uint32_t len, std::uint16_t oid, std::vector<std::uint8_t>& out, int n) {
  return withView(buf, len, [&](const Mif& m) { return m.TryGetBin(oid, out, n); });
}

int MifGetString(const void* buf, std::uint32_t len, std::uint16_t oid, std::string& out, int n) {
  return withView(buf, len, [&](const Mif& m) { return m.TryGetStr(oid, out, n); });
}

int MifGetBinCopy(const void* buf, std::uint32_t len, std::uint16_t oid, void* out, int* outLen, int n) {
  return withView(buf, len, [&](const Mif& m) { return m.TryGetBin(oid, out, outLen, n); });
}

int MifGetBinPtr(const void* buf, std::uint32_t len, std::uint16_t oid, const std::uint8_t** ptr, int* ptrLen, int n) {
  return withView(buf, len, [&](const Mif& m) { return m.TryGetBinPtr(oid, ptr, ptrLen, n); });
}

int MifGetInt(const void* buf, std::uint32_t len, std::uint16_t oid, int* out, int n) {
  return withView(buf, len, [&](const Mif& m) { return m.TryGetInt(oid, out, n); });
}

int MifGetInt64(const void* buf, std::uint32_t len, std::uint16_t oid, std::int64_t* out, int n) {
  return withView(buf, len, [&](const Mif& m) { return m.TryGetInt64(oid, out, n); });
}

int MifGetIpAddr(const void* buf, std::uint32_t len, std::uint16_t oid, QelIpAddr* out, int n) {
  return withView(buf, len, [&](const Mif& m) { return m.TryGetIpAddr(oid, out, n); });
}

int MifGetIpAddrV4(const void* buf, std::uint32_t len, std::uint16_t oid, QelIpAddr* out, int n) {
  return withView(buf, len, [&](const Mif& m) { return m.TryGetIpAddrV4(oid, out, n); });
}

int MifGetIpAddrV6(const void* buf, std::uint32_t len, std::uint16_t oid, QelIpAddr* out, int n) {
  return withView(buf, len, [&](const Mif& m) { return m.TryGetIpAddrV6(oid, out, n); });
}

int MifGetRangeListText(const void* buf, std::uint32_t len, std::uint16_t oid, char* text, int textLen, bool asIp) {
  return withView(buf, len, [&](const Mif& m) { return m.GetRangeListText(oid, text, textLen, asIp); });
}

int MifGetStr(const void* buf, std::uint32_t len, std::uint16_t oid, char* text, std::uint16_t size, int n) {
  return withView(buf, len, [&](const Mif& m) { return m.TryGetStr(oid, text, size, n); });
}

int MifSetInt(void* buf, std::uint32_t len, std::uint16_t oid, int value, int n) {
  return withView(buf, len, [&](Mif& m) {
    std::uint32_t valueLength = 0;
    // The 4-byte check keeps the write in place, since an attached block never grows. SetInt
    // returns true only when an existing record was replaced, and a missing or differently sized
    // record yields 0 with the buffer untouched.
    return m.GetLength(oid, &valueLength, n) && valueLength == 4 && m.SetInt(oid, value, n);
  });
}
