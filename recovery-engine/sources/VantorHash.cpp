/*
 * Two hashes without state: a 64-bit rolling hash over optional string parts for comparing item
 * versions, and a short identifier taken from the first four SHA-256 bytes, computed with
 * OpenSSL's one-shot EVP_Digest.
 */
#include "recovery-engine/sources/VantorHash.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdint>
#include <stdexcept>

namespace vantor::VantorHash {

std::string contentHash(const std::vector<std::optional<std::string>>& parts) {
    constexpr std::uint64_t prime = 0x100000001b3ULL;
    std::uint64_t value = 0xcbf29ce484222325ULL;
    const auto feed = [&](std::uint8_t byte) {
        value ^= byte;
        value *= prime;
    };
    static constexpr std::uint8_t absent[] = {0x01, 0x6E, 0x69, 0x6C};  // U+0001 "nil"
    for (const auto& part : parts) {
        if (part) {
            for (char c : *part) feed(static_cast<std::uint8_t>(c));
        } else {
            // An absent part feeds a fixed marker, so it hashes differently from an empty string,
            // which feeds no bytes before the separator.
            for (std::uint8_t b : absent) feed(b);
        }
        feed(0xFF);  // never occurs in UTF-8, so the split between parts counts
    }
    // No zero padding, so the result has 1 to 16 digits.
    return fmt::format("{:x}", value);
}

std::string shortID(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 4)
        throw std::runtime_error("SHA-256 is not available");
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

}  // namespace vantor::VantorHash
