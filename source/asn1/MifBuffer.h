// Reading Mif records straight out of a caller's buffer (a message or a file image): each
// function views buf as a container of len bytes without copying it and calls the Mif
// member of the same purpose. Each returns 1 on success and 0 on failure, also for a null
// buffer or a length of 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class QelIpAddr;

int MifGetBin(const void* buf, std::uint32_t len, std::uint16_t oid, std::vector<std::uint8_t>& out, int n = 1);
int MifGetString(const void* buf, std::uint32_t len, std::uint16_t oid, std::string& out, int n = 1);
int MifGetBinCopy(const void* buf, std::uint32_t len, std::uint16_t oid, void* out, int* outLen, int n = 1);
// *ptr points into buf.
int MifGetBinPtr(const void* buf, std::uint32_t len, std::uint16_t oid, const std::uint8_t** ptr, int* ptrLen,
                 int n = 1);
int MifGetInt(const void* buf, std::uint32_t len, std::uint16_t oid, int* out, int n = 1);
int MifGetInt64(const void* buf, std::uint32_t len, std::uint16_t oid, std::int64_t* out, int n = 1);
int MifGetIpAddr(const void* buf, std::uint32_t len, std::uint16_t oid, QelIpAddr* out, int n = 1);
int MifGetIpAddrV4(const void* buf, std::uint32_t len, std::uint16_t oid, QelIpAddr* out, int n = 1);
int MifGetIpAddrV6(const void* buf, std::uint32_t len, std::uint16_t oid, QelIpAddr* out, int n = 1);
int MifGetRangeListText(const void* buf, std::uint32_t len, std::uint16_t oid, char* text, int textLen, bool asIp);
int MifGetStr(const void* buf, std::uint32_t len, std::uint16_t oid, char* text, std::uint16_t size, int n = 1);
// Overwrites an existing 4-byte value in place; a missing record or one of another size
// cannot be changed in a buffer of fixed length (0, buffer unchanged).
int MifSetInt(void* buf, std::uint32_t len, std::uint16_t oid, int value, int n = 1);
