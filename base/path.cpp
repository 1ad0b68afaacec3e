#include "base/path.h"

#include "base/working_dir.h"

namespace qk {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // dotdot: length of out below which ".." may not back up.
  size_t dotdot = out.size();
  size_t i = 0;
  const size_t n = path.size();
  while (i < n) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && path[j] != '/') ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > dotdot) {
        // Back up to the previous separator.
        size_t k = out.size() - 1;
        while (k > dotdot && out[k] != '/') --k;
        out.resize(k);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
      continue;
    }
    if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
    out.append(elem);
  }
  if (out.empty()) return ".";
  return out;
}

Result<std::string> absolutePath(std::string_view path) {
  if (isAbsolutePath(path)) return cleanPath(path);
  Result<std::string> cwd = workingDir();
  if (!cwd) return cwd.error();
  std::string joined = std::move(cwd).value();
  joined.push_back('/');
  joined.append(path);
  return cleanPath(joined);
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return cleanPath(s);
}

Result<std::string> relativePath(std::string_view base, std::string_view target) {
  if (target == base) return std::string(".");
  std::string prefix(base);
  if (prefix != "/") prefix.push_back('/');
  if (target.size() > prefix.size() && target.substr(0, prefix.size()) == prefix)
    return std::string(target.substr(prefix.size()));
  return Error("can't make " + std::string(target) + " relative to " + std::string(base));
}

}  // namespace qk
