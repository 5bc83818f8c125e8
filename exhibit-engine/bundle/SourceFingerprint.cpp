/*
 * Composes text to NFC with ICU. Fingerprints of source files compare, deduplicate and hash in
 * that composed form, so two spellings of one name count as the same. A process-wide host product
 * record, guarded by hostLock, is what CourtleafVersion::current reads and setHostProduct
 * replaces. Fingerprints are also turned into display rows and JSON, and read back.
 */
#include "exhibit-engine/bundle/SourceFingerprint.h"

#include <mutex>

#include <nlohmann/json.hpp>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "platform/Text.h"
#include "platform/TextUnicode.h"
#include "exhibit-engine/whatsapp/ExportHasher.h"

namespace courtleaf {

namespace {

std::mutex hostLock;
// A function-local static, reached only while hostLock is held.
std::optional<HostProductInfo>& hostProduct() {
    static std::optional<HostProductInfo> host;
    return host;
}

bool isASCII(const std::string& text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

bool sameComposed(const std::string& a, const std::string& b) {
    if (a == b) return true;
    // Differing ASCII strings are already composed, so ICU is skipped.
    if (isASCII(a) && isASCII(b)) return false;
    return composedText(a) == composedText(b);
}

// Absent equals only absent.
bool sameComposed(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || sameComposed(*a, *b);
}

}  // namespace

std::string composedText(const std::string& text) {
    if (isASCII(text)) return text;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // On an ICU failure the input comes back unchanged.
    if (U_FAILURE(status)) return text;
    const icu::UnicodeString composed = nfc->normalize(icu::UnicodeString::fromUTF8(text), status);
    if (U_FAILURE(status)) return text;
    std::string out;
    composed.toUTF8String(out);
    return out;
}

CourtleafVersion CourtleafVersion::of(const std::optional<HostProductInfo>& host) {
    CourtleafVersion record;
    if (!host) return record;
    // Only a host whose identifier contains "courtleaf", in any case, yields a version; a missing
    // version and build become "development" and "0".
    if (platform::text::lowercased(host->identifier).find("courtleaf") == std::string::npos) return record;
    record.version = host->version.value_or("development");
    record.build = host->build.value_or("0");
    return record;
}

CourtleafVersion CourtleafVersion::current() {
    std::lock_guard guard(hostLock);
    return of(hostProduct());
}

void CourtleafVersion::setHostProduct(std::optional<HostProductInfo> host) {
    std::lock_guard guard(hostLock);
    hostProduct() = std::move(host);
}

std::string CourtleafVersion::softwareLine() const {
    return "Courtleaf " + version + " (build " + build + "), CourtleafCore " + coreVersion;
}

std::string CourtleafVersion::displayText() const { return "Courtleaf " + version + " (" + build + ")"; }

// coreVersion is not written.
nlohmann::json toJSON(const CourtleafVersion& value) {
    return nlohmann::json{{"version", value.version}, {"build", value.build}};
}

CourtleafVersion courtleafVersionFromJSON(const nlohmann::json& json) {
    CourtleafVersion v;
    // at throws for a missing key, and get throws for a non-string value.
    v.version = json.at("version").get<std::string>();
    v.build = json.at("build").get<std::string>();
    return v;
}

bool operator==(const SourceFingerprint& a, const SourceFingerprint& b) {
    // isDecryptedCopy must match exactly; every text field compares in composed form, an absent
    // one matching only an absent one.
    return a.isDecryptedCopy == b.isDecryptedCopy && sameComposed(a.sha256, b.sha256) &&
           sameComposed(a.fileName, b.fileName) && sameComposed(a.sourcePath, b.sourcePath) &&
           sameComposed(a.storedSHA256, b.storedSHA256) && sameComposed(a.storedPath, b.storedPath);
}

// fileName is the last path component and sha256 hashes the file contents; the stored fields stay
// unset.
std::vector<SourceFingerprint> SourceFingerprint::make(const std::string& sourcePath,
                                                      const std::vector<std::filesystem::path>& files) {
    std::vector<SourceFingerprint> out;
    out.reserve(files.size());
    for (const std::filesystem::path& file : files) {
        SourceFingerprint f;
        f.sourcePath = sourcePath;
        f.fileName = file.filename().string();
        f.sha256 = ExportHasher::sha256File(file);
        out.push_back(std::move(f));
    }
    return out;
}

// First occurrence wins and order is kept; comparing by operator== means composed-equal entries
// collapse.
std::vector<SourceFingerprint> SourceFingerprint::unique(const std::vector<SourceFingerprint>& list) {
    std::vector<SourceFingerprint> kept;
    for (const SourceFingerprint& entry : list) {
        bool seen = false;
        for (const SourceFingerprint& k : kept) {
            if (k == entry) {
                seen = true;
                break;
            }
        }
        if (!seen) kept.push_back(entry);
    }
    return kept;
}

std::vector<SourceFingerprint::DisplayRow> SourceFingerprint::displayRows(const std::vector<SourceFingerprint>& list) {
    std::vector<DisplayRow> rows;
    for (const SourceFingerprint& f : unique(list)) {
        if (!f.isDecryptedCopy) {
            rows.push_back({f.fileName, f.sha256, f.sourcePath});
            continue;
        }
        // A decrypted copy gives two rows: the encrypted file as stored, then the decrypted file.
        // The stored row adds the stored path when it differs from the name and shows "Not
        // recorded" when no stored hash exists. Example: "chat.db" stored as "ab/cd" gives
        // "chat.db (as stored, encrypted; file ab/cd)".
        std::string stored = f.fileName + " (as stored, encrypted";
        if (f.storedPath && !f.storedPath->empty() && *f.storedPath != f.fileName) stored += "; file " + *f.storedPath;
        stored += ")";
        rows.push_back({stored, f.storedSHA256.value_or("Not recorded"), f.sourcePath});
        rows.push_back({f.fileName + " (decrypted by Courtleaf)", f.sha256, f.sourcePath});
    }
    return rows;
}

nlohmann::json toJSON(const SourceFingerprint& value) {
    nlohmann::json json{{"sourcePath", value.sourcePath},
                        {"fileName", value.fileName},
                        {"sha256", value.sha256},
                        {"isDecryptedCopy", value.isDecryptedCopy}};
    // Absent optional fields are left out rather than written as null.
    if (value.storedSHA256) json["storedSHA256"] = *value.storedSHA256;
    if (value.storedPath) json["storedPath"] = *value.storedPath;
    return json;
}

SourceFingerprint sourceFingerprintFromJSON(const nlohmann::json& json) {
    SourceFingerprint f;
    f.sourcePath = json.at("sourcePath").get<std::string>();
    f.fileName = json.at("fileName").get<std::string>();
    f.sha256 = json.at("sha256").get<std::string>();
    // A missing isDecryptedCopy keeps the default, and a null stored field reads as absent.
    if (json.contains("isDecryptedCopy")) f.isDecryptedCopy = json.at("isDecryptedCopy").get<bool>();
    if (json.contains("storedSHA256") && !json.at("storedSHA256").is_null())
        f.storedSHA256 = json.at("storedSHA256").get<std::string>();
    if (json.contains("storedPath") && !json.at("storedPath").is_null())
        f.storedPath = json.at("storedPath").get<std::string>();
    return f;
}

}  // namespace courtleaf

std::size_t std::hash<courtleaf::SourceFingerprint>::operator()(const courtleaf::SourceFingerprint& v) const noexcept {
    // Each field is composed before hashing, so fingerprints equal under operator== hash alike.
    std::size_t seed = std::hash<bool>()(v.isDecryptedCopy);
    auto mix = [&seed](const std::string& s) {
        seed ^= std::hash<std::string>()(courtleaf::composedText(s)) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    mix(v.sourcePath);
    mix(v.fileName);
    mix(v.sha256);
    // An absent field is fed in as a one-byte string, so absent and empty enter the hash as
    // different strings.
    mix(v.storedSHA256.value_or(std::string("\x01", 1)));
    mix(v.storedPath.value_or(std::string("\x01", 1)));
    return seed;
}
