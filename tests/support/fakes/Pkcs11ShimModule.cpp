// A PKCS#11 module for tests: forwards every call to a target module and injects what the
// target cannot show (see Pkcs11ShimControl.h).
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "pki/interfaces/Pkcs11Functions.h"
#include "support/fakes/Pkcs11ShimControl.h"

namespace {

using qel::pki::pkcs11FunctionCount;
using qel::pki::pkcs11FunctionEntries;

constexpr const char* functionNames[] = {
    "C_Initialize",
    "C_Finalize",
    "C_GetInfo",
    "C_GetFunctionList",
    "C_GetSlotList",
    "C_GetSlotInfo",
    "C_GetTokenInfo",
    "C_GetMechanismList",
    "C_GetMechanismInfo",
    "C_InitToken",
    "C_InitPIN",
    "C_SetPIN",
    "C_OpenSession",
    "C_CloseSession",
    "C_CloseAllSessions",
    "C_GetSessionInfo",
    "C_GetOperationState",
    "C_SetOperationState",
    "C_Login",
    "C_Logout",
    "C_CreateObject",
    "C_CopyObject",
    "C_DestroyObject",
    "C_GetObjectSize",
    "C_GetAttributeValue",
    "C_SetAttributeValue",
    "C_FindObjectsInit",
    "C_FindObjects",
    "C_FindObjectsFinal",
    "C_EncryptInit",
    "C_Encrypt",
    "C_EncryptUpdate",
    "C_EncryptFinal",
    "C_DecryptInit",
    "C_Decrypt",
    "C_DecryptUpdate",
    "C_DecryptFinal",
    "C_DigestInit",
    "C_Digest",
    "C_DigestUpdate",
    "C_DigestKey",
    "C_DigestFinal",
    "C_SignInit",
    "C_Sign",
    "C_SignUpdate",
    "C_SignFinal",
    "C_SignRecoverInit",
    "C_SignRecover",
    "C_VerifyInit",
    "C_Verify",
    "C_VerifyUpdate",
    "C_VerifyFinal",
    "C_VerifyRecoverInit",
    "C_VerifyRecover",
    "C_DigestEncryptUpdate",
    "C_DecryptDigestUpdate",
    "C_SignEncryptUpdate",
    "C_DecryptVerifyUpdate",
    "C_GenerateKey",
    "C_GenerateKeyPair",
    "C_WrapKey",
    "C_UnwrapKey",
    "C_DeriveKey",
    "C_SeedRandom",
    "C_GenerateRandom",
    "C_GetFunctionStatus",
    "C_CancelFunction",
    "C_WaitForSlotEvent",
};
// Catches a table that gains or loses a name relative to pkcs11FunctionEntries; it cannot catch
// two names that are in the wrong order.
static_assert(std::size(functionNames) == pkcs11FunctionCount);

// Linear search by exact name. A name not in the table yields pkcs11FunctionCount, an index that
// no forwarder or override ever passes to enter.
std::size_t indexOf(const std::string& name) {
  return static_cast<std::size_t>(std::find(std::begin(functionNames), std::end(functionNames), name) -
                                  std::begin(functionNames));
}

// One forced result for a function, kept in State::forced and consumed by enter. Example: {rv, 1,
// 2} lets calls one and two reach the target and makes call three return rv. From call four on,
// count is 0, so calls reach the target again.
struct Forced {
  CK_RV rv;
  // Zero means the entry is spent and calls reach the target; a positive count drops by one with
  // each forced call.
  int count;  // negative: every call
  int after;  // calls that reach the target first
};

// All mutable state of the shim, one instance per process, and every access takes mutex. The
// forwarded calls into the target run without the mutex held.
struct State {
  std::mutex mutex;
  // Read only by loadTarget, so a change through qel_p11shim_target matters only before the first
  // successful load; qel_p11shim_reset leaves both the path and the loaded target as they are.
  std::string targetPath = "/usr/lib/softhsm/libsofthsm2.so";
  void* targetModule = nullptr;
  // The target's own function list, set by loadTarget; non-null means the target is loaded.
  CK_FUNCTION_LIST* target = nullptr;
  // The table handed to callers. buildList refills it in place on each C_GetFunctionList, so a
  // caller already holding its address sees the new entries.
  CK_FUNCTION_LIST list{};
  std::map<std::size_t, Forced> forced;
  std::set<std::size_t> dropped;
  // -1: the target's major version passes through unchanged.
  int cryptokiMajor = -1;
  // Bits ORed into the token flags before the tokenClear bits are removed, so a bit present in
  // both ends up clear.
  CK_FLAGS tokenSet = 0;
  CK_FLAGS tokenClear = 0;
  // The same set-then-clear rule, applied to slot flags in shimGetSlotInfo.
  CK_FLAGS slotSet = 0;
  CK_FLAGS slotClear = 0;
  std::optional<std::string> manufacturer;
  std::string padPin;
  std::vector<std::string> calls;
  // -2: no C_Initialize since reset; -1: called with null args; otherwise the flags field of
  // CK_C_INITIALIZE_ARGS.
  long lastInitFlags = -2;
  // -1: no C_Login since reset; otherwise 1 or 0 for whether the last one got a PIN pointer.
  int lastLoginHadPin = -1;
};

// A function-local static, so every forwarder and control function works on the same State.
State& state() {
  static State s;
  return s;
}

// Records the call; the forced result when there is one.
std::optional<CK_RV> enter(std::size_t index) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.calls.emplace_back(functionNames[index]);
  const auto found = s.forced.find(index);
  // No entry, or a spent one: the call goes to the target.
  if (found == s.forced.end() || found->second.count == 0) {
    return std::nullopt;
  }
  // Calls still owed to the target pass through and count down `after` before any forcing begins.
  if (found->second.after > 0) {
    --found->second.after;
    return std::nullopt;
  }
  // A negative count is never decremented, so such an entry forces every later call.
  if (found->second.count > 0) {
    --found->second.count;
  }
  return found->second.rv;
}

