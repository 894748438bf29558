/*
 * Opens named POSIX shared memory, or creates it, through the join protocol of joinNamedObject and
 * maps it read-write. prepare resets the record and derives posixName. openNamed joins or creates
 * the object through memorySteps, checks that joined memory is big enough, and maps it; on failure
 * it closes the record again. With a backing file, OsOpenSharedMemory first tries to attach to
 * existing named memory, then maps the file instead. OsCloseSharedMemory unmaps the view, removes
 * the name for the last user, and clears the record while keeping lastError.
 */
#include "util/OsSharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "pal/NamedObject.h"
#include "pal/WinError.h"
#include "util/OsNamedObject.h"
#include "util/OsObject.h"

namespace {

// Callers read failures from shm.lastError, so the thread's last error is copied into the record.
void noteError(OsSharedMemory& shm) { shm.lastError = qel::lastError(); }

int failWithErrno(OsSharedMemory& shm) {
  osdetail::failFromErrno();
  noteError(shm);
  return 0;
}

// The lambdas capture posixName by reference, so they must run while that string lives; openNamed
// passes shm.posixName and uses the steps within the same call.
qel::NamedObjectSteps memorySteps(const std::string& posixName, unsigned size, int flags) {
  return {
      .openExisting = [&posixName] { return ::shm_open(posixName.c_str(), O_RDWR | O_CLOEXEC, 0); },
      .createExclusive =
          [&posixName, size, flags] {
            const mode_t mode = osdetail::objectMode(flags);
            qel::UniqueFd fd(::shm_open(posixName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
            // shm_open's mode went through the umask. Sized (zero-filled) before anybody can
            // join: an opener never sees the memory smaller than its creator made it.
            if (fd && (::fchmod(fd.get(), mode) != 0 || ::ftruncate(fd.get(), size) != 0)) {
              // fd.reset() closes the descriptor and may change errno, so the fchmod or ftruncate
              // error is saved and restored for the caller.
              const int error = errno;
              fd.reset();
              errno = error;
            }
            return fd.release();
          },
      .removeName = [&posixName] { ::shm_unlink(posixName.c_str()); },
  };
}

// The memory of another creator must hold at least size bytes.
bool largeEnough(int fd, unsigned size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return false;
  }
  // Example: joining with size 4096 memory whose creator made 1024 bytes fails with EINVAL instead
  // of mapping past the object.
  if (st.st_size < static_cast<off_t>(size)) {
    errno = EINVAL;
    return false;
  }
  return true;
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
  qel::JoinedObject joined = qel::joinNamedObject(memorySteps(shm.posixName, size, flags), create);
  if (!joined.fd) {
    noteError(shm);
    return 0;
  }
  const int fd = joined.fd.get();
  // The descriptor moves into the record before mapping, so OsCloseSharedMemory can release it and
  // decide on the unlink if mapping fails.
  shm.mapping = std::move(joined.fd);
  shm.created = joined.created ? 1 : 0;
  // Created memory was already sized in createExclusive, so only joined memory is checked.
  if ((joined.created || largeEnough(fd, size)) && mapView(shm, fd, size) == 1) {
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
    // created is set only on this exclusive-create path; an existing file leaves it at 0.
    shm.created = file ? 1 : 0;
  }
  if (!file) {
    return failWithErrno(shm);
  }
  const int fd = file.get();
  shm.file = std::move(file);
  struct stat st {};
  // A smaller file is grown, zero-filled, to size; a larger one stays as it is and only size bytes
  // are mapped.
  if (::fstat(fd, &st) != 0 || (st.st_size < static_cast<off_t>(size) && ::ftruncate(fd, size) != 0) ||
      mapView(shm, fd, size) == 0) {
    // A mapView failure has already noted its code; an fstat or ftruncate failure has not, so
    // errno is read here.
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
  // Each open starts from an empty record, and a size of 0 is refused with invalidParameter.
  if (size == 0) {
    osdetail::fail(qel::winerr::invalidParameter);
    noteError(shm);
    return false;
  }
  shm.posixName = osdetail::posixObjectName(name);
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
  // A failed attach closes and clears the record, name included, so the name is saved here and
  // restored before falling back to the backing file.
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
  // The check runs while this process still holds its descriptor; it is reset only afterwards.
  if (shm->mapping && qel::isLastUser(shm->mapping.get())) {
    ::shm_unlink(shm->posixName.c_str());
  }
  shm->mapping.reset();
  // The result comes only from closing the backing-file descriptor.
  const int result = shm->file.close() == 0 ? 1 : 0;
  // lastError survives the reset, so a failed open's error outlives its cleanup.
  const std::uint32_t lastError = shm->lastError;
  *shm = OsSharedMemory{};
  shm->lastError = lastError;
  return result;
}
