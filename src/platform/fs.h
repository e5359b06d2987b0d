// Directory listings and file status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

struct DirEntry {
  std::string name;
  // The type as the listing reports it, without following links: a symbolic
  // link (or, on Windows, a junction) is never a directory here.
  bool isDir = false;
};

// Every entry of `dir` but "." and "..", sorted by name compared as unsigned
// bytes of UTF-8. On failure nothing of a partial listing is returned.
Result<std::vector<DirEntry>> ListDir(std::string_view dir);

// Whether something exists at `path`, following links: empty when it does.
// A link whose target is missing does not exist.
Error StatPath(std::string_view path);

// Sorts a listing by name as unsigned bytes; used by each platform's ListDir.
void SortByName(std::vector<DirEntry>& entries);

// Whether `err` is the platform's "does not exist" class of failure.
bool IsNotExist(const Error& err);