template <std::size_t I>
using EntryType = std::remove_cvref_t<decltype(std::declval<CK_FUNCTION_LIST&>().*std::get<I>(pkcs11FunctionEntries))>;

template <std::size_t I, class Function>
struct Forwarder;

// Matches CK_RV-returning function pointers, so call has exactly the entry's signature and can be
// stored in the list as it is.
template <std::size_t I, class... Args>
struct Forwarder<I, CK_RV (*)(Args...)> {
  static CK_RV call(Args... args) {
    if (const std::optional<CK_RV> rv = enter(I)) {
      return *rv;
    }
    // enter holds the mutex only inside itself, so the target call runs unlocked. target is set
    // because the list is handed out only after loadTarget succeeded.
    return (state().target->*std::get<I>(pkcs11FunctionEntries))(args...);
  }
};

CK_RV shimInitialize(void* args) {
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Recorded before enter so that a forced C_Initialize still shows its flags. The lock is
    // dropped first because enter takes the same non-recursive mutex.
    s.lastInitFlags = args != nullptr ? static_cast<long>(static_cast<CK_C_INITIALIZE_ARGS*>(args)->flags) : -1;
  }
  if (const std::optional<CK_RV> rv = enter(indexOf("C_Initialize"))) {
    return *rv;
  }
  return state().target->C_Initialize(args);
}

CK_RV shimGetInfo(CK_INFO* info) {
  if (const std::optional<CK_RV> rv = enter(indexOf("C_GetInfo"))) {
    return *rv;
  }
  // The target runs first and without the lock; the major version is overwritten afterwards, under
  // the lock, and only when the target succeeded.
  const CK_RV rv = state().target->C_GetInfo(info);
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (rv == CKR_OK && s.cryptokiMajor >= 0) {
    info->cryptokiVersion.major = static_cast<CK_BYTE>(s.cryptokiMajor);
  }
  return rv;
}

