// Operations on files, directories and the current directory. Failures on a path raise
// the fitting FsError class (NoSuchFileError, FileAccessError, FileExistsError, ...) with
// the path given; failures on a descriptor raise OsError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qel::fs {

class File;

// The system's file information record. Times count 100 ns since 1 January 1601; volume
// serial number and file index (device and inode) identify a file.
struct FileInfo {
  std::uint32_t attributes = 0;
  std::uint64_t creationTime = 0;  // the inode's change time: Linux keeps no creation time in stat
  std::uint64_t lastAccessTime = 0;
  std::uint64_t lastWriteTime = 0;
  std::uint32_t volumeSerialNumber = 0;
  std::uint32_t sizeHigh = 0;
  std::uint32_t sizeLow = 0;
  std::uint32_t numberOfLinks = 0;
  std::uint32_t fileIndexHigh = 0;
  std::uint32_t fileIndexLow = 0;

  std::uint64_t size() const { return std::uint64_t{sizeHigh} << 32 | sizeLow; }
};

inline constexpr std::uint32_t attributeDirectory = 0x10;
inline constexpr std::uint32_t attributeDevice = 0x40;
inline constexpr std::uint32_t attributeNormal = 0x80;

// Flags of move and moveFile (and of Copier).
enum MoveFlags : unsigned {
  copyForMove = 1,      // set by moveFile on its Copier
  skipSourceCheck = 2,  // moveFile: do not read the source's information first
  replaceExisting = 4,  // the destination may be replaced
};

std::string currentDirectory();
void setCurrentDirectory(const std::string& path);

// Whether a directory entry of that name exists (a dangling symbolic link counts); false
// when it or its parent is missing, FsError for other failures (no permission).
bool exists(const std::string& path);
// The entries of a directory whose names match the pattern's last component (a NamePattern),
// "." and ".." included; bare names when the pattern has no directory part. A pattern that
// matches nothing gives an empty list, a missing directory NoSuchFileError.
std::vector<std::string> listDirectory(const std::string& pattern, bool sort = false);

// NoSuchFileError 3 when the parent is missing, FileExistsError 183 when it exists.
void makeDirectory(const std::string& path);
// Creates the missing ancestors too; FileExistsError when the directory exists.
void makeDirectories(const std::string& path);
// True when it created the directory, false when it was there already.
bool createDirectoryIfMissing(const std::string& path);
void removeDirectory(const std::string& path);
void deleteFile(const std::string& path);
// Removes a directory (empty) or any other entry; a symbolic link itself, never its target.
void remove(const std::string& path);
// False when there was nothing to remove.
bool removeIfExists(const std::string& path);
// Removes the directory with everything below it. Symbolic links inside are removed as
// links and never followed; a path that is itself a symbolic link raises IsASymlinkError.
void removeTree(const std::string& path);
bool isDirectoryEmpty(const std::string& path);

// Renames; without replaceExisting an existing destination is never replaced.
// NotSameDeviceError across file systems; other failures RuntimeError with an FsError cause.
void move(const std::string& from, const std::string& to, unsigned flags = 0);
// move, and across file systems a copy (with the source's permissions) and the removal of
// the source. A failed copy removes what it wrote; a failed removal of the source removes
// the copy.
void moveFile(const std::string& from, const std::string& to, unsigned flags = 0, void* buffer = nullptr,
              std::size_t bufferSize = 0);

// The whole content of the file; FsError when it cannot be opened, OsError when a read fails.
std::string readFile(const std::string& path);
// Writes length bytes to a new file beside path, flushes it to disk and renames it over
// path, so that a failure leaves the old file as it was. The old file's mode is kept; a new
// file gets 0600. A path that is a symbolic link keeps its link: the file it names (after
// every link) is replaced, beside itself. Failures raise FsError or OsError, after the new
// file was removed.
void replaceFile(const std::string& path, const void* data, std::size_t length);
// The same, but the file gets mode whatever the old file had: for files that must stay
// private (keys).
void replaceFile(const std::string& path, const void* data, std::size_t length, unsigned mode);

std::string readLink(const std::string& path);
void makeSymlink(const std::string& target, const std::string& linkPath);

// Creates a new directory (mode 0700) whose name starts with templ (in the temporary
// directory when templ has no directory part); templ becomes its path.
void makeTempDirectory(std::string& templ);

// Follows symbolic links.
FileInfo getFileInfo(const std::string& path);
FileInfo getFileInfo(const File& file);
bool isDirectory(const FileInfo& info);
// 3 directory, 2 device, 0 anything else.
int fileKind(const FileInfo& info);

// Copies source to destination line by line, replacing "{key}" by its value in each line
// (case-sensitive); every line of the destination ends with a line end. Returns the number
// of replacements. UsageError when both name the same file.
std::size_t formatFile(const std::string& source, const std::string& destination,
                       const std::map<std::string, std::string>& replacements);

}  // namespace qel::fs
