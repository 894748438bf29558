// The entries of a PKCS#11 function list, in the order of CK_FUNCTION_LIST, as member
// pointers: what a module must fill, and what a module built in the tree forwards.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <tuple>
#include <utility>

namespace qel::pki {

// Each element points to a member of CK_FUNCTION_LIST, so list.*entry yields that function pointer
// of a given list. The order must follow the structure, because firstMissingPkcs11Function reports
// 1-based positions in this tuple.
inline constexpr auto pkcs11FunctionEntries = std::make_tuple(
    &CK_FUNCTION_LIST::C_Initialize, &CK_FUNCTION_LIST::C_Finalize, &CK_FUNCTION_LIST::C_GetInfo,
    &CK_FUNCTION_LIST::C_GetFunctionList, &CK_FUNCTION_LIST::C_GetSlotList, &CK_FUNCTION_LIST::C_GetSlotInfo,
    &CK_FUNCTION_LIST::C_GetTokenInfo, &CK_FUNCTION_LIST::C_GetMechanismList, &CK_FUNCTION_LIST::C_GetMechanismInfo,
    &CK_FUNCTION_LIST::C_InitToken, &CK_FUNCTION_LIST::C_InitPIN, &CK_FUNCTION_LIST::C_SetPIN,
    &CK_FUNCTION_LIST::C_OpenSession, &CK_FUNCTION_LIST::C_CloseSession, &CK_FUNCTION_LIST::C_CloseAllSessions,
    &CK_FUNCTION_LIST::C_GetSessionInfo, &CK_FUNCTION_LIST::C_GetOperationState, &CK_FUNCTION_LIST::C_SetOperationState,
    &CK_FUNCTION_LIST::C_Login, &CK_FUNCTION_LIST::C_Logout, &CK_FUNCTION_LIST::C_CreateObject,
    &CK_FUNCTION_LIST::C_CopyObject, &CK_FUNCTION_LIST::C_DestroyObject, &CK_FUNCTION_LIST::C_GetObjectSize,
    &CK_FUNCTION_LIST::C_GetAttributeValue, &CK_FUNCTION_LIST::C_SetAttributeValue,
    &CK_FUNCTION_LIST::C_FindObjectsInit, &CK_FUNCTION_LIST::C_FindObjects, &CK_FUNCTION_LIST::C_FindObjectsFinal,
    &CK_FUNCTION_LIST::C_EncryptInit, &CK_FUNCTION_LIST::C_Encrypt, &CK_FUNCTION_LIST::C_EncryptUpdate,
    &CK_FUNCTION_LIST::C_EncryptFinal, &CK_FUNCTION_LIST::C_DecryptInit, &CK_FUNCTION_LIST::C_Decrypt,
    &CK_FUNCTION_LIST::C_DecryptUpdate, &CK_FUNCTION_LIST::C_DecryptFinal, &CK_FUNCTION_LIST::C_DigestInit,
    &CK_FUNCTION_LIST::C_Digest, &CK_FUNCTION_LIST::C_DigestUpdate, &CK_FUNCTION_LIST::C_DigestKey,
    &CK_FUNCTION_LIST::C_DigestFinal, &CK_FUNCTION_LIST::C_SignInit, &CK_FUNCTION_LIST::C_Sign,
    &CK_FUNCTION_LIST::C_SignUpdate, &CK_FUNCTION_LIST::C_SignFinal, &CK_FUNCTION_LIST::C_SignRecoverInit,
    &CK_FUNCTION_LIST::C_SignRecover, &CK_FUNCTION_LIST::C_VerifyInit, &CK_FUNCTION_LIST::C_Verify,
    &CK_FUNCTION_LIST::C_VerifyUpdate, &CK_FUNCTION_LIST::C_VerifyFinal, &CK_FUNCTION_LIST::C_VerifyRecoverInit,
    &CK_FUNCTION_LIST::C_VerifyRecover, &CK_FUNCTION_LIST::C_DigestEncryptUpdate,
    &CK_FUNCTION_LIST::C_DecryptDigestUpdate, &CK_FUNCTION_LIST::C_SignEncryptUpdate,
    &CK_FUNCTION_LIST::C_DecryptVerifyUpdate, &CK_FUNCTION_LIST::C_GenerateKey, &CK_FUNCTION_LIST::C_GenerateKeyPair,
    &CK_FUNCTION_LIST::C_WrapKey, &CK_FUNCTION_LIST::C_UnwrapKey, &CK_FUNCTION_LIST::C_DeriveKey,
    &CK_FUNCTION_LIST::C_SeedRandom, &CK_FUNCTION_LIST::C_GenerateRandom, &CK_FUNCTION_LIST::C_GetFunctionStatus,
    &CK_FUNCTION_LIST::C_CancelFunction, &CK_FUNCTION_LIST::C_WaitForSlotEvent);

inline constexpr std::size_t pkcs11FunctionCount = std::tuple_size_v<decltype(pkcs11FunctionEntries)>;
// The structure is a version field, padded up to its alignment, followed by one pointer per
// function. A function added to CK_FUNCTION_LIST without an entry here therefore fails to compile.
// Example on a 64-bit build: 8 + 68 × 8 = 552 bytes.
static_assert(sizeof(CK_FUNCTION_LIST) == alignof(CK_FUNCTION_LIST) + pkcs11FunctionCount * sizeof(void*),
              "every entry of the function list is named above");
// Every entry but the last (C_WaitForSlotEvent) must be set.
inline constexpr std::size_t pkcs11RequiredFunctions = pkcs11FunctionCount - 1;

// The 1-based position of the first required entry that is not set; 0 when all are.
inline int firstMissingPkcs11Function(const CK_FUNCTION_LIST& list) {
  // The lambda is called at once with indices 0 to pkcs11RequiredFunctions − 1, so
  // C_WaitForSlotEvent is never checked. The fold expression calls check once per index, in order.
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    int missing = 0;
    const auto check = [&](int position, bool set) {
      // Only the first gap is kept. Example: with C_Finalize (index 1) and C_GetInfo (index 2)
      // both unset, the result is 2.
      if (missing == 0 && !set) {
        missing = position;
      }
    };
    (check(static_cast<int>(I) + 1, list.*std::get<I>(pkcs11FunctionEntries) != nullptr), ...);
    // 0 means every required entry is non-null.
    return missing;
  }
  (std::make_index_sequence<pkcs11RequiredFunctions>{});
}

}  // namespace qel::pki
