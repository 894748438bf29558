// A pattern that picks certificates by name, as token interfaces take them from their
// callers (a subject or issuer pattern).
//
// A pattern that begins with '^' is a regular expression (PCRE2, compiled whole with
// default options) searched case-sensitively in the certificate's one-line name text
// ("/C=DE/O=Org/CN=Name"). Any other pattern is compared without regard to case with a
// simple name of the certificate (its common name, or its display name): up to its first
// '*' as a prefix; a pattern without '*' either as the whole name or as a prefix, as the
// interface asks. An empty pattern matches every certificate; a regular expression that
// does not compile matches none.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct pcre2_real_code_8;

namespace qel::pki {

class CertNamePattern {
 public:
  // How a pattern without '*' compares with the simple name.
  enum class WithoutAsterisk { wholeName, prefix };

  CertNamePattern();
  CertNamePattern(std::string_view pattern, WithoutAsterisk rule);
  CertNamePattern(CertNamePattern&&) noexcept;
  CertNamePattern& operator=(CertNamePattern&&) noexcept;
  ~CertNamePattern();

  const std::string& text() const { return text_; }
  bool isEmpty() const { return text_.empty(); }
  bool isRegularExpression() const { return !text_.empty() && text_.front() == '^'; }
  // Why a regular expression did not compile ("" when it did or is none).
  const std::string& compileError() const { return compileError_; }

  bool matches(std::string_view oneLineName, std::string_view simpleName) const;

 private:
  struct CodeFree {
    void operator()(pcre2_real_code_8* code) const;
  };

  std::string text_;
  WithoutAsterisk rule_ = WithoutAsterisk::wholeName;
  std::unique_ptr<pcre2_real_code_8, CodeFree> code_;
  std::string compileError_;
};

}  // namespace qel::pki
