// Names and lifetime of objects that processes share by name (named semaphores, events and
// shared memory).
//
// Every process that uses such an object holds a shared flock on its file. On closing, a
// process that gets the lock exclusively is the last user and removes the name, as the
// object would vanish with its last handle on the system it was designed for. The kernel
// drops the locks of a process that ends without closing, so an object left behind by
// ended processes is found unheld by the next opener, which removes it and starts afresh.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pal/UniqueFd.h"

namespace qel {

// "/" + kind + name for shm_open and sem_open, the name's "Global\" or "Local\" prefix
// dropped (there is one namespace for the machine). Empty, with the thread's last error
// 123, for a name that cannot be one (empty, holding '/', too long).
std::string posixObjectName(std::string_view name, std::string_view kind = {});

// The steps of joining the users of one named object. Each returns a descriptor of the
// object's file or -1 with errno set.
struct NamedObjectSteps {
  std::function<int()> openExisting;
  // Fails with EEXIST when the name exists. The object must be whole (sized, filled in)
  // when this returns: other processes use it as soon as its creator holds its lock. A
  // failure after the name was made may leave it: nobody holds it, so the next opener
  // removes it.
  std::function<int()> createExclusive;
  std::function<void()> removeName;
};

struct JoinedObject {
  UniqueFd fd;  // holds the user's shared lock
  bool created = false;
};

// Opens the object, or creates it when create is set, and takes the user's lock. An object
// that nobody holds was left behind by ended processes: its name is removed and it is made
// afresh (or, without create, the open fails with error 2). Failure: no fd, the thread's
// last error set.
JoinedObject joinNamedObject(const NamedObjectSteps& steps, bool create);

// True when the caller is the object's only user; the caller then removes the name.
bool isLastUser(int fd);

}  // namespace qel
