/*
 * Builds the text that what() returns: the message, with " [OID:n]" appended unless oid is -1. The
 * runtime_error base holds only "MifError".
 */
#include "asn1/MifError.h"

#include <sstream>

namespace {

std::string fullText(const std::string& message, int oid) {
  if (oid == -1) {
    return message;
  }
  std::ostringstream text;
  text << message << " [OID:" << oid << "]";
  return text.str();
}

}  // namespace

MifError::MifError(const std::string& message, int oid) : std::runtime_error("MifError"), text_(fullText(message, oid)) {}
