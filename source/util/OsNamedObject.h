// Names and modes of the objects that processes share by name (named semaphores, events and
// shared memory), for the Os* sources only. How a process joins the users of such an object,
// and how the last one removes its name: pal/NamedObject.h.
#pragma once

#include <sys/types.h>

#include <string>

namespace osdetail {

// The POSIX name of a kernel object of the older layer (see qel::posixObjectName), the name
// made global first as every creating and opening function does (OsGlobalObjectName).
// Empty, with error 123 set, for a null name or one that cannot be one.
std::string posixObjectName(const char* name);

// File mode of a named object created with these flags.
mode_t objectMode(int flags);

}  // namespace osdetail
