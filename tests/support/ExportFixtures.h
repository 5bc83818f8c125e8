#pragma once

#include <string>
#include <vector>

namespace testsupport {

// Hostile and awkward names as a library may hold them: separators, colons,
// leading dots, control characters and direction marks, device names, NFD and
// NFC forms of one name, names differing only in case or width, 300-byte
// names in CJK and emoji, XML specials, invalid UTF-8 and noncharacters.
const std::vector<std::string>& hostileExportNames();

// `s` repeated `n` times.
std::string repeated(const std::string& s, int n);

}  // namespace testsupport
