#include "pal/NamedObject.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "pal/WinError.h"

namespace qel {

std::string posixObjectName(std::string_view name, std::string_view kind) {
  for (const std::string_view prefix : {"Global\\", "Local\\"}) {
    if (name.starts_with(prefix)) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  // Named semaphores live in files "sem.<name>": leave room for that prefix.
  constexpr std::size_t maxLength = NAME_MAX - 4;
  if (name.empty() || kind.size() + name.size() > maxLength || name.find('/') != std::string_view::npos ||
      name == "." || name == "..") {
    setLastError(winerr::invalidName);
    return {};
  }
  std::string posixName(1, '/');
  posixName.append(kind);
  posixName.append(name);
  return posixName;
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

JoinedObject failed(WinErrorCode code) {
  setLastError(code);
  return {};
}

}  // namespace

JoinedObject joinNamedObject(const NamedObjectSteps& steps, bool create) {
  for (int attempt = 0; attempt < maxJoinAttempts; ++attempt) {
    bool created = false;
    UniqueFd fd(steps.openExisting());
    if (fd) {
      if (isLastUser(fd.get())) {
        // Nobody holds it. While this process holds the exclusive lock nobody else removes
        // the name, so it still names this file when the file is still linked.
        if (stillNamed(fd.get())) {
          steps.removeName();
        }
        fd.reset();
        if (!create) {
          return failed(winerr::fileNotFound);
        }
        continue;
      }
    } else {
      if (errno != ENOENT || !create) {
        return failed(winErrorFromErrno(errno));
      }
      fd.reset(steps.createExclusive());
      if (!fd) {
        if (errno == EEXIST || errno == ENOENT) {
          continue;  // another process created or removed it meanwhile
        }
        return failed(winErrorFromErrno(errno));
      }
      created = true;
    }
    if (!holdShared(fd.get())) {
      continue;
    }
    return {std::move(fd), created};
  }
  return failed(winerr::busy);
}

bool isLastUser(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

}  // namespace qel
