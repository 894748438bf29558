/*
 * Starts programs, signals processes through POSIX calls and finds executables along PATH. Ids go
 * through processId, which raises OsError 87 before any signal is sent. findExecutable tests each
 * candidate with isExecutableFile, which turns every failure into false.
 */
#include "pal/ProcessControl.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "pal/Child.h"
#include "pal/Environment.h"
#include "pal/Exception.h"
#include "pal/FileSystem.h"
#include "pal/OsError.h"
#include "pal/Path.h"
#include "pal/Text.h"

namespace qel::proc {
namespace {

// The id as a pid_t; OsError 87 unless it is above least.
pid_t processId(std::uint32_t id, pid_t least) {
  // The first test stops ids above the largest pid_t from turning negative in the cast; the second
  // applies the caller's floor, 0 for kill and 1 for interrupt.
  if (id > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()) || static_cast<pid_t>(id) <= least) {
    throw OsError(winerr::invalidParameter);
  }
  return static_cast<pid_t>(id);
}

}  // namespace

ChildResult run(const std::string& executable, const std::vector<std::string>& arguments, unsigned flags) {
  Child child;
  child.setExecutable(executable);
  child.setArguments(arguments, false);
  if ((flags & runSilenceStdout) != 0) {
    child.silenceStdout();
  }
  if ((flags & runSilenceStderr) != 0) {
    child.silenceStderr();
  }
  if ((flags & runEmptyStdin) != 0) {
    child.emptyStdin();
  }
  child.start(false);
  return child.wait(false);
}

// ESRCH, no such process, counts as already ended and raises nothing; interrupt makes no such
// exception.
void kill(std::uint32_t pid) {
  // 0 and negative ids would signal whole groups, or every process.
  if (::kill(processId(pid, 0), SIGKILL) != 0 && errno != ESRCH) {
    raiseErrno();
  }
}

// Negating the id targets the process group: interrupt(1234) signals group 1234.
void interrupt(std::uint32_t pid) {
  // -1 would signal every process.
  if (::kill(-processId(pid, 1), SIGINT) != 0) {
    raiseErrno();
  }
}

bool isExecutableFile(const std::string& path) {
  try {
    const fs::FileInfo info = fs::getFileInfo(path);
    return (info.attributes & (fs::attributeDirectory | fs::attributeDevice)) == 0 &&
           ::access(path.c_str(), X_OK) == 0;
  } catch (const Exception&) {
    return false;
  }
}

std::string findExecutable(const std::string& name, bool directoryOnly) {
  std::string path = name;
  // Trailing '/' is stripped first, so "tool/" is sought as "tool". A relative name with '/'
  // inside, such as "bin/tool", is still joined to each PATH directory and not to the current
  // directory.
  fs::stripTrailingSeparators(path);
  if (fs::isAbsolute(path)) {
    if (!isExecutableFile(path)) {
      return {};
    }
    return directoryOnly ? fs::directoryOf(path) : path;
  }
  std::string searchPath;
  if (!getEnv("PATH", searchPath)) {
    return {};
  }
  std::vector<std::string> directories;
  split(searchPath, ':', directories);  // empty elements dropped
  for (const std::string& directory : directories) {
    const std::string candidate = fs::joinPath(directory, path);
    if (isExecutableFile(candidate)) {
      return directoryOnly ? directory : candidate;
    }
  }
  return {};
}

}  // namespace qel::proc
