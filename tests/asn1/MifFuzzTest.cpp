// Hostile containers: random and mutated record chains read in place and edited, in
// exactly-sized heap buffers so that the sanitizers see every stray access.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "asn1/Mif.h"
#include "asn1/MifBuffer.h"
#include "pal/UniqueCHandle.h"
#include "util/QelIpAddr.h"
#include "util/QelMacAddr.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t oids[] = {0, 1, 2, 3, 0xFFFF};

// Every reader of the container, for every OID and record number of interest.
void readEverything(const Mif& m, std::FILE* sink) {
  m.IsTerminated();
  m.Dump(sink);
  for (std::uint16_t oid : oids) {
    for (int n = 0; n < 3; ++n) {
      std::uint32_t len = 0;
      if (m.GetLength(oid, &len, n)) {
        EXPECT_LE(len, m.Length());
      }
      std::vector<std::uint8_t> bin;
      std::string text;
      std::int32_t i32 = 0;
      std::int64_t i64 = 0;
      bool flag = false;
      char buf[8];
      int bufLen = sizeof buf;
      QelIpAddr ip;
      QelMacAddr mac;
      m.TryGetBin(oid, bin, n);
      m.TryGetBin(oid, buf, &bufLen, n);
      m.TryGetStr(oid, text, n);
      m.TryGetStr(oid, buf, sizeof buf, n);
      m.TryGetInt(oid, &i32, n);
      m.TryGetInt64(oid, &i64, n);
      m.TryGetBool(oid, &flag, n);
      m.TryGetIpAddr(oid, &ip, n);
      m.TryGetIpAddrV4(oid, &ip, n);
      m.TryGetMacAddr(oid, &mac, n);
      try {
        const Mif group = m.GetGroup(oid, n);
        group.IsTerminated();
        group.Contains(1);
      } catch (const MifError&) {
      }
    }
    char list[32];
    m.GetRangeListText(oid, list, sizeof list, oid % 2 == 0);
  }
}

// Edits an owned copy; whatever a setter reports as done must read back.
void editCopy(const Bytes& raw, std::mt19937& rng) {
  Mif m(raw.data(), static_cast<std::uint32_t>(raw.size()));
  const std::uint16_t oid = oids[rng() % std::size(oids)];
  const int value = static_cast<int>(rng());
  if (m.SetInt(oid, value)) {
    EXPECT_EQ(m.GetInt(oid), value);
  }
  const std::string text(rng() % 40, 'x');
  if (m.SetStr(oid, text.c_str(), 1 + static_cast<int>(rng() % 2))) {
    EXPECT_TRUE(m.Contains(oid));
  }
  m.Remove(oid);
  m.AddGroup(oid, m);
  m.RemoveEnd();
  m.AddEnd();
  EXPECT_LE(m.Length(), m.Capacity());
}

TEST(MifFuzz, RandomAndMutatedChains) {
  std::mt19937 rng(20240517);
  const qel::UniqueStream sink(std::fopen("/dev/null", "we"));
  Mif valid;
  valid.AddInt(1, 7);
  valid.AddStr(2, "text");
  Mif group;
  group.AddInt64(3, 1LL << 40);
  valid.AddGroup(0, group);
  valid.AddRecord(1, Bytes{1, 0, 0, 10, 9, 0, 0, 10}.data(), 8);
  valid.AddEnd();
  const Bytes base(valid.Data(), valid.Data() + valid.Length());

  for (int round = 0; round < 3000; ++round) {
    Bytes raw;
    if (round % 2 == 0) {
      raw.resize(rng() % 48);
      for (auto& b : raw) {
        // Small values make plausible OIDs and lengths more often than uniform bytes.
        b = static_cast<std::uint8_t>(rng() % 3 == 0 ? rng() : rng() % 6);
      }
    } else {
      raw = base;
      for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips) {
        raw[rng() % raw.size()] = static_cast<std::uint8_t>(rng());
      }
      raw.resize(rng() % (raw.size() + 1));
    }
    // An exactly-sized heap copy: reading one byte past it is a sanitizer error.
    const auto size = static_cast<std::uint32_t>(raw.size());
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[size + (size == 0)]);
    std::copy(raw.begin(), raw.end(), exact.get());
    {
      Mif view;
      if (size != 0) {
        ASSERT_TRUE(view.Attach(exact.get(), size, size));
      }
      readEverything(view, sink.get());
    }
    int value = 0;
    MifGetInt(exact.get(), size, 1, &value);
    MifSetInt(exact.get(), size, static_cast<std::uint16_t>(rng() % 4), 5);
    editCopy(raw, rng);
  }
}

}  // namespace
