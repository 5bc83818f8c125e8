/*
 * Parses a keybag's flat tag-length-value records into a BackupKeyBag, derives the passcode key
 * from a password, and unwraps the class keys with it. parseKeyBag reads the bytes once.
 * closeRecord flushes each class record into a map keyed by protection class, and the keybag-wide
 * values go into a separate group. SALT, ITER, DPIC and the class keys are checked only after the
 * walk ends. unlockClassKeys runs passcodeKey and then unwrapClassKeys, and a caller that already
 * holds a passcode key can call unwrapClassKeys directly.
 */
#include "exhibit-engine/backup/BackupKeyBag.h"

#include <utility>

#include "exhibit-engine/backup/BackupCrypto.h"
#include "exhibit-engine/backup/BackupErrors.h"

namespace courtleaf {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Group = std::map<std::string, Bytes>;  // tag → value; a later record wins

// Reads a tag's value as a big-endian 32-bit number, so the bytes 00 00 27 10 give 10000. An
// absent tag, or a value of any length other than four bytes, gives none.
std::optional<std::uint32_t> number(const Group& group, const char* tag) {
    const auto it = group.find(tag);
    if (it == group.end() || it->second.size() != 4) return std::nullopt;
    const Bytes& v = it->second;
    return static_cast<std::uint32_t>(v[0]) << 24 | static_cast<std::uint32_t>(v[1]) << 16 |
           static_cast<std::uint32_t>(v[2]) << 8 | static_cast<std::uint32_t>(v[3]);
}

// Every parse failure goes through here, so all of them share the invalidKeyBag kind and differ
// only in their detail text.
[[noreturn]] void invalid(std::string detail) { throw IPhoneBackupError::invalidKeyBag(std::move(detail)); }

// Turns the open class record, if there is one, into a ClassKey and always clears it. A record
// without a four-byte CLAS or without WPKY is dropped with no error. A missing WRAP or KTYP reads
// as 0, and a later record with the same class replaces the earlier one.
void closeRecord(std::optional<Group>& record, std::map<std::uint32_t, BackupKeyBag::ClassKey>& into) {
    if (!record) return;
    const auto cls = number(*record, "CLAS");
    const auto wrapped = record->find("WPKY");
    if (cls && wrapped != record->end()) {
        BackupKeyBag::ClassKey key;
        if (auto u = record->find("UUID"); u != record->end()) key.uuid = u->second;
        key.protectionClass = *cls;
        key.wrapFlags = number(*record, "WRAP").value_or(0);
        key.keyType = number(*record, "KTYP").value_or(0);
        key.wrappedKey = wrapped->second;
        into[*cls] = std::move(key);
    }
    record.reset();
}

}  // namespace