CK_RV shimGetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
  if (const std::optional<CK_RV> rv = enter(indexOf("C_GetSlotInfo"))) {
    return *rv;
  }
  const CK_RV rv = state().target->C_GetSlotInfo(slot, info);
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (rv == CKR_OK) {
    // Example: target flags 0b0110, slotSet 0b0001 and slotClear 0b0100 give 0b0011.
    info->flags = (info->flags | s.slotSet) & ~s.slotClear;
    if (s.manufacturer) {
      // manufacturerID is fixed-width and blank-padded, with no terminator. A 2-character text
      // fills the first 2 bytes and the rest become spaces; a text longer than the field is cut at
      // the field's size.
      std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
      std::memcpy(info->manufacturerID, s.manufacturer->data(),
                  std::min(s.manufacturer->size(), sizeof info->manufacturerID));
    }
  }
  return rv;
}

CK_RV shimGetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
  if (const std::optional<CK_RV> rv = enter(indexOf("C_GetTokenInfo"))) {
    return *rv;
  }
  const CK_RV rv = state().target->C_GetTokenInfo(slot, info);
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (rv == CKR_OK) {
    // The same set-then-clear rule as for the slot flags.
    info->flags = (info->flags | s.tokenSet) & ~s.tokenClear;
  }
  return rv;
}

CK_RV shimLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG length) {
  std::string padPin;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.lastLoginHadPin = pin != nullptr ? 1 : 0;
    // Copied under the lock, so the target call below uses a private copy while the mutex is free.
    padPin = s.padPin;
  }
  if (const std::optional<CK_RV> rv = enter(indexOf("C_Login"))) {
    return *rv;
  }
  // For a null PIN both the bytes and the length come from padPin, and the caller's length is
  // ignored.
  if (pin == nullptr) {
    // What the PIN pad of a reader would have collected.
    return state().target->C_Login(session, user, reinterpret_cast<CK_UTF8CHAR*>(padPin.data()), padPin.size());
  }
  return state().target->C_Login(session, user, pin, length);
}

// Declared ahead so that buildList can put it into the list.
CK_RV shimGetFunctionList(CK_FUNCTION_LIST** list);

// Returns at once when already loaded, and runs with the mutex held by shimGetFunctionList.
// RTLD_LOCAL keeps the target's symbols out of the global namespace, so the target's entry point
// is reached only through dlsym on this handle.
bool loadTarget(State& s) {
  if (s.target != nullptr) {
    return true;
  }
  s.targetModule = ::dlopen(s.targetPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (s.targetModule == nullptr) {
    return false;
  }
  auto* get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(s.targetModule, "C_GetFunctionList"));
  // Succeeds only when the target's own C_GetFunctionList returns CKR_OK and a non-null list.
  return get != nullptr && get(&s.target) == CKR_OK && s.target != nullptr;
}

void buildList(State& s) {
  // First pass: every entry gets its generic forwarder, overwriting what the previous build left,
  // including entries dropped then.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((s.list.*std::get<I>(pkcs11FunctionEntries) = &Forwarder<I, EntryType<I>>::call), ...);
  }
  (std::make_index_sequence<pkcs11FunctionCount>{});
  // These overrides come after the generic pass so that they replace its forwarders.
  s.list.C_Initialize = shimInitialize;
  s.list.C_GetInfo = shimGetInfo;
  s.list.C_GetFunctionList = shimGetFunctionList;
  s.list.C_GetSlotInfo = shimGetSlotInfo;
  s.list.C_GetTokenInfo = shimGetTokenInfo;
  s.list.C_Login = shimLogin;
  // Copied from the target on each build, so a cryptokiMajor set or reset later shows after the
  // next C_GetFunctionList.
  s.list.version = s.target->version;
  if (s.cryptokiMajor >= 0) {
    s.list.version.major = static_cast<CK_BYTE>(s.cryptokiMajor);
  }
  // The last pass nulls the dropped entries, so dropping wins over both the forwarders and the
  // overrides, C_GetFunctionList included.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((s.dropped.contains(I) ? void(s.list.*std::get<I>(pkcs11FunctionEntries) = nullptr) : void()), ...);
  }
  (std::make_index_sequence<pkcs11FunctionCount>{});
}

