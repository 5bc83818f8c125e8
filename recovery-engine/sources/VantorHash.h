#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Hashing functions of the recovery engine, without state.
namespace vantor::VantorHash {

// 64-bit FNV-1a over the parts' UTF-8 bytes (an absent part as the bytes
// 01 6E 69 6C), each part followed by the separator byte FF; lower-case
// hexadecimal without leading zeros. Two copies of an item are the same version
// exactly when their content hashes are equal.
std::string contentHash(const std::vector<std::optional<std::string>>& parts);

// The first 4 bytes of the SHA-256 of the text's UTF-8 bytes, as 8 lower-case
// hexadecimal digits.
std::string shortID(std::string_view text);

}  // namespace vantor::VantorHash
