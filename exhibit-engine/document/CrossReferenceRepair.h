#pragma once

#include <filesystem>

namespace courtleaf {

// Rewrites, in place, every entry of the PDF's classic cross-reference table
// (the one the last "startxref" points to) that marks an object other than 0
// as in use at byte offset 0: it becomes "0000000000 00001 f", its end-of-line
// bytes kept. The file keeps its size. Returns the number of entries changed;
// a table it cannot read (or a cross-reference stream) is left alone and gives
// 0. Throws std::system_error for the file's errors. A link at the path is refused.
int repairCrossReference(const std::filesystem::path& path);

}  // namespace courtleaf
