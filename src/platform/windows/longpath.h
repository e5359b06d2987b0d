// Paths in the form that the system's limit on a path's length does not
// apply to. Built for Windows only.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

// `path` resolved against the current directory and normalised by the
// system, as any path it is given is (separators, "." and "..", trailing
// dots and blanks); it may be longer than MAX_PATH. A failure names `path`.
Result<std::wstring> SystemFullPath(std::string_view path);

// `path` as a full path in its extended-length form ("\\?\C:\...",
// "\\?\UNC\server\share\..."), which the file functions take up to 32,767
// characters long whether or not the system has long paths enabled; a
// relative path, whose full form may be longer than MAX_PATH, cannot be
// given in that form. The system takes the form as it stands, so the path is
// first made full by the system (SystemFullPath): the result names what
// `path` names wherever `path` is short enough to be used as it is. A path already in that form is
// left as it is; so is a device path ("\\.\...").
Result<std::wstring> ExtendedLengthPath(std::string_view path);
