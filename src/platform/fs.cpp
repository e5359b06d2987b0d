// Directory listings: only truly operating-system-independent code.
#include "fs.h"

#include <algorithm>

// std::string compares through char_traits<char>, which orders as unsigned
// bytes whatever the signedness of char.
void SortByName(std::vector<DirEntry>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
}