BackupKeyBag parseKeyBag(std::span<const std::uint8_t> data) {
    Group own;
    std::optional<Group> record;
    std::optional<Bytes> keyBagUUID;
    std::map<std::uint32_t, BackupKeyBag::ClassKey> classKeys;

    std::size_t offset = 0;
    while (offset < data.size()) {
        // Each record needs a full 8-byte header, so 5 trailing bytes raise an error instead of
        // being ignored.
        if (data.size() - offset < 8) invalid("truncated record header");
        std::string tag;
        for (std::size_t i = 0; i < 4; ++i) {
            const std::uint8_t c = data[offset + i];
            if (c > 127) invalid("non-ASCII tag");
            tag += static_cast<char>(c);
        }
        const std::uint64_t length = static_cast<std::uint64_t>(data[offset + 4]) << 24 |
                                     static_cast<std::uint64_t>(data[offset + 5]) << 16 |
                                     static_cast<std::uint64_t>(data[offset + 6]) << 8 | data[offset + 7];
        // Compared without overflow: what is left after the header.
        if (length > data.size() - offset - 8) invalid("record " + tag + " overruns the keybag");
        Bytes value(data.begin() + static_cast<std::ptrdiff_t>(offset + 8),
                    data.begin() + static_cast<std::ptrdiff_t>(offset + 8 + length));
        // The earlier length check keeps this offset within the data. A zero-length record still
        // moves the offset by 8, so the loop always ends.
        offset += 8 + static_cast<std::size_t>(length);

        // Only the first UUID belongs to the keybag itself. Every UUID after it closes the
        // previous class record and opens a new one.
        if (tag == "UUID" && !keyBagUUID) {
            keyBagUUID = std::move(value);
        } else if (tag == "UUID") {
            closeRecord(record, classKeys);
            record = Group{{"UUID", std::move(value)}};
        } else if (record) {
            (*record)[tag] = std::move(value);
        } else {
            // Tags that come before the second UUID are keybag-wide, and a repeated tag overwrites
            // the earlier value.
            own[tag] = std::move(value);
        }
    }
    // The last class record has no UUID after it to close it, so it is flushed here.
    closeRecord(record, classKeys);

    BackupKeyBag bag;
    const auto salt = own.find("SALT");
    // An empty SALT counts as missing.
    if (salt == own.end() || salt->second.empty()) invalid("missing SALT");
    bag.salt = salt->second;
    const auto iterations = number(own, "ITER");
    // The checks run in this order, so a keybag with neither SALT nor ITER reports SALT.
    if (!iterations || *iterations == 0) invalid("missing ITER");
    if (*iterations > BackupKeyBag::iterationLimit)
        invalid("ITER " + std::to_string(*iterations) + " exceeds the supported limit");
    bag.iterations = *iterations;
    // DPIC is optional, and the limit applies only when it is present.
    bag.dpIterations = number(own, "DPIC");
    if (bag.dpIterations && *bag.dpIterations > BackupKeyBag::dpIterationLimit)
        invalid("DPIC " + std::to_string(*bag.dpIterations) + " exceeds the supported limit");
    if (classKeys.empty()) invalid("no class keys");
    bag.version = number(own, "VERS");
    bag.type = number(own, "TYPE");
    bag.wrapFlags = number(own, "WRAP");
    if (const auto dpsl = own.find("DPSL"); dpsl != own.end()) bag.dpSalt = dpsl->second;
    bag.uuid = std::move(keyBagUUID);
    bag.classKeys = std::move(classKeys);
    return bag;
}

SecretBytes BackupKeyBag::passcodeKey(std::string_view password) const {
    SecretBytes bytes = SecretBytes::fromText(password);
    // A DPIC of 0 skips the first stage entirely instead of running PBKDF2 with zero rounds.
    if (dpSalt && dpIterations && *dpIterations != 0)
        bytes = BackupCrypto::pbkdf2(bytes.span(), *dpSalt, *dpIterations, true, 32);  // the old bytes are wiped
    return BackupCrypto::pbkdf2(bytes.span(), salt, iterations, false, 32);
}

std::map<std::uint32_t, SecretBytes> BackupKeyBag::unwrapClassKeys(std::span<const std::uint8_t> passcodeKey) const {
    std::map<std::uint32_t, SecretBytes> keys;  // wiped if anything below throws
    for (const auto& [cls, key] : classKeys) {
        // The wrap flags must equal passcodeWrap exactly, so a flag value of 3 is skipped as well.
        if (key.wrapFlags != passcodeWrap) continue;
        try {
            keys.emplace(cls, BackupCrypto::unwrapKey(key.wrappedKey, passcodeKey));
        } catch (const BackupCryptoError& e) {
            // Classes are visited in ascending order, so the lowest passcode-wrapped class decides
            // whether the error is wrongPassword or a damaged keybag.
            if (e.kind() == BackupCryptoError::Case::integrityCheckFailed) throw IPhoneBackupError::wrongPassword();
            throw IPhoneBackupError::invalidKeyBag("class " + std::to_string(cls) + " key: " + e.caseText());
        }
    }
    if (keys.empty()) throw IPhoneBackupError::invalidKeyBag("no password-protected class keys");
    return keys;
}

std::map<std::uint32_t, SecretBytes> BackupKeyBag::unlockClassKeys(std::string_view password) const {
    // The key is a local SecretBytes, so it leaves scope both when the function returns and when
    // unwrapClassKeys throws.
    const SecretBytes key = passcodeKey(password);
    return unwrapClassKeys(key.span());
}

}  // namespace courtleaf
