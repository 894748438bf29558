// Text operations on paths ('/' is the separator). Only absolutePath, samePath and
// expandPath look at the file system (the current directory).
#pragma once

#include <string>
#include <vector>

namespace qel::fs {

// The characters that separate path components.
std::string separators();

std::string joinPath(const std::string& directory, const std::string& name);
std::string& appendPath(std::string& directory, const std::string& name);

// The part after the last '/' (the whole path when there is none).
std::string fileName(const std::string& path);
// Index of the first character after the last '/', 0 when there is none.
std::size_t fileNameStart(const std::string& path);
// The part before the last '/'; "." when there is none; the root "/" stays.
std::string directoryOf(const std::string& path);
// "/" for an absolute path, else empty.
std::string rootOf(const std::string& path);
// Removes trailing '/' while the path is longer than its root.
std::string& stripTrailingSeparators(std::string& path);
bool isAbsolute(const std::string& path);

// The path made absolute against the current directory, with "." and ".." resolved by
// text; symbolic links are not looked at. OsError when the current directory is gone.
std::string absolutePath(const std::string& path);
void makeAbsolute(std::string& path);
// Byte-wise equality of the absolute paths (of the paths themselves when either cannot be
// made absolute).
bool samePath(const std::string& a, const std::string& b);
// The current directory in front of a relative path; RuntimeError when there is none.
std::string expandPath(const std::string& path);

// The non-empty components between separators.
std::vector<std::string> pathComponents(const std::string& path);
// Removes the last component count times (the root stays).
std::string& stripComponents(std::string& path, int count);
// The leading components that a and b share ("/" and more when both are absolute); empty
// when only one of them is absolute.
std::string commonPath(const std::string& a, const std::string& b);

// The file name's part after its first (fromFirstDot) or last '.'; empty without '.'.
std::string extension(const std::string& path, bool fromFirstDot = false);
// The file name's non-empty parts between dots.
std::vector<std::string> nameParts(const std::string& path);
// The file name up to its first '.'.
std::string baseName(const std::string& path);

}  // namespace qel::fs
