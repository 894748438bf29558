/*
 * Turns PKCS#11 values into log text and derives the two-byte CKA_ID for a certificate number.
 * Return codes map through a fixed table searched from the front, and byte strings become hex
 * pairs with a length cap, which the modulus text reuses on the modulus's leading bytes. The
 * functions keep no state between calls.
 */
#include "pki/interfaces/Pkcs11Text.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "pki/QelPkiInterface.h"

namespace qel::pki {
namespace {

// One row of the lookup table: a return value and the name printed for it.
struct ErrorName {
  CK_RV rv;
  const char* text;
};

// find_if takes the first matching row, so the table's order matters only if a value were listed
// twice.
constexpr ErrorName errorNames[] = {
    {CKR_OK, "OK"},
    {CKR_CANCEL, "CANCEL"},
    {CKR_HOST_MEMORY, "HOST MEMORY"},
    {CKR_SLOT_ID_INVALID, "SLOT ID INVALID"},
    {CKR_GENERAL_ERROR, "GENERAL ERROR"},
    {CKR_FUNCTION_FAILED, "FUNCTION FAILED"},
    {CKR_ATTRIBUTE_READ_ONLY, "ATTRIBUTE READ_ONLY"},
    {CKR_ATTRIBUTE_SENSITIVE, "ATTRIBUTE SENSITIVE"},
    {CKR_ATTRIBUTE_TYPE_INVALID, "ATTRIBUTE TYPE INVALID"},
    {CKR_ATTRIBUTE_VALUE_INVALID, "ATTRIBUTE VALUE INVALID"},
    {CKR_DATA_INVALID, "DATA INVALID"},
    {CKR_DATA_LEN_RANGE, "DATA LEN RANGE"},
    {CKR_DEVICE_ERROR, "DEVICE ERROR"},
    {CKR_DEVICE_MEMORY, "DEVICE MEMORY"},
    {CKR_DEVICE_REMOVED, "DEVICE REMOVED"},
    {CKR_ENCRYPTED_DATA_INVALID, "ENCRYPTED DATA INVALID"},
    {CKR_ENCRYPTED_DATA_LEN_RANGE, "ENCRYPTED DATA LEN RANGE"},
    {CKR_FUNCTION_CANCELED, "FUNCTION CANCELED"},
    {CKR_FUNCTION_NOT_PARALLEL, "FUNCTION NOT PARALLEL"},
    {CKR_FUNCTION_NOT_SUPPORTED, "FUNCTION NOT SUPPORTED"},
    {CKR_KEY_HANDLE_INVALID, "KEY HANDLE INVALID"},
    {CKR_KEY_SIZE_RANGE, "KEY SIZE RANGE"},
    {CKR_KEY_TYPE_INCONSISTENT, "KEY TYPE INCONSISTENT"},
    {CKR_KEY_NOT_NEEDED, "KEY NOT NEEDED"},
    {CKR_KEY_CHANGED, "KEY CHANGED"},
    {CKR_KEY_NEEDED, "KEY NEEDED"},
    {CKR_KEY_INDIGESTIBLE, "KEY INDIGESTIBLE"},
    {CKR_KEY_FUNCTION_NOT_PERMITTED, "KEY FUNCTION NOT PERMITTED"},
    {CKR_KEY_NOT_WRAPPABLE, "KEY NOT WRAPPABLE"},
    {CKR_KEY_UNEXTRACTABLE, "KEY UNEXTRACTABLE"},
    {CKR_MECHANISM_INVALID, "MECHANISM INVALID"},
    {CKR_MECHANISM_PARAM_INVALID, "MECHANISM PARAM INVALID"},
    {CKR_OBJECT_HANDLE_INVALID, "OBJECT HANDLE INVALID"},
    {CKR_OPERATION_ACTIVE, "OPERATION ACTIVE"},
    {CKR_OPERATION_NOT_INITIALIZED, "OPERATION NOT INITIALIZED"},
    {CKR_PIN_INCORRECT, "PIN INCORRECT"},
    {CKR_PIN_INVALID, "PIN INVALID"},
    {CKR_PIN_LEN_RANGE, "PIN LEN_RANGE"},
    {CKR_PIN_EXPIRED, "PIN EXPIRED"},
    {CKR_PIN_LOCKED, "PIN LOCKED"},
    {CKR_SESSION_CLOSED, "SESSION CLOSED"},
    {CKR_SESSION_COUNT, "SESSION COUNT"},
    {CKR_SESSION_HANDLE_INVALID, "SESSION HANDLE INVALID"},
    {CKR_SESSION_PARALLEL_NOT_SUPPORTED, "SESSION PARALLEL NOT SUPPORTED"},
    {CKR_SESSION_READ_ONLY, "SESSION READ ONLY"},
    {CKR_SESSION_EXISTS, "SESSION EXISTS"},
    {CKR_SESSION_READ_ONLY_EXISTS, "SESSION READ ONLY EXISTS"},
    {CKR_SESSION_READ_WRITE_SO_EXISTS, "SESSION READ WRITE SO EXISTS"},
    {CKR_SIGNATURE_INVALID, "SIGNATURE INVALID"},
    {CKR_SIGNATURE_LEN_RANGE, "SIGNATURE LEN RANGE"},
    {CKR_TEMPLATE_INCOMPLETE, "TEMPLATE INCOMPLETE"},
    {CKR_TEMPLATE_INCONSISTENT, "TEMPLATE INCONSISTENT"},
    {CKR_TOKEN_NOT_PRESENT, "TOKEN NOT PRESENT"},
    {CKR_TOKEN_NOT_RECOGNIZED, "TOKEN NOT RECOGNIZED"},
    {CKR_TOKEN_WRITE_PROTECTED, "TOKEN WRITE PROTECTED"},
    {CKR_UNWRAPPING_KEY_HANDLE_INVALID, "UNWRAPPING KEY HANDLE INVALID"},
    {CKR_UNWRAPPING_KEY_SIZE_RANGE, "UNWRAPPING KEY SIZE RANGE"},
    {CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, "UNWRAPPING KEY TYPE INCONSISTENT"},
    {CKR_USER_ALREADY_LOGGED_IN, "USER ALREADY LOGGED IN"},
    {CKR_USER_NOT_LOGGED_IN, "USER NOT LOGGED IN"},
    {CKR_USER_PIN_NOT_INITIALIZED, "USER PIN NOT INITIALIZED"},
    {CKR_USER_TYPE_INVALID, "USER TYPE INVALID"},
    {CKR_WRAPPED_KEY_INVALID, "WRAPPED KEY INVALID"},
    {CKR_WRAPPED_KEY_LEN_RANGE, "WRAPPED KEY LEN RANGE"},
    {CKR_WRAPPING_KEY_HANDLE_INVALID, "WRAPPING KEY HANDLE INVALID"},
    {CKR_WRAPPING_KEY_SIZE_RANGE, "WRAPPING KEY SIZE RANGE"},
    {CKR_WRAPPING_KEY_TYPE_INCONSISTENT, "WRAPPING KEY TYPE INCONSISTENT"},
    {CKR_RANDOM_SEED_NOT_SUPPORTED, "RANDOM SEED NOT SUPPORTED"},
    {CKR_RANDOM_NO_RNG, "RANDOM NO RNG"},
    {CKR_BUFFER_TOO_SMALL, "BUFFER TOO SMALL"},
    {CKR_SAVED_STATE_INVALID, "SAVED STATE INVALID"},
    {CKR_INFORMATION_SENSITIVE, "INFORMATION SENSITIVE"},
    {CKR_STATE_UNSAVEABLE, "STATE UNSAVEABLE"},
    {CKR_VENDOR_DEFINED, "VENDOR DEFINED"},
};
// Pins the row count, so adding or removing a row fails to compile until this number is changed
// with it.
static_assert(std::size(errorNames) == 74);

// The cap is checked after each appended pair: the 27th pair brings the text to 81 characters, so
// at most 27 bytes are shown before "...", which also follows an ID of exactly 27 bytes.
constexpr std::size_t idTextLimit = 80;
// Eight bytes give 24 characters of hex, well below the 80-character cap, so a modulus text is
// never cut with "...".
constexpr std::size_t modulusIdBytes = 8;

}  // namespace

const char* Pkcs11ErrorText(CK_RV rv) {
  const auto* found =
      std::find_if(std::begin(errorNames), std::end(errorNames), [rv](const ErrorName& e) { return e.rv == rv; });
  return found != std::end(errorNames) ? found->text : "unknown error";
}

std::string Pkcs11IdText(const std::uint8_t* id, std::size_t length) {
  // For length 0 the loop does not run and id is not read, so the result is empty.
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    char pair[4];
    // Four chars hold two hex digits, the blank and the NUL; every pair ends in a blank, so an
    // uncut text ends with a space.
    std::snprintf(pair, sizeof pair, "%02x ", id[i]);
    text += pair;
    if (text.size() > idTextLimit) {
      text += "...";
      break;
    }
  }
  return text;
}

