/*
 * Splits, joins and normalises '/'-separated paths as plain strings. Only makeAbsolute,
 * absolutePath, samePath and expandPath consult the current directory.
 */
#include "pal/Path.h"

#include "pal/Exception.h"
#include "pal/FileSystem.h"
#include "pal/Text.h"

namespace qel::fs {

std::string separators() { return "/"; }

std::string joinPath(const std::string& directory, const std::string& name) { return directory + "/" + name; }

std::string& appendPath(std::string& directory, const std::string& name) {
  directory += '/';
  directory += name;
  return directory;
}

std::string fileName(const std::string& path) { return path.substr(fileNameStart(path)); }

// With no '/', the name starts at 0, so the whole path is the name.
std::size_t fileNameStart(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

std::string directoryOf(const std::string& path) {
  if (path.size() == 1) {
    return path;
  }
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  // A single leading slash keeps the root: "/x" gives "/".
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string rootOf(const std::string& path) { return isAbsolute(path) ? "/" : ""; }

std::string& stripTrailingSeparators(std::string& path) {
  const std::size_t rootLength = rootOf(path).size();
  // Stops at the root, so "/a//" becomes "/a" and "/" stays "/".
  while (path.size() > rootLength && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

bool isAbsolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

std::string absolutePath(const std::string& path) {
  std::string result = path;
  makeAbsolute(result);
  return result;
}

void makeAbsolute(std::string& path) {
  // A relative path is joined to the current directory first, so the result is always rooted.
  const std::string full = isAbsolute(path) ? path : currentDirectory() + "/" + path;
  std::vector<std::string> kept;
  for (auto& component : pathComponents(full)) {
    // ".." drops the last kept component and is ignored at the root. Example: "/a/./b/../c"
    // becomes "/a/c", and "/.." becomes "/".
    if (component == "..") {
      if (!kept.empty()) {
        kept.pop_back();
      }
    } else if (component != ".") {
      kept.push_back(std::move(component));
    }
  }
  std::string joined;
  join(kept, "/", joined);
  path = "/" + joined;
}

bool samePath(const std::string& a, const std::string& b) {
  // When currentDirectory raises Exception, the paths are compared literally.
  try {
    return absolutePath(a) == absolutePath(b);
  } catch (const Exception&) {
    return a == b;
  }
}

std::string expandPath(const std::string& path) {
  std::vector<std::string> components = pathComponents(path);
  if (components.empty()) {
    return path;
  }
  std::string joined;
  join(components, "/", joined);
  if (isAbsolute(path)) {
    return "/" + joined;
  }
  std::string cwd;
  try {
    cwd = currentDirectory();
  } catch (const Exception&) {
    // The original exception is replaced by a RuntimeError with a fixed message.
    throw RuntimeError("can't expand path, because CWD doesn't exist");
  }
  // A current directory of "/" is joined without an extra slash, so the result is not "//x".
  stripTrailingSeparators(cwd);
  return cwd == "/" ? cwd + joined : cwd + "/" + joined;
}

std::vector<std::string> pathComponents(const std::string& path) {
  std::vector<std::string> components;
  split(path, '/', components, false, false);
  return components;
}

std::string& stripComponents(std::string& path, int count) {
  // Example: "/a/b" with count 2 gives "/a" and then "/". A relative "a" gives "", and the loop
  // stops at "" or "/".
  for (int i = 0; i < count && !path.empty() && path != "/"; ++i) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
      path.clear();
    } else {
      // A slash at 0 is kept, so the last component of a rooted path leaves "/".
      path.erase(slash == 0 ? 1 : slash);
    }
  }
  return path;
}

std::string commonPath(const std::string& a, const std::string& b) {
  // One rooted and one relative path have nothing in common, so the result is empty.
  if (isAbsolute(a) != isAbsolute(b)) {
    return {};
  }
  const std::vector<std::string> left = pathComponents(a);
  const std::vector<std::string> right = pathComponents(b);
  std::vector<std::string> shared;
  // Example: "/a/b/c" and "/a/b/d" share a and b, which gives "/a/b".
  for (std::size_t i = 0; i < left.size() && i < right.size() && left[i] == right[i]; ++i) {
    shared.push_back(left[i]);
  }
  std::string joined;
  join(shared, "/", joined);
  return isAbsolute(a) ? "/" + joined : joined;
}

std::string extension(const std::string& path, bool fromFirstDot) {
  const std::string name = fileName(path);
  // Only the file name is searched, so dots in directories do not count. Example: "x.tar.gz" gives
  // "tar.gz" from the first dot and "gz" from the last.
  const std::size_t dot = fromFirstDot ? name.find('.') : name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::vector<std::string> nameParts(const std::string& path) {
  std::vector<std::string> parts;
  split(fileName(path), '.', parts, false, false);
  return parts;
}

std::string baseName(const std::string& path) {
  const std::vector<std::string> parts = nameParts(path);
  // This is the text before the first dot of the file name: "x.tar.gz" gives "x".
  return parts.empty() ? std::string() : parts.front();
}

}  // namespace qel::fs
