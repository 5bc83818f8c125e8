#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exhibit-engine/backup/SecretBytes.h"

namespace courtleaf {

// The keybag of an encrypted backup ("BackupKeyBag" in Manifest.plist): the
// salts and round counts that turn the backup password into the passcode key,
// and one wrapped key per protection class. A flat list of records (4-byte
// ASCII tag, 4-byte big-endian length, value); the first "UUID" is the
// keybag's own, each later "UUID" starts a class record.
struct BackupKeyBag {
    struct ClassKey {
        std::vector<std::uint8_t> uuid;
        std::uint32_t protectionClass = 0;
        std::uint32_t wrapFlags = 0;  // 2: wrapped with the passcode key
        std::uint32_t keyType = 0;
        std::vector<std::uint8_t> wrappedKey;
        friend bool operator==(const ClassKey&, const ClassKey&) = default;
    };

    static constexpr std::uint32_t iterationLimit = 1'000'000;
    static constexpr std::uint32_t dpIterationLimit = 20'000'000;
    static constexpr std::uint32_t passcodeWrap = 2;

    std::optional<std::uint32_t> version;
    std::optional<std::uint32_t> type;
    std::optional<std::vector<std::uint8_t>> uuid;
    std::optional<std::uint32_t> wrapFlags;
    std::vector<std::uint8_t> salt;
    std::uint32_t iterations = 0;
    std::optional<std::vector<std::uint8_t>> dpSalt;
    std::optional<std::uint32_t> dpIterations;
    std::map<std::uint32_t, ClassKey> classKeys;

    friend bool operator==(const BackupKeyBag&, const BackupKeyBag&) = default;

    // The 32-byte passcode key: PBKDF2-HMAC-SHA256 over the password with
    // DPSL and DPIC rounds (when both are usable), then PBKDF2-HMAC-SHA1 with
    // SALT and ITER rounds. Throws BackupCryptoError.
    SecretBytes passcodeKey(std::string_view password) const;

    // Unwraps, in ascending class order, every class key wrapped with the
    // passcode key (wrap flags exactly 2). The first integrity failure is
    // IPhoneBackupError::wrongPassword; any other failure, or no such key at
    // all, is invalidKeyBag.
    std::map<std::uint32_t, SecretBytes> unwrapClassKeys(std::span<const std::uint8_t> passcodeKey) const;

    // Both steps; the passcode key is wiped whatever happens.
    std::map<std::uint32_t, SecretBytes> unlockClassKeys(std::string_view password) const;
};

// Parses keybag bytes. Throws IPhoneBackupError::invalidKeyBag with the
// detail of the first problem, in parse order.
BackupKeyBag parseKeyBag(std::span<const std::uint8_t> data);

}  // namespace courtleaf
