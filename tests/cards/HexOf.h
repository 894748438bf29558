// The bytes that a getter of the form const std::uint8_t* (int* length) gives, as
// upper-case hex; "-" when it gives none (and then length 0).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "pal/Text.h"

template <class Getter>
std::string hexOf(Getter get) {
  int length = -1;
  const std::uint8_t* bytes = get(&length);
  if (bytes == nullptr) {
    EXPECT_EQ(length, 0);
    return "-";
  }
  return qel::bytesToHex(bytes, static_cast<std::size_t>(length), '\0', true);
}
