// Path handling: lexical cleaning, directory part, joining, full paths and the
// current directory.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "error.h"

enum class PathStyle {
  Posix,    // "/" only
  Windows,  // "\" and "/" both separate; "\" is written; drive letters and UNC volumes
};

// The style of the platform the program was built for.
PathStyle NativePathStyle();

// The shortest lexically equivalent path: repeated separators collapsed, "."
// elements dropped, each ".." removed with the element before it (and at the
// root, dropped). An empty result is ".". A Windows relative path whose first
// element would read as a drive keeps a leading ".\" (".\C:x", not "C:x").
// No file system access, no links resolved.
std::string CleanPath(std::string_view path, PathStyle style);
std::string CleanPath(std::string_view path);

// Every element but the last, cleaned; "." when there is no directory part.
std::string DirPath(std::string_view path, PathStyle style);
std::string DirPath(std::string_view path);

// The non-empty elements joined with the platform's separator, cleaned.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// `path` resolved against the current directory and cleaned. An empty path
// stands for the current directory.
Result<std::string> FullPath(std::string_view path);

Result<std::string> CurrentDir();
Error ChangeDir(std::string_view dir);