// Holds the mutex for the whole load and rebuild, which is why loadTarget and buildList take no
// lock of their own.
CK_RV shimGetFunctionList(CK_FUNCTION_LIST** list) {
  if (list == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!loadTarget(s)) {
    return CKR_GENERAL_ERROR;
  }
  buildList(s);
  *list = &s.list;
  return CKR_OK;
}

}  // namespace

extern "C" {

// The module's only PKCS#11 export; every other function is reached through the returned table.
__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
  return shimGetFunctionList(list);
}

// Clears the test settings and logs but keeps the target and the built table. Dropped entries stay
// null in the table until the next C_GetFunctionList rebuilds it.
__attribute__((visibility("default"))) void qel_p11shim_reset() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.forced.clear();
  s.dropped.clear();
  s.cryptokiMajor = -1;
  s.tokenSet = s.tokenClear = s.slotSet = s.slotClear = 0;
  s.manufacturer.reset();
  s.padPin.clear();
  s.calls.clear();
  s.lastInitFlags = -2;
  s.lastLoginHadPin = -1;
}

__attribute__((visibility("default"))) void qel_p11shim_target(const char* path) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.targetPath = path;
}

// Replaces any earlier forcing of the same function, including its counters.
__attribute__((visibility("default"))) void qel_p11shim_force(const char* function, CK_RV rv, int count, int after) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.forced[indexOf(function)] = {rv, count, after};
}

// Takes effect at the next C_GetFunctionList.
__attribute__((visibility("default"))) void qel_p11shim_drop(const char* function) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.dropped.insert(indexOf(function));
}

// Applies to C_GetInfo answers at once, and to the list's version from the next C_GetFunctionList.
__attribute__((visibility("default"))) void qel_p11shim_cryptoki_major(int major) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.cryptokiMajor = major;
}

__attribute__((visibility("default"))) void qel_p11shim_token_flags(CK_FLAGS set, CK_FLAGS clear) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.tokenSet = set;
  s.tokenClear = clear;
}

__attribute__((visibility("default"))) void qel_p11shim_slot_flags(CK_FLAGS set, CK_FLAGS clear) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.slotSet = set;
  s.slotClear = clear;
}

__attribute__((visibility("default"))) void qel_p11shim_manufacturer(const char* text) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.manufacturer = text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

__attribute__((visibility("default"))) void qel_p11shim_pad_pin(const char* pin) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.padPin = pin;
}

// Returns the size the full text needs including the terminator, and copies as much as fits,
// terminated whenever size > 0. Example: calls C_Initialize and C_GetInfo make 23 characters, so
// 24 is returned, and size 10 receives 9 characters and a NUL. A null out or size 0 only asks for
// the size.
__attribute__((visibility("default"))) std::size_t qel_p11shim_calls(char* out, std::size_t size) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::string text;
  for (const std::string& call : s.calls) {
    text += call + "\n";
  }
  if (out != nullptr && size > 0) {
    const std::size_t length = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
  }
  return text.size() + 1;
}

// Leaves the forced results and the overrides in place, unlike qel_p11shim_reset.
__attribute__((visibility("default"))) void qel_p11shim_clear_calls() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.calls.clear();
}

__attribute__((visibility("default"))) long qel_p11shim_last_init_flags() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.lastInitFlags;
}

__attribute__((visibility("default"))) int qel_p11shim_last_login_had_pin() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.lastLoginHadPin;
}
}
