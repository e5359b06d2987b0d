// Path handling: only POSIX specific code.
#include "path.h"

#include <errno.h>
#include <unistd.h>

PathStyle NativePathStyle() { return PathStyle::Posix; }

Result<std::string> CurrentDir() {
  std::string buf(256, '\0');
  for (;;) {
    if (getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(buf.find('\0'));
      return {buf, {}};
    }
    if (errno != ERANGE) return {{}, Error::System("getwd", "", errno)};
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> FullPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return {CleanPath(path), {}};
  Result<std::string> cwd = CurrentDir();
  if (cwd.err) return cwd;
  std::string joined = cwd.value;
  if (!path.empty()) {
    joined += '/';
    joined += path;
  }
  return {CleanPath(joined), {}};
}

Error ChangeDir(std::string_view dir) {
  std::string d(dir);
  if (chdir(d.c_str()) != 0) return Error::System("chdir", dir, errno);
  return {};
}
