#include "util/OsSharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "pal/WinError.h"
#include "util/OsNamedObject.h"
#include "util/OsObject.h"
#include "util/OsSync.h"

namespace {

// How long an opener waits for the creator to give the memory its size.
constexpr auto sizeWait = std::chrono::seconds(2);

void noteError(OsSharedMemory& shm) { shm.lastError = qel::lastError(); }

int failWithErrno(OsSharedMemory& shm) {
  osdetail::failFromErrno();
  noteError(shm);
  return 0;
}

osdetail::NamedObjectSteps memorySteps(const std::string& posixName, int flags) {
  return {
      .openExisting = [&posixName] { return ::shm_open(posixName.c_str(), O_RDWR | O_CLOEXEC, 0); },
      .createExclusive =
          [&posixName, flags] {
            const mode_t mode = osdetail::objectMode(flags);
            const int fd = ::shm_open(posixName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (fd >= 0) {
              ::fchmod(fd, mode);  // shm_open's mode went through the umask
            }
            return fd;
          },
      .removeName = [&posixName] { ::shm_unlink(posixName.c_str()); },
  };
}

// An opener may come between the creator's creating and sizing the memory.
bool waitForSize(int fd, unsigned size) {
  const auto deadline = std::chrono::steady_clock::now() + sizeWait;
  for (;;) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      return false;
    }
    if (st.st_size >= static_cast<off_t>(size)) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      errno = EINVAL;  // smaller than asked for
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int mapView(OsSharedMemory& shm, int fd, unsigned size) {
  void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    return failWithErrno(shm);
  }
  shm.view = view;
  shm.size = size;
  return 1;
}

// Joins the users of the named memory; with create it makes the memory when missing.
int openNamed(OsSharedMemory& shm, unsigned size, int flags, bool create) {
  osdetail::JoinedObject joined = osdetail::joinNamedObject(memorySteps(shm.posixName, flags), create);
  if (!joined.fd) {
    noteError(shm);
    return 0;
  }
  const int fd = joined.fd.get();
  shm.mapping = std::move(joined.fd);
  shm.created = joined.created ? 1 : 0;
  const bool sized = joined.created ? ::ftruncate(fd, size) == 0 : waitForSize(fd, size);
  if (sized && mapView(shm, fd, size) == 1) {
    return 1;
  }
  failWithErrno(shm);
  OsCloseSharedMemory(&shm);  // removes the name when this process was its only user
  return 0;
}

int openBackingFile(OsSharedMemory& shm, unsigned size, const char* backingFile, int flags) {
  qel::UniqueFd file(::open(backingFile, O_RDWR | O_CLOEXEC));
  if (!file && errno == ENOENT) {
    file.reset(::open(backingFile, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, osdetail::objectMode(flags)));
    shm.created = file ? 1 : 0;
  }
  if (!file) {
    return failWithErrno(shm);
  }
  const int fd = file.get();
  shm.file = std::move(file);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (st.st_size < static_cast<off_t>(size) && ::ftruncate(fd, size) != 0) ||
      mapView(shm, fd, size) == 0) {
    const std::uint32_t error = shm.lastError != 0 ? shm.lastError : qel::setLastErrorFromErrno();
    OsCloseSharedMemory(&shm);
    shm.lastError = error;
    return 0;
  }
  return 1;
}

// Resets the record and sets its name; false (error noted) when the name cannot be used.
bool prepare(OsSharedMemory& shm, unsigned size, const char* name) {
  shm = OsSharedMemory{};
  if (size == 0) {
    osdetail::fail(qel::winerr::invalidParameter);
    noteError(shm);
    return false;
  }
  char global[128];
  shm.posixName = osdetail::posixObjectName(OsGlobalObjectName(name, global, sizeof global));
  if (shm.posixName.empty()) {
    noteError(shm);
    return false;
  }
  return true;
}

}  // namespace

int OsOpenSharedMemory(OsSharedMemory* shm, unsigned size, const char* backingFile, const char* name, int flags) {
  if (shm == nullptr || !prepare(*shm, size, name)) {
    return 0;
  }
  if (backingFile == nullptr || backingFile[0] == '\0') {
    return openNamed(*shm, size, flags, true);
  }
  const std::string posixName = shm->posixName;
  if (openNamed(*shm, size, flags, false) == 1) {
    return 1;
  }
  shm->posixName = posixName;
  return openBackingFile(*shm, size, backingFile, flags);
}

int OsAttachSharedMemory(OsSharedMemory* shm, unsigned size, const char* name) {
  if (shm == nullptr || !prepare(*shm, size, name)) {
    return 0;
  }
  return openNamed(*shm, size, 0, false);
}

int OsFlushSharedMemory(OsSharedMemory* /*shm*/, const void* address, unsigned bytes) {
  if (address != nullptr && bytes != 0) {
    // msync wants the start of a page.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(address);
    const std::uintptr_t aligned = start - start % page;
    ::msync(reinterpret_cast<void*>(aligned), bytes + (start - aligned), MS_SYNC);
  }
  return 1;
}

int OsCloseSharedMemory(OsSharedMemory* shm) {
  if (shm == nullptr) {
    return 0;
  }
  if (shm->view != nullptr) {
    ::munmap(shm->view, shm->size);
  }
  if (shm->mapping && osdetail::isLastUser(shm->mapping.get())) {
    ::shm_unlink(shm->posixName.c_str());
  }
  shm->mapping.reset();
  const int result = shm->file.close() == 0 ? 1 : 0;
  const std::uint32_t lastError = shm->lastError;
  *shm = OsSharedMemory{};
  shm->lastError = lastError;
  return result;
}
