#include "util/OsNamedObject.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <utility>

#include "pal/WinError.h"
#include "util/OsObject.h"
#include "util/OsSecurity.h"
#include "util/OsSync.h"

namespace osdetail {

std::string posixObjectName(const char* name) {
  std::string_view text = name == nullptr ? std::string_view() : std::string_view(name);
  for (const std::string_view prefix : {"Global\\", "Local\\"}) {
    if (text.starts_with(prefix)) {
      text.remove_prefix(prefix.size());
      break;
    }
  }
  // Named semaphores live in files "sem.<name>": leave room for the prefix.
  constexpr std::size_t maxLength = NAME_MAX - 4;
  if (text.empty() || text.size() > maxLength || text.find('/') != std::string_view::npos || text == "." ||
      text == "..") {
    qel::setLastError(qel::winerr::invalidName);
    return {};
  }
  std::string posixName(1, '/');
  posixName.append(text);
  return posixName;
}

mode_t objectMode(int flags) {
  constexpr mode_t ownerOnly = 0600;
  if ((flags & OS_FLAG_DEFAULT_SECURITY) == 0) {
    return ownerOnly;
  }
  const OsSecurityAttributes* attributes = OsDefaultSecurityAttributes();
  if (attributes == nullptr || !attributes->descriptor) {
    return ownerOnly;
  }
  return static_cast<mode_t>(attributes->descriptor->mode() & 0666);  // objects are never executed
}

namespace {

constexpr int maxJoinAttempts = 100;

bool stillNamed(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// Takes the shared lock of a user. False (lock dropped) when the object lost its name
// meanwhile: the caller closes it and looks the name up again.
bool holdShared(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_SH);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 || !stillNamed(fd)) {
    ::flock(fd, LOCK_UN);
    return false;
  }
  return true;
}

}  // namespace

JoinedObject joinNamedObject(const NamedObjectSteps& steps, bool create) {
  for (int attempt = 0; attempt < maxJoinAttempts; ++attempt) {
    bool created = false;
    qel::UniqueFd fd(steps.openExisting());
    if (fd) {
      if (isLastUser(fd.get())) {
        // Nobody holds it. While this process holds the exclusive lock nobody else removes
        // the name, so it still names this file when the file is still linked.
        if (stillNamed(fd.get())) {
          steps.removeName();
        }
        fd.reset();
        if (!create) {
          fail(qel::winerr::fileNotFound);
          return {};
        }
        continue;
      }
    } else {
      if (errno != ENOENT || !create) {
        failFromErrno();
        return {};
      }
      fd.reset(steps.createExclusive());
      if (!fd) {
        if (errno == EEXIST || errno == ENOENT) {
          continue;  // another process created or removed it meanwhile
        }
        failFromErrno();
        return {};
      }
      created = true;
    }
    if (!holdShared(fd.get())) {
      continue;
    }
    return {std::move(fd), created};
  }
  fail(qel::winerr::busy);
  return {};
}

bool isLastUser(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

}  // namespace osdetail
