// Text conversions between the ANSI code page (Windows-1252), UTF-16 (the system's wide
// texts) and UTF-8 (what files, the terminal and OpenSSL hold).
#pragma once

#include <string>
#include <string_view>

#include <optional>

// Every byte has a UTF-16 form.
std::u16string AnsiToUtf16(std::string_view text);
// A strict conversion (the system's MB_ERR_INVALID_CHARS): none for the five bytes that the
// code page leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D).
std::optional<char16_t> AnsiByteToUtf16Strict(char byte);
// Characters that the code page lacks become '?', as the system's conversion does.
std::string Utf16ToAnsi(std::u16string_view text);
// Malformed UTF-8 sequences count as one character each, which the code page lacks.
std::string Utf8ToAnsi(std::string_view text);

// Malformed sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
