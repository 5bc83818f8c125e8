#pragma once

#include <cstdint>
#include <string>

namespace snapwarden {

// Byte counts as the texts the user reads, in the file-size style: decimal
// units (1 KB = 1000 bytes); no fraction digits for bytes and KB, one for MB,
// two for GB and above, trailing zeros dropped, halves rounded to even; zero
// is "Zero KB", a single byte "1 byte". The decimal separator is the current
// locale's. The export summaries, the READ ME, the read errors and the
// screens all print counts through this one function.
namespace ByteText {

std::string string(std::int64_t byteCount);

}  // namespace ByteText
}  // namespace snapwarden
