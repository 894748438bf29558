/*
 * Builds a user from its configuration values, wipes the stored password with OpenSSL when the
 * user is destroyed, and collects the source ranges that IsSourceAllowed checks.
 */
#include "qelwyr/WyrUser.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "pal/Text.h"

WyrUser::WyrUser(const std::string& name, const std::string& password, int eapType, int enabled)
    : name_(name), password_(password), eapType_(eapType), enabled_(enabled) {}

WyrUser::~WyrUser() { OPENSSL_cleanse(password_.data(), password_.size()); }

int WyrUser::AddIpRange(const std::string& text, const std::string& group, std::string& error) {
  WyrUserIpRange range;
  const std::size_t dash = text.find('-');
  const std::string lowText = text.substr(0, dash);
  const auto invalid = [&](const std::string& part) {
    error = qel::format("Invalid IP Address (%s) in configuration group %s", part.c_str(), group.c_str());
    return 0;
  };
  if (dash != std::string::npos) {
    const std::string highText = text.substr(dash + 1);
    // The high part is parsed first, so when both parts are bad the error names the high one.
    if (!range.high.parse(highText)) return invalid(highText);
    if (!range.low.parse(lowText)) return invalid(lowText);
  } else {
    if (!range.low.parse(lowText)) return invalid(lowText);
    // A single address becomes a one-address range.
    range.high = range.low;
  }
  ranges_.push_back(range);
  return 1;
}

bool WyrUser::IsSourceAllowed(const QelIpAddr& address) const {
  return ranges_.empty() ||
         std::any_of(ranges_.begin(), ranges_.end(), [&](const WyrUserIpRange& r) { return r.Contains(address); });
}
