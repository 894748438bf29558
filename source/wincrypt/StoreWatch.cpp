#include "wincrypt/StoreWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace qel::wincrypt {
namespace {

constexpr std::uint32_t changes =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// What a directory above a followed one that is not there yet is watched for: its making.
constexpr std::uint32_t making = IN_CREATE | IN_MOVED_TO;

[[noreturn]] void raise(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

StoreWatch::StoreWatch(const std::string& directory, std::vector<std::string> followed, std::function<void()> onChange)
    : inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      followed_(std::move(followed)),
      onChange_(std::move(onChange)) {
  if (!inotify_ || !stop_) {
    raise("inotify");
  }
  if (::inotify_add_watch(inotify_.get(), directory.c_str(), changes | IN_ONLYDIR) < 0) {
    raise("inotify_add_watch");
  }
  watchFollowed();
  thread_ = std::thread(&StoreWatch::run, this);
}

StoreWatch::~StoreWatch() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(stop_.get(), &one, sizeof one);
  thread_.join();
}

namespace {

// Watches the directory, or else the nearest directory above it that exists (for the making
// of the one below); the directory watched. Masks are added to what a directory is watched
// for already.
std::filesystem::path watchNearest(int inotify, const std::filesystem::path& wanted) {
  std::uint32_t mask = changes;
  std::filesystem::path dir = wanted;
  for (; !dir.empty(); dir = dir.parent_path()) {
    if (::inotify_add_watch(inotify, dir.c_str(), mask | IN_ONLYDIR | IN_MASK_ADD) >= 0 || dir == dir.parent_path()) {
      break;
    }
    mask = making;
  }
  return dir;
}

}  // namespace

void StoreWatch::watchFollowed() {
  for (const std::string& wanted : followed_) {
    // A directory made below the one watched before its watch began goes unseen by that
    // watch: look again until the directory watched stays the same.
    std::filesystem::path watched;
    for (std::filesystem::path now = watchNearest(inotify_.get(), wanted); now != watched && watched != wanted;
         now = watchNearest(inotify_.get(), wanted)) {
      watched = now;
    }
  }
}

void StoreWatch::run() {
  alignas(struct inotify_event) char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      return;
    }
    bool changed = false;
    while (::read(inotify_.get(), buffer, sizeof buffer) > 0) {
      changed = true;
    }
    if (changed) {
      // A followed directory may have been made, or removed, in the meantime.
      watchFollowed();
      onChange_();
    }
  }
}

}  // namespace qel::wincrypt
