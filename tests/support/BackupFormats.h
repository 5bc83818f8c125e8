#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Plist.h"

// Writers for the small binary formats inside an iPhone backup, for tests and
// for the backup builder (BackupBuilder.h). Everything here is written from
// the format description with OpenSSL as the cipher; nothing reads back
// through the code under test.
//
//   Bytes kb = KeyBagWriter().number("VERS", 4).bytes("SALT", salt) ... .data();
//   Bytes wrapped = backupcrypto::wrapKey(kek, classKey);        // RFC 3394 (OpenSSL's wrap cipher)
//   Bytes stored = backupcrypto::encryptCBC(fileKey, plain);      // AES-CBC, zero IV, PKCS#7 pad
//   std::string rec = mbFileArchive({.size = 10, .protectionClass = 3, .encryptionKey = k});
namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view text);
Bytes fromHex(std::string_view hex);
std::string toHex(const Bytes& bytes);
Bytes randomBytes(std::size_t n);
// A little-endian 32-bit class followed by `rest` (ManifestKey and per-file key layout).
Bytes withClassPrefix(std::uint32_t protectionClass, const Bytes& rest);

// Records of a keybag: 4-byte tag, big-endian 32-bit length, value.
class KeyBagWriter {
public:
    KeyBagWriter& bytes(std::string_view tag, const Bytes& value);
    KeyBagWriter& number(std::string_view tag, std::uint32_t value);  // 4 bytes, big-endian
    // A record whose length field says `claimedLength` but carries `value`.
    KeyBagWriter& raw(std::string_view tag, std::uint32_t claimedLength, const Bytes& value);
    const Bytes& data() const { return out_; }

private:
    Bytes out_;
};

namespace backupcrypto {

// AES key wrap (RFC 3394, default IV) with OpenSSL's wrap cipher.
Bytes wrapKey(const Bytes& kek, const Bytes& key);
// AES-CBC with a zero IV; PKCS#7 padding when `pad` (whole blocks required otherwise).
Bytes encryptCBC(const Bytes& key, const Bytes& plain, bool pad = true);
// PBKDF2 with OpenSSL (HMAC-SHA256 or HMAC-SHA1), 32 bytes.
Bytes pbkdf2(const Bytes& password, const Bytes& salt, std::uint32_t rounds, bool sha256);

}  // namespace backupcrypto

// What an encrypted keybag holds, for KeyBagSpec::write.
struct KeyBagSpec {
    struct Class {
        std::uint32_t protectionClass = 0;
        std::uint32_t wrap = 2;  // 2: wrapped with the passcode key
        Bytes key;               // the plain class key (32 bytes)
        std::uint32_t keyType = 0;
    };
    std::string password;
    Bytes salt = Bytes(20, 0x11);
    std::uint32_t iterations = 10;
    std::optional<Bytes> dpSalt = Bytes(20, 0x22);
    std::optional<std::uint32_t> dpIterations = 10;
    std::vector<Class> classes;  // in the order written

    // Classes 1 to 11 with random keys, each wrapped with 2 except those in `otherWrap`.
    static KeyBagSpec standard(std::string password, std::map<std::uint32_t, std::uint32_t> otherWrap = {});

    // The passcode key the password gives (computed with OpenSSL).
    Bytes passcodeKey() const;
    // The keybag bytes: VERS 4, TYPE 1, UUID, WRAP 0, SALT, ITER, DPSL, DPIC,
    // then per class UUID, CLAS, WRAP, KTYP, WPKY (a class not wrapped with 2
    // gets random WPKY bytes).
    Bytes write() const;
    const Class* find(std::uint32_t protectionClass) const;
};

// The keyed archive of an MBFile metadata record.
struct MBFileSpec {
    std::optional<std::int64_t> size{};
    std::optional<std::int64_t> protectionClass{};
    std::optional<Bytes> encryptionKey{};
    bool keyAsMutableData = false;  // {NS.data, $class NSMutableData} instead of NSData
    bool bareKey = false;           // the key as a plain data object (no class)
    std::string className = "MBFile";
    bool xml = false;
    // Extra members of the root object, e.g. {"Mode", integer(33188)}.
    std::vector<std::pair<std::string, platform::plist::Value>> extra{};
};
std::string mbFileArchive(const MBFileSpec& spec);
platform::plist::Value mbFileArchiveValue(const MBFileSpec& spec);

}  // namespace testsupport
