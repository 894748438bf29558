// What the stand-in says about a failure beyond its code: the calling thread's last failing
// call may leave a text (a key file it refused: which file, and why), which the system's
// error code alone cannot carry. Every function of the CryptoAPI and CNG faces clears it
// when it is entered (enterFunction), so the text belongs to the thread's last call.
#pragma once

#include <string>

namespace qel::wincrypt {

// The text of the calling thread's last failing call; "" when it said nothing more.
const std::string& lastErrorDetail();
void setLastErrorDetail(std::string text);

}  // namespace qel::wincrypt
