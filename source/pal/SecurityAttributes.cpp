/*
 * Checks SDDL text and reduces its DACL to a Unix permission mode. parseSddl walks the O:, G:, D:
 * and S: sections, checking owners and groups against the alias list or the S-1- form, and hands
 * each ACE to parseAce. parseAce folds rights for the broad user groups into an AclEffect, and any
 * ACE or SACL it cannot express collapses the mode to owner-only. Invalid text sets the last error
 * and throws OsError with invalidParameter. SecurityAttributes keeps the DACL text and mode only
 * after a parse that succeeds.
 */
#include "pal/SecurityAttributes.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <ostream>
#include <string_view>
#include <vector>

#include "pal/OsError.h"
#include "pal/Text.h"

namespace qel {
namespace {

// The read, write and execute bits of one permission class, shifted by parseSddl into the group
// and other positions.
constexpr unsigned readBit = 4;
constexpr unsigned writeBit = 2;
constexpr unsigned executeBit = 1;
constexpr unsigned ownerOnly = 0700;

// Well-known account aliases of SDDL; a two-letter SID outside this list is invalid text.
constexpr std::array<std::string_view, 32> knownAliases{
    "AN", "AO", "AU", "BA", "BG", "BO", "BU", "CA", "CG", "CO", "DA", "DD", "DG", "DU", "EA", "ED",
    "IU", "LA", "LG", "LS", "LW", "ME", "NO", "NS", "NU", "OW", "PA", "PS", "RC", "SO", "SY", "WD"};
constexpr std::array<std::string_view, 7> aceFlags{"CI", "OI", "NP", "IO", "ID", "SA", "FA"};
constexpr std::array<std::string_view, 25> rightTokens{
    "GA", "GR", "GW", "GX", "FA", "FR", "FW", "FX", "RC", "SD", "WD", "WO", "RP", "WP", "CC", "DC", "LC",
    "SW", "LO", "DT", "CR", "KA", "KR", "KW", "KX"};
constexpr std::array<std::string_view, 9> aceTypes{"A", "D", "OA", "OD", "AU", "AL", "OU", "OL", "ML"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view token) {
  return std::find(list.begin(), list.end(), token) != list.end();
}

// Sets the last error as well as throwing, so callers that check either one see 87.
[[noreturn]] void invalid() {
  setLastError(winerr::invalidParameter);
  throw OsError(winerr::invalidParameter);
}

// At least one hex digit must follow the prefix: "0x" alone fails, "0x1F" passes.
bool isHexNumber(std::string_view text) {
  if (text.size() < 3 || (text.substr(0, 2) != "0x" && text.substr(0, 2) != "0X")) {
    return false;
  }
  return std::all_of(text.begin() + 2, text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Checks only the characters after "S-1-" (digits and dashes), not how they are grouped.
bool isSidString(std::string_view text) {
  if (text.substr(0, 4) != "S-1-" || text.size() == 4) {
    return false;
  }
  return std::all_of(text.begin() + 4, text.end(), [](char c) { return c == '-' || (c >= '0' && c <= '9'); });
}

// Splits a run of two-letter tokens; false when one is not in the list.
template <std::size_t N>
bool twoLetterTokens(std::string_view text, const std::array<std::string_view, N>& list,
                     std::vector<std::string_view>& out) {
  // Empty text passes with no tokens, which is why parseAce checks separately that the rights
  // field is not empty.
  if (text.size() % 2 != 0) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); i += 2) {
    if (!contains(list, text.substr(i, 2))) {
      return false;
    }
    out.push_back(text.substr(i, 2));
  }
  return true;
}

// Rights granted and denied to the broad user groups, as rwx bits. expressible turns false for
// good once any ACE or a SACL cannot be mapped.
struct AclEffect {
  unsigned allowOthers = 0;
  unsigned denyOthers = 0;
  bool expressible = true;
};

unsigned permissionBits(const std::vector<std::string_view>& rights) {
  unsigned bits = 0;
  for (const auto right : rights) {
    // "GA" and "FA" give 7; rights such as "RC" contribute nothing.
    if (right == "GA" || right == "FA") {
      bits |= readBit | writeBit | executeBit;
    } else if (right == "GR" || right == "FR") {
      bits |= readBit;
    } else if (right == "GW" || right == "FW") {
      bits |= writeBit;
    } else if (right == "GX" || right == "FX") {
      bits |= executeBit;
    }
  }
  return bits;
}

// One "(type;flags;rights;object;inherited object;sid)" entry, without the parentheses.
void parseAce(std::string_view ace, AclEffect& effect) {
  std::vector<std::string> fields;
  split(ace, ';', fields, false, true);
  // An ACE must have exactly six fields, e.g. "A;;FR;;;WD".
  if (fields.size() != 6) {
    invalid();
  }
  const std::string& type = fields[0];
  const std::string& sid = fields[5];
  std::vector<std::string_view> flags;
  std::vector<std::string_view> rights;
  if (!contains(aceTypes, type) || !twoLetterTokens(fields[1], aceFlags, flags)) {
    invalid();
  }
  const bool hexRights = isHexNumber(fields[2]);
  if (!hexRights && (fields[2].empty() || !twoLetterTokens(fields[2], rightTokens, rights))) {
    invalid();
  }
  if (!contains(knownAliases, sid) && !isSidString(sid)) {
    invalid();
  }

  const bool plainAce = type == "A" || type == "D";
  // Every right must map to a bit: "FRRC" is not expressible because "RC" maps to 0, and hex
  // rights never are.
  const bool onlyMappedRights = !hexRights && permissionBits(rights) != 0 &&
                                std::all_of(rights.begin(), rights.end(), [](std::string_view r) {
                                  return permissionBits({r}) != 0;
                                });
  if (!plainAce || !onlyMappedRights || !fields[3].empty() || !fields[4].empty()) {
    effect.expressible = false;
    return;
  }
  const bool allow = type == "A";
  const unsigned bits = permissionBits(rights);
  // Denies for "BA" and "SY" are also dropped by the branch below. A deny for "OW" or "CO", or any
  // other SID, makes the ACL inexpressible.
  if (sid == "AU" || sid == "WD" || sid == "BU") {
    (allow ? effect.allowOthers : effect.denyOthers) |= bits;
  } else if (sid == "BA" || sid == "SY" || (allow && (sid == "OW" || sid == "CO"))) {
    // Root and the creating user have full access anyway.
  } else if (!allow && (sid == "BG" || sid == "AN")) {
    // Guests and anonymous logons are no local users here: nothing to take away.
  } else {
    effect.expressible = false;
  }
}

// Returns the DACL text ("D:...") and sets mode; raises for invalid text.
std::string parseSddl(std::string_view sddl, unsigned& mode) {
  std::string dacl;
  bool haveDacl = false;
  AclEffect effect;
  std::size_t pos = 0;
  while (pos < sddl.size()) {
    // Each section must begin with one of O, G, D or S and a ':'.
    if (pos + 1 >= sddl.size() || sddl[pos + 1] != ':' || std::string_view("OGDS").find(sddl[pos]) == std::string_view::npos) {
      invalid();
    }
    const char section = sddl[pos];
    // The section runs to the next "X:" outside parentheses.
    std::size_t end = pos + 2;
    int depth = 0;
    // Example: in "O:BAD:(A;;FR;;;WD)" the scan stops at the 'D' followed by ':', giving the owner
    // body "BA". Parentheses may nest only one level, and an unbalanced ')' is refused.
    for (; end < sddl.size(); ++end) {
      const char c = sddl[end];
      if (c == '(') {
        if (++depth > 1) invalid();
      } else if (c == ')') {
        if (--depth < 0) invalid();
      } else if (depth == 0 && end + 1 < sddl.size() && sddl[end + 1] == ':' &&
                 std::string_view("OGDS").find(c) != std::string_view::npos) {
        break;
      }
    }
    if (depth != 0) {
      invalid();
    }
    const std::string_view body = sddl.substr(pos + 2, end - pos - 2);
    if (section == 'O' || section == 'G') {
      if (!contains(knownAliases, body) && !isSidString(body)) {
        invalid();
      }
    } else if (section == 'S') {
      effect.expressible = false;
    } else {
      // A second D: section is refused.
      if (haveDacl) {
        invalid();
      }
      haveDacl = true;
      dacl = "D:" + std::string(body);
      // With no ACE, firstAce is npos and the whole body is read as DACL flags, each one "P", "AI"
      // or "AR".
      const std::size_t firstAce = body.find('(');
      const std::string_view flags = body.substr(0, firstAce);
      for (std::size_t i = 0; i < flags.size();) {
        if (flags.substr(i, 2) == "AI" || flags.substr(i, 2) == "AR") {
          i += 2;
        } else if (flags[i] == 'P') {
          ++i;
        } else {
          invalid();
        }
      }
      // Each ACE must start right where the previous one closed; any text between ACEs is refused.
      for (std::size_t at = firstAce; at != std::string_view::npos && at < body.size();) {
        if (body[at] != '(') {
          invalid();
        }
        const std::size_t close = body.find(')', at);
        if (close == std::string_view::npos) {
          invalid();
        }
        parseAce(body.substr(at + 1, close - at - 1), effect);
        at = close + 1;
      }
    }
    pos = end;
  }
  if (!haveDacl || !effect.expressible) {
    mode = ownerOnly;
  } else {
    // A deny wins over an allow. Example: WD allowed FR and FW (6) and AU denied FW (2) leaves 4,
    // so the mode is 0700 | 040 | 04 = 0744.
    const unsigned others = effect.allowOthers & ~effect.denyOthers;
    mode = ownerOnly | others << 3 | others;
  }
  return dacl;
}

}  // namespace

void SecurityAttributes::setFromSddl(const std::string& sddl) {
  // Reset first, so a parse that throws leaves the attributes unset instead of keeping the
  // previous value.
  parsed_.reset();
  unsigned mode = ownerOnly;
  std::string dacl = parseSddl(sddl, mode);
  parsed_ = Parsed{std::move(dacl), mode};
}

std::string SecurityAttributes::sddl() const { return parsed_ ? parsed_->dacl : std::string(); }

// 0777 while no SDDL has been set.
unsigned SecurityAttributes::mode() const { return parsed_ ? parsed_->mode : 0777u; }

std::string SecurityAttributes::toString() const {
  if (!parsed_) {
    return "attributes not set";
  }
  return "len=12 sddl=\"" + sddl() + "\" inherit=0";
}

std::ostream& operator<<(std::ostream& out, const SecurityAttributes& attributes) {
  return out << attributes.toString();
}

void startWinsock() {}

}  // namespace qel
