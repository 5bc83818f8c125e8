/*
 * Names files inside a backup by domain and relative path, and derives the SHA-1 file ID under
 * which a backup stores each file. It also maps attachment paths recorded in the messages database
 * onto MediaDomain paths, and decodes the keyed-archive MBFile record that holds a file's size,
 * protection class and encryption key. makeFileEntry joins a file's identity fields with its
 * decoded record. A record that does not decode leaves those three fields empty and does not fail
 * the entry. Both hashes fold every field with the same mixing step.
 */
#include "exhibit-engine/backup/BackupPath.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "platform/KeyedArchive.h"
#include "platform/Text.h"

namespace courtleaf {

const std::string BackupPath::homeDomain = "HomeDomain";
const std::string BackupPath::mediaDomain = "MediaDomain";

BackupPath BackupPath::messagesDatabase() { return {homeDomain, "Library/SMS/sms.db"}; }
BackupPath BackupPath::callHistory() { return {homeDomain, "Library/CallHistoryDB/CallHistory.storedata"}; }
BackupPath BackupPath::addressBook() { return {homeDomain, "Library/AddressBook/AddressBook.sqlitedb"}; }
BackupPath BackupPath::addressBookImages() { return {homeDomain, "Library/AddressBook/AddressBookImages.sqlitedb"}; }

// Joins the two parts with one slash and no normalization, so ("HomeDomain", "Library/SMS/sms.db")
// gives "HomeDomain/Library/SMS/sms.db".
std::string BackupPath::displayPath(std::string_view domain, std::string_view relativePath) {
    std::string out(domain);
    out += '/';
    out += relativePath;
    return out;
}

// Hashes "domain-relativePath" with SHA-1 and writes the digest as lowercase hex, so a 20-byte
// digest gives 40 characters.
std::string BackupPath::fileID() const {
    const std::string joined = domain + "-" + relativePath;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(joined.data(), joined.size(), digest, &length, EVP_sha1(), nullptr);
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

// For example, "~/Library/SMS/Attachments/ab/x.jpg" gives MediaDomain with
// "Library/SMS/Attachments/ab/x.jpg". At most one prefix is removed, and "/private/var/mobile/" is
// tried before "/var/mobile/". An unlisted absolute path such as "/tmp/x" only loses its leading
// slashes and becomes "tmp/x".
std::optional<BackupPath> BackupPath::fromMessagesPath(std::string_view path) {
    std::string text = platform::text::trimWhitespaceAndNewlines(path);
    for (const std::string_view prefix : {"~/", "/private/var/mobile/", "/var/mobile/"}) {
        if (text.compare(0, prefix.size(), prefix) == 0) {
            text.erase(0, prefix.size());
            break;
        }
    }
    std::size_t slashes = 0;
    while (slashes < text.size() && text[slashes] == '/') ++slashes;
    text.erase(0, slashes);
    // A path made only of a prefix and slashes names nothing.
    if (text.empty()) return std::nullopt;
    std::size_t start = 0;
    // Walks every slash-separated component, including a trailing empty one. The path is rejected
    // when any component is exactly "..", so "a/../b" fails and "a/..b" passes. After the last
    // component, start becomes size + 1 and the loop ends.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        if (text.compare(start, end - start, "..") == 0 && end - start == 2) return std::nullopt;
        start = end + 1;
    }
    return BackupPath{mediaDomain, std::move(text)};
}

namespace {

using platform::plist::Value;

// A Size or ProtectionClass: absent reads 0; an integer (an unsigned one
// keeps its bits); anything else makes the record undecodable.
std::optional<std::int64_t> integerMember(const platform::keyedarchive::Archive& archive, const Value& object,
                                          std::string_view key) {
    const Value* v = archive.member(object, key);
    if (!v) return 0;
    if (v->kind != Value::Kind::integer) return std::nullopt;
    return v->integer;
}

std::optional<std::vector<std::uint8_t>> keyMember(const platform::keyedarchive::Archive& archive,
                                                   const Value& object) {
    // The key may be plain data, or an NSData or NSMutableData object whose NS.data member holds
    // the bytes. Anything else yields no key, but the record still decodes.
    const Value* v = archive.member(object, "EncryptionKey");
    if (!v) return std::nullopt;
    if (v->kind == Value::Kind::data) return v->data;
    const auto cls = archive.className(*v);
    if (!cls || (*cls != "NSData" && *cls != "NSMutableData")) return std::nullopt;
    const Value* bytes = archive.member(*v, "NS.data");
    if (!bytes || bytes->kind != Value::Kind::data) return std::nullopt;
    return bytes->data;
}

}  // namespace

std::optional<BackupMBFileRecord> BackupMBFileRecord::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    try {
        // These limits cap the nesting depth, the object count and the input size before the
        // archive is parsed.
        platform::plist::Limits limits;
        limits.maxDepth = 32;
        limits.maxObjects = 10'000;
        limits.maxBytes = 1u << 20;
        const auto archive = platform::keyedarchive::Archive::parse(bytes, limits);
        const Value& root = archive.root();
        // The root's class must be exactly MBFile; a missing class name also fails.
        if (archive.className(root) != std::optional<std::string>("MBFile")) return std::nullopt;
        const auto size = integerMember(archive, root, "Size");
        const auto protection = integerMember(archive, root, "ProtectionClass");
        // A malformed Size or ProtectionClass rejects the whole record, while a missing key does
        // not.
        if (!size || !protection) return std::nullopt;
        return BackupMBFileRecord{*size, *protection, keyMember(archive, root)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

BackupFileEntry makeFileEntry(std::string fileID, std::string domain, std::string relativePath, std::int64_t flags,
                              const std::optional<std::vector<std::uint8_t>>& record) {
    // Size, protection class and key start empty and stay empty unless a record decodes.
    BackupFileEntry e{std::move(fileID), std::move(domain), std::move(relativePath), flags, {}, {}, {}};
    if (record && !record->empty()) {
        if (auto r = BackupMBFileRecord::decode(*record)) {
            e.size = static_cast<std::uint64_t>(r->size);
            // The value passes through uint64 and keeps its low 32 bits, so -1 becomes 4294967295.
            e.protectionClass = static_cast<std::uint32_t>(static_cast<std::uint64_t>(r->protectionClass));
            e.encryptionKey = std::move(r->encryptionKey);
        }
    }
    return e;
}

}  // namespace courtleaf

namespace {
// Uses the same mixing step as the summary hash; the order of the calls changes the result.
void combine(std::size_t& seed, std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }
}  // namespace

std::size_t std::hash<courtleaf::BackupPath>::operator()(const courtleaf::BackupPath& p) const {
    std::size_t seed = 0;
    combine(seed, std::hash<std::string>()(p.domain));
    combine(seed, std::hash<std::string>()(p.relativePath));
    return seed;
}

std::size_t std::hash<courtleaf::BackupFileEntry>::operator()(const courtleaf::BackupFileEntry& e) const {
    std::size_t seed = 0;
    combine(seed, std::hash<std::string>()(e.fileID));
    combine(seed, std::hash<std::string>()(e.domain));
    combine(seed, std::hash<std::string>()(e.relativePath));
    combine(seed, std::hash<std::int64_t>()(e.flags));
    // An absent value contributes 0 and a present one contributes its hash plus 1, so absent and
    // present-with-hash-0 usually differ.
    combine(seed, e.size ? 1 + std::hash<std::uint64_t>()(*e.size) : 0);
    combine(seed, e.protectionClass ? 1 + std::hash<std::uint32_t>()(*e.protectionClass) : 0);
    if (e.encryptionKey) {
        combine(seed, 1);
        // The key bytes are hashed as a byte string after a presence mark.
        combine(seed, std::hash<std::string_view>()(std::string_view(
                          reinterpret_cast<const char*>(e.encryptionKey->data()), e.encryptionKey->size())));
    } else {
        combine(seed, 0);
    }
    return seed;
}
