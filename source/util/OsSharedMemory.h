// Named shared memory of the older layer.
//
// Memory of a name is shared by every process of the machine that opens the name; it comes
// zero-filled from its creator and lasts while any process holds it (the last one to close
// it removes the name). With a backing file, a process that does not find the name mapped
// maps the file instead, and the memory lasts in the file.
#pragma once

#include <cstdint>
#include <string>

#include "pal/UniqueFd.h"

// Closed by OsCloseSharedMemory, which also unmaps the view and removes the name.
struct OsSharedMemory {
  qel::UniqueFd file;     // of the backing file; none when the memory has none
  qel::UniqueFd mapping;  // of the named memory object; none for a backing file
  std::uint32_t size = 0;
  void* view = nullptr;
  int created = 0;  // 1 when this open created the memory or the backing file
  std::uint32_t lastError = 0;
  std::string posixName;  // the name the last user removes
};

// Opens the memory of name, or creates it with size bytes (on a new or existing backing
// file when backingFile is not empty). flags bit 0 admits the users of the default security
// attributes. Result 1 on success; 0 with shm->lastError on failure.
int OsOpenSharedMemory(OsSharedMemory* shm, unsigned size, const char* backingFile, const char* name, int flags);
// Opens existing memory of name only.
int OsAttachSharedMemory(OsSharedMemory* shm, unsigned size, const char* name);
// Writes changes of a file-backed view through to its file. Result 1.
int OsFlushSharedMemory(OsSharedMemory* shm, const void* address, unsigned bytes);
// Unmaps the view and closes the descriptors. Null: 0.
int OsCloseSharedMemory(OsSharedMemory* shm);
