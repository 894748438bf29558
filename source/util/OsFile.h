// Files, directories and directory searches of the older layer.
//
// Results are 1 (or non-zero) for success and 0 for failure, with the Windows error code in
// qel::lastError(). Times are seconds since 1970.
#pragma once

#include "util/OsHandle.h"

// Capacity of the name buffers of the directory search.
inline constexpr unsigned OS_MAX_PATH = 260;

// Kinds of directory entries.
inline constexpr int OS_ENTRY_FILE = 1;
inline constexpr int OS_ENTRY_DIRECTORY = 2;

int OsFileExists(const char* path);
int OsIsDirectory(const char* path);
// *size := the file's size (0 on failure); files of 2 GiB and more fail.
int OsGetFileSize(const char* path, int* size);
// The given outputs := the times of last access and last change.
int OsGetFileTimes(const char* path, int* accessTime, int* modifyTime);
// Sets the times of last access and last change.
int OsSetFileTime(const char* path, int time);
int OsDeleteFile(const char* path);
// Moves a file or directory; never replaces an existing target. A file moves across file
// systems by copying.
int OsMoveFile(const char* from, const char* to);
int OsCopyFile(const char* from, const char* to, int failIfExists);
int OsRemoveDirectory(const char* path);
// Creates the directory and every missing parent; 1 when the path exists already.
int OsMakeDirectories(const char* path);
// Makes a new directory "qel-XXXXXX" (a unique name) in the temporary directory; buf
// := its path.
int OsMakeTempDirectory(char* buf, unsigned size);
// Removes a directory with its files and subdirectories. Symbolic links are removed, never
// followed. Subdirectories whose names begin with '.' are left alone, and with them the
// tree: the result is then 0 and the rest is gone.
int OsRemoveDirectoryTree(const char* path);

// Directory search over a pattern "dir/name" whose name may hold the wildcards '*' and '?'
// (case-insensitive; "*.*" matches every name, "." and ".." included). For every entry:
// name (OS_MAX_PATH bytes) := its name; when given, kind := OS_ENTRY_DIRECTORY or
// OS_ENTRY_FILE, modifyTime := its last change (-1 when it does not fit), size := the low
// 32 bits of its size. No match: 0 with error 2, *search null.
int OsFindFirstFile(OsHandle* search, const char* pattern, char* name, int* kind, int* modifyTime, int* size);
// The next entry; 0 with error 18 (no more files) after the last.
int OsFindNextFile(OsHandle* search, char* name, int* kind, int* modifyTime, int* size);
int OsFindClose(OsHandle* search);

// buf := the directory of the running executable, without trailing '/'. *error (when
// given) := 0, or 87 (null buf), 111 (the executable's path does not fit size) or another
// code. Result 1 exactly when the error is 0.
int OsGetExecutableDir(char* buf, unsigned size, unsigned* error);
// As OsGetExecutableDir; fileName (when given) := the executable's file name.
int OsGetExecutablePath(char* buf, unsigned size, char* fileName, unsigned fileNameSize, unsigned* error);

// *serial := a number that identifies the file system holding root.
int OsGetVolumeSerial(const char* root, unsigned* serial);
