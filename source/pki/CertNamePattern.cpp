/*
 * Picks certificates by name with one of two kinds of pattern. A pattern starting with '^' is
 * compiled once at construction with PCRE2; CodeFree owns the compiled code, and matches runs it
 * against the one-line name. Any other pattern is compared without regard to case against the
 * simple name, either as a prefix or as the whole name. A failed compile leaves code_ empty and a
 * message in compileError_.
 */
#include "pki/CertNamePattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "pal/Text.h"

namespace qel::pki {
namespace {

// Sizes are compared first, so lowercase copies are made only when the lengths already agree.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && toLowerCopy(a) == toLowerCopy(b);
}

}  // namespace

void CertNamePattern::CodeFree::operator()(pcre2_real_code_8* code) const { pcre2_code_free(code); }

CertNamePattern::CertNamePattern() = default;

// Only '^' patterns are compiled; for every other pattern code_ stays empty.
CertNamePattern::CertNamePattern(std::string_view pattern, WithoutAsterisk rule) : text_(pattern), rule_(rule) {
  if (!isRegularExpression()) {
    return;
  }
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  // The explicit length means text_ need not be NUL-terminated; options and compile context are
  // defaults.
  code_.reset(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text_.data()), text_.size(), 0, &errorCode, &errorOffset, nullptr));
  // On failure the message and offset are kept, for example "... at offset 3", and matches then
  // returns false for every name.
  if (!code_) {
    PCRE2_UCHAR message[256] = {};
    pcre2_get_error_message(errorCode, message, sizeof message);
    compileError_ = reinterpret_cast<const char*>(message);
    compileError_ += " at offset " + std::to_string(errorOffset);
  }
}

CertNamePattern::CertNamePattern(CertNamePattern&&) noexcept = default;
CertNamePattern& CertNamePattern::operator=(CertNamePattern&&) noexcept = default;
CertNamePattern::~CertNamePattern() = default;

bool CertNamePattern::matches(std::string_view oneLineName, std::string_view simpleName) const {
  if (text_.empty()) {
    return true;
  }
  if (isRegularExpression()) {
    if (!code_) {
      return false;
    }
    // Match data is allocated per call, so calls share no mutable state; a failed allocation
    // counts as no match.
    const std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> match(
        pcre2_match_data_create_from_pattern(code_.get(), nullptr), pcre2_match_data_free);
    // Any non-negative result is a match; no match and matching errors are both negative and give
    // false.
    return match && pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(oneLineName.data()), oneLineName.size(), 0, 0,
                                match.get(), nullptr) >= 0;
  }
  // "Max*" gives prefix "Max" and matches "maxim". "Max" under wholeName matches only "max" in any
  // case. Under prefix, npos makes the prefix the whole text, and a lone "*" matches every name.
  const std::size_t asterisk = text_.find('*');
  if (asterisk == std::string::npos && rule_ == WithoutAsterisk::wholeName) {
    return equalIgnoringCase(simpleName, text_);
  }
  const std::string_view prefix = std::string_view(text_).substr(0, asterisk);
  return simpleName.size() >= prefix.size() && equalIgnoringCase(simpleName.substr(0, prefix.size()), prefix);
}

}  // namespace qel::pki
