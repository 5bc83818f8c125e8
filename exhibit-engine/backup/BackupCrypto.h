#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "exhibit-engine/backup/BackupErrors.h"
#include "exhibit-engine/backup/SecretBytes.h"

// The cryptography of encrypted iPhone backups, on OpenSSL: one AES block,
// the AES key unwrap of RFC 3394, the streaming AES-CBC decryption of one
// stored file, and PBKDF2. Stateless; any thread.
//
// Every key that comes out is a SecretBytes (wiped when released). Failures
// are BackupCryptoError; status -4300 (paramError) stands for a cipher
// context that could not be made or set up, -4304 (decodeError) for a failure
// while data passed through it.
namespace courtleaf::BackupCrypto {

inline constexpr std::size_t blockSize = 16;
inline constexpr std::size_t defaultBufferSize = 1048576;

// The RFC 3394 default initial value: eight bytes 0xA6.
const std::array<std::uint8_t, 8>& defaultIV();

// Whether AES takes a key of this length (16, 24 or 32 bytes).
bool isAESKeyLength(std::size_t length);

// One AES-ECB block (16 bytes in, 16 out); a key of the wrong length fails
// with commonCrypto(-4300).
std::array<std::uint8_t, 16> aesBlock(std::span<const std::uint8_t> block, std::span<const std::uint8_t> key,
                                      bool decrypt);

// RFC 3394 unwrap (index form). invalidKeyLength for a KEK not 16, 24 or 32
// bytes; invalidInputLength below 24 bytes or not a multiple of 8;
// integrityCheckFailed when the check value differs.
SecretBytes unwrapKey(std::span<const std::uint8_t> wrapped, std::span<const std::uint8_t> kek);

// Decrypts one stored file (AES-CBC, zero IV, no padding by the cipher) into
// a new file with permissions 0600; an existing entry at `destination` is
// removed first (a link there is removed, never written through). Streams in
// chunks of `bufferSize` (rounded down to whole blocks, at least 4096 bytes
// read at once); keeps only the last 16 plain bytes. The plain size is the
// total less a valid PKCS#7 pad, else `recordedSize` when 0 <= recordedSize <
// total, else the total. Returns it. The source's size must be a multiple of
// 16 (checked before anything is created). Throws BackupCryptoError or
// SafeFileError; a partial destination is left for the caller to delete.
std::int64_t decryptFile(const std::filesystem::path& source, const std::filesystem::path& destination,
                         std::span<const std::uint8_t> key, std::optional<std::int64_t> recordedSize,
                         std::int64_t bufferSize = static_cast<std::int64_t>(defaultBufferSize));

// PBKDF2 with HMAC-SHA256 (sha256) or HMAC-SHA1. rounds 0 gives
// invalidInputLength(0); a key length below 1 gives commonCrypto(-4300).
SecretBytes pbkdf2(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt, std::uint32_t rounds,
                   bool sha256, std::int64_t keyLength);

// The PKCS#7 pad length of a last block: 1 to 16, or none.
std::optional<std::size_t> pkcs7PaddingLength(std::span<const std::uint8_t> lastBlock);

}  // namespace courtleaf::BackupCrypto