const char* Pkcs11KeyTypeName(CK_KEY_TYPE type) {
  switch (type) {
    case CKK_RSA:
      return "RSA";
    case CKK_DSA:
      return "DSA";
    case CKK_DH:
      return "DH";
    case CKK_EC:
      return "EC DSA";
    default:
      return "unknown";
  }
}

std::string Pkcs11ModulusText(const std::uint8_t* modulus, std::size_t length) {
  // The bit count is simply length * 8, leading zero bytes included: a 256-byte modulus gives
  // "Modulus (2048), " followed by the hex of its first 8 bytes.
  return "Modulus (" + std::to_string(length * 8) + "), " + Pkcs11IdText(modulus, std::min(length, modulusIdBytes));
}

std::array<std::uint8_t, 2> Pkcs11ObjectId(int n) {
  // Computed before the special cases; the cast keeps only the low byte of n + 0x31, so n = 2
  // gives 0x33 and the ID "C3".
  const auto low = static_cast<std::uint8_t>(n + 0x31);
  // The fixed IDs for 0, 1 and caNumberBase are checked first, so those numbers never take the
  // computed form.
  if (n == 0) {
    return {'C', '1'};
  }
  if (n == 1) {
    return {'D', '2'};
  }
  if (n == QelPkiInterface::caNumberBase) {
    return {'C', '2'};
  }
  // Below caNumberBase the ID starts with 'C', above it with 'E'. Since only the low byte of n +
  // 0x31 counts, n and n + 256 on the same side share an ID.
  return {static_cast<std::uint8_t>(n < QelPkiInterface::caNumberBase ? 'C' : 'E'), low};
}

}  // namespace qel::pki
