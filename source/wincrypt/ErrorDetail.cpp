/*
 * Stores the failure text per thread in one thread_local string, which setLastErrorDetail replaces
 * and lastErrorDetail returns by reference.
 */
#include "wincrypt/ErrorDetail.h"

namespace qel::wincrypt {
namespace {

std::string& detail() {
  thread_local std::string text;
  return text;
}

}  // namespace

const std::string& lastErrorDetail() { return detail(); }

void setLastErrorDetail(std::string text) { detail() = std::move(text); }

}  // namespace qel::wincrypt
