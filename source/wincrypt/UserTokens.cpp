// Processes, user tokens and impersonation of the stand-in: a process handle names a
// running process, a token carries its user (UserIdentity), and impersonating makes the
// calling thread act for the token's user.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <memory>
#include <variant>

#include "pal/SystemInfo.h"
#include "pal/WinError.h"
#include "wincrypt/FaultTable.h"
#include "wincrypt/HandleTable.h"
#include "wincrypt/UserIdentity.h"
#include "wincrypt/WinCrypt.h"

namespace qel::wincrypt {
namespace {

// Only the pid is kept; its user is read when OpenProcessToken asks, not when the process is
// opened.
struct ProcessObject {
  pid_t pid;
};
struct TokenObject {
  UserIdentity user;
};
using KernelObject = std::variant<ProcessObject, TokenObject>;

// One table holds both process and token objects, so CloseHandle closes either kind.
HandleTable<KernelObject>& objects() {
  static HandleTable<KernelObject> table(0x4B);
  return table;
}

template <class T>
const T* find(HANDLE handle) {
  const std::shared_ptr<KernelObject> object = objects().find(reinterpret_cast<std::uintptr_t>(handle));
  // A handle of the other kind yields null, so a process handle passed as a token fails as an
  // unknown handle does.
  return object ? std::get_if<T>(object.get()) : nullptr;
}

HANDLE addToken(UserIdentity user) {
  return reinterpret_cast<HANDLE>(objects().add(std::make_shared<KernelObject>(TokenObject{std::move(user)})));
}

// Copies text with its NUL when it fits *size characters; *size := the characters copied
// (without the NUL), or needed (with it) when it does not fit.
bool copyName(const std::string& text, LPSTR out, DWORD* size) {
  if (out == nullptr || *size <= text.size()) {
    *size = static_cast<DWORD>(text.size() + 1);
    return false;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  *size = static_cast<DWORD>(text.size());
  return true;
}

}  // namespace

HANDLE OpenProcess(DWORD /*access*/, BOOL /*inherit*/, DWORD processId) {
  if (!enterFunction("OpenProcess")) {
    return nullptr;
  }
  const auto pid = static_cast<pid_t>(processId);
  // Signal 0 only tests whether the pid exists. EPERM means the process exists but cannot be
  // signalled, so it is accepted.
  if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) {
    setLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return reinterpret_cast<HANDLE>(objects().add(std::make_shared<KernelObject>(ProcessObject{pid})));
}

BOOL OpenProcessToken(HANDLE process, DWORD /*access*/, HANDLE* token) {
  if (!enterFunction("OpenProcessToken")) {
    return 0;
  }
  const ProcessObject* p = find<ProcessObject>(process);
  if (p == nullptr || token == nullptr) {
    return failWith(ERROR_INVALID_HANDLE);
  }
  // The status file is read now, so a process that exited after OpenProcess gives
  // ERROR_ACCESS_DENIED.
  const std::optional<UserIdentity> user = UserIdentity::ofProcess(p->pid);
  if (!user) {
    return failWith(ERROR_ACCESS_DENIED);
  }
  *token = addToken(*user);
  return 1;
}

// The uid is not checked against the account database; one without an entry still gets a token,
// named by its decimal uid.
HANDLE OpenUserToken(uid_t uid) { return addToken(UserIdentity::ofUid(uid)); }

BOOL GetTokenInformation(HANDLE token, int infoClass, void* info, DWORD length, DWORD* returned) {
  const TokenObject* t = find<TokenObject>(token);
  if (t == nullptr) {
    return failWith(ERROR_INVALID_HANDLE);
  }
  if (infoClass != TokenUser || returned == nullptr) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  // TOKEN_USER, then the SID it points at.
  *returned = static_cast<DWORD>(sizeof(TOKEN_USER) + sizeof(SID));
  if (info == nullptr || length < *returned) {
    return failWith(ERROR_INSUFFICIENT_BUFFER);
  }
  auto* base = static_cast<BYTE*>(info);
  // The SID is written into the caller's buffer just past TOKEN_USER, and User.Sid points there.
  // It stays valid only as long as that buffer does.
  auto* sid = reinterpret_cast<SID*>(base + sizeof(TOKEN_USER));
  *sid = SID{1, t->user.uid};
  const TOKEN_USER user{SID_AND_ATTRIBUTES{sid, 0}};
  std::memcpy(base, &user, sizeof user);
  return 1;
}

BOOL LookupAccountSidA(LPCSTR /*system*/, PSID sid, LPSTR name, DWORD* nameSize, LPSTR domain, DWORD* domainSize,
                       SID_NAME_USE* use) {
  if (sid == nullptr || nameSize == nullptr || domainSize == nullptr) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  const std::string account = UserIdentity::ofUid(sid->uid).name;
  const std::string host = getHostName(hostNameNetBios);
  // Both copies run even when the first does not fit, so a single failing call reports both sizes
  // needed.
  const bool nameFits = copyName(account, name, nameSize);
  const bool domainFits = copyName(host, domain, domainSize);
  if (!nameFits || !domainFits) {
    return failWith(ERROR_INSUFFICIENT_BUFFER);
  }
  if (use != nullptr) {
    *use = SidTypeUser;
  }
  return 1;
}

BOOL ImpersonateLoggedOnUser(HANDLE token) {
  if (!enterFunction("ImpersonateLoggedOnUser")) {
    return 0;
  }
  const TokenObject* t = find<TokenObject>(token);
  if (t == nullptr) {
    return failWith(ERROR_INVALID_HANDLE);
  }
  // The user is copied into the thread's state, so closing the token afterwards does not end the
  // impersonation.
  UserIdentity::impersonate(t->user);
  return 1;
}

BOOL RevertToSelf() {
  if (!enterFunction("RevertToSelf")) {
    return 0;
  }
  // Reverting succeeds even when the thread was not impersonating.
  UserIdentity::revert();
  return 1;
}

BOOL CloseHandle(HANDLE handle) {
  return objects().remove(reinterpret_cast<std::uintptr_t>(handle)) ? 1 : failWith(ERROR_INVALID_HANDLE);
}

}  // namespace qel::wincrypt
