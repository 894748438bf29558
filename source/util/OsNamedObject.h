// Names and lifetime of objects shared between processes (named semaphores, shared memory),
// for the Os* sources only.
//
// Every process that uses such an object holds a shared flock on its file. On closing, a
// process that gets the lock exclusively is the last user and removes the name, as the
// object would vanish with its last handle on the system it was designed for.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "pal/UniqueFd.h"

namespace osdetail {

// "/<name>" for shm_open and sem_open, the "Global\" or "Local\" prefix dropped (there is
// one namespace for the machine). Empty, with error 123 set, for a name that cannot be one
// (empty, holding '/', too long).
std::string posixObjectName(const char* name);

// File mode of a named object created with these flags.
mode_t objectMode(int flags);

// The steps of joining the users of one named object. Each returns a descriptor of the
// object's file or -1 with errno set.
struct NamedObjectSteps {
  std::function<int()> openExisting;
  // Fails with EEXIST when the name exists.
  std::function<int()> createExclusive;
  std::function<void()> removeName;
};

struct JoinedObject {
  qel::UniqueFd fd;  // holds the user's shared lock
  bool created = false;
};

// Opens the object, or creates it when create is set, and takes the user's lock. An object
// that nobody holds was left behind by ended processes: its name is removed and it is made
// afresh (or, without create, the open fails with error 2). Failure: fd -1, error set.
JoinedObject joinNamedObject(const NamedObjectSteps& steps, bool create);

// True when the caller is the object's only user; the caller then removes the name.
bool isLastUser(int fd);

}  // namespace osdetail
