// Path handling: only truly operating-system-independent code.
#include "path.h"

#include <vector>

namespace {

bool isSeparator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::Windows && c == '\\');
}

char separator(PathStyle style) { return style == PathStyle::Windows ? '\\' : '/'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the element of `path` that starts at `from`.
size_t elementEnd(std::string_view path, size_t from, PathStyle style) {
  while (from < path.size() && !isSeparator(path[from], style)) ++from;
  return from;
}

// Length of the volume name that starts a Windows path: "C:", "\\server\share",
// "\\?\C:", "\\.\device" or "\\?\UNC\server\share"; 0 for none.
size_t volumeNameLength(std::string_view path, PathStyle style) {
  if (style != PathStyle::Windows) return 0;
  if (path.size() >= 2 && isLetter(path[0]) && path[1] == ':') return 2;
  auto sep = [&](size_t i) { return i < path.size() && isSeparator(path[i], style); };
  if (!sep(0) || !sep(1)) return 0;
  if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && sep(3)) {
    // A device path: "\\?\UNC\server\share" names a share, anything else one element.
    std::string_view rest = path.substr(4);
    if (rest.size() >= 4 && (rest[0] == 'U' || rest[0] == 'u') &&
        (rest[1] == 'N' || rest[1] == 'n') && (rest[2] == 'C' || rest[2] == 'c') && sep(7)) {
      size_t server = elementEnd(path, 8, style);
      return server < path.size() ? elementEnd(path, server + 1, style) : server;
    }
    return elementEnd(path, 4, style);
  }
  // "\\server\share": both parts must be present.
  size_t server = elementEnd(path, 2, style);
  if (server == 2 || server >= path.size()) return 0;
  size_t share = elementEnd(path, server + 1, style);
  if (share == server + 1) return 0;
  return share;
}

std::string volumeName(std::string_view path, PathStyle style) {
  std::string vol(path.substr(0, volumeNameLength(path, style)));
  for (char& c : vol)
    if (isSeparator(c, style)) c = separator(style);
  return vol;
}

}  // namespace

std::string CleanPath(std::string_view path, PathStyle style) {
  std::string vol = volumeName(path, style);
  std::string_view rest = path.substr(vol.size());
  if (rest.empty()) {
    // A UNC volume on its own is complete; a drive or nothing at all means "here".
    return vol.size() > 2 ? vol : vol + ".";
  }
  bool rooted = isSeparator(rest[0], style);

  std::vector<std::string_view> elements;
  size_t at = 0;
  while (at < rest.size()) {
    size_t end = elementEnd(rest, at, style);
    std::string_view e = rest.substr(at, end - at);
    at = end + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!elements.empty() && elements.back() != "..")
        elements.pop_back();
      else if (!rooted)
        elements.push_back(e);
      continue;
    }
    elements.push_back(e);
  }
  // A relative path must not come out as one on a drive: "a\..\C:x" is ".\C:x".
  if (style == PathStyle::Windows && vol.empty() && !rooted && !elements.empty() &&
      elements[0].size() >= 2 && isLetter(elements[0][0]) && elements[0][1] == ':')
    elements.insert(elements.begin(), ".");

  std::string out = vol;
  if (rooted) out += separator(style);
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += separator(style);
    out += elements[i];
  }
  if (out.size() == vol.size()) out += '.';
  return out;
}

std::string CleanPath(std::string_view path) { return CleanPath(path, NativePathStyle()); }

std::string DirPath(std::string_view path, PathStyle style) {
  size_t vol = volumeNameLength(path, style);
  size_t last = path.size();
  while (last > vol && !isSeparator(path[last - 1], style)) --last;
  // Cleaned together with its volume: on its own, a directory part such as
  // "//x/y/" after "C:" would be taken for a volume of its own.
  return CleanPath(path.substr(0, last), style);
}

std::string DirPath(std::string_view path) { return DirPath(path, NativePathStyle()); }

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += separator(NativePathStyle());
    joined += e;
  }
  return joined.empty() ? std::string() : CleanPath(joined);
}
