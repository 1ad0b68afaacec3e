#include "base/path.h"

#include <algorithm>

#include "base/working_dir.h"

namespace qk {

namespace {

bool isSlash(char c) { return c == '/'; }

// The shortest form of path whose elements isSep separates, written with sep:
// runs of separators become one, "." elements go, ".." removes the element
// before it (never above a root; kept at the front of a relative path), and no
// separator trails except a root's own.
std::string cleanElements(std::string_view path, bool (*isSep)(char), char sep) {
  if (path.empty()) return ".";
  const bool rooted = isSep(path.front());
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back(sep);
  // dotdot: length of out below which ".." may not back up.
  size_t dotdot = out.size();
  size_t i = 0;
  const size_t n = path.size();
  while (i < n) {
    if (isSep(path[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && !isSep(path[j])) ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > dotdot) {
        // Back up to the previous separator.
        size_t k = out.size() - 1;
        while (k > dotdot && out[k] != sep) --k;
        out.resize(k);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out.append("..");
        dotdot = out.size();
      }
      continue;
    }
    if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
    out.append(elem);
  }
  if (out.empty()) return ".";
  return out;
}

// cleanElements with this system's separators, the volume name kept as it is.
std::string cleanLocal(std::string_view path) {
  const size_t vol = volumeNameLength(path);
  if (vol == 0) return cleanElements(path, isPathSeparator, pathSeparator());
  std::string out(path.substr(0, vol));
  if (vol < path.size())
    out.append(cleanElements(path.substr(vol), isPathSeparator, pathSeparator()));
  return out;
}

}  // namespace

std::string cleanPath(std::string_view path) { return cleanElements(path, isSlash, '/'); }

Result<std::string> absolutePath(std::string_view path) {
  Result<std::string> full = fullPathName(path.empty() ? std::string_view(".") : path);
  if (!full) return full.error();
  return cleanLocal(*full);
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  path.remove_prefix(volumeNameLength(path));
  if (path.empty()) return ".";
  while (!path.empty() && isPathSeparator(path.back())) path.remove_suffix(1);
  if (path.empty()) return std::string(1, pathSeparator());
  size_t start = path.size();
  while (start > 0 && !isPathSeparator(path[start - 1])) --start;
  return std::string(path.substr(start));
}

std::string dirName(std::string_view path) {
  const size_t vol = volumeNameLength(path);
  size_t end = path.size();
  while (end > vol && !isPathSeparator(path[end - 1])) --end;
  std::string dir = cleanElements(path.substr(vol, end - vol), isPathSeparator, pathSeparator());
  if (vol == 0) return dir;
  // A share's own folder is the share; a drive's keeps "." or its root.
  if (dir == "." && vol > 2) return std::string(path.substr(0, vol));
  return std::string(path.substr(0, vol)) + dir;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : cleanLocal(b);
  if (b.empty()) return cleanLocal(a);
  std::string s(a);
  s.push_back(pathSeparator());
  s.append(b);
  return cleanLocal(s);
}

Result<std::string> relativePath(std::string_view base, std::string_view target) {
  if (target == base) return std::string(".");
  // Below base: base and a separator, or base itself when it ends in one (a
  // root). Any of the system's separators matches any other.
  const auto same = [](char a, char b) {
    return a == b || (isPathSeparator(a) && isPathSeparator(b));
  };
  size_t cut = base.size();
  if (!base.empty() && !isPathSeparator(base.back())) ++cut;
  if (target.size() > cut && std::equal(base.begin(), base.end(), target.begin(), same) &&
      isPathSeparator(target[cut - 1]))
    return std::string(target.substr(cut));
  return Error("can't make " + std::string(target) + " relative to " + std::string(base));
}

}  // namespace qk
