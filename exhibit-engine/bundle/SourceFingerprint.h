#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "exhibit-engine/model/ModelHash.h"

// Which software made an exhibit and which source database files it read.
namespace courtleaf {

// What the host program says of itself (made by its build): its identifier,
// its marketing version and its build number, each absent when unknown.
struct HostProductInfo {
    std::string identifier;
    std::optional<std::string> version;
    std::optional<std::string> build;
};

struct CourtleafVersion {
    static constexpr const char* coreVersion = "1.1.2";

    std::string version = "development";
    std::string build = "0";

    // The running program: the product info registered by the host, or
    // "development"/"0" when none was (the engine alone).
    static CourtleafVersion current();
    // The record for a host product: its own version and build only when its
    // identifier names Courtleaf (in any letter case).
    static CourtleafVersion of(const std::optional<HostProductInfo>& host);
    // Registered once at start-up by the host program. Any thread.
    static void setHostProduct(std::optional<HostProductInfo> host);

    // "Courtleaf 2.3 (build 41), CourtleafCore 1.1.2"
    std::string softwareLine() const;
    // "Courtleaf 2.3 (41)"
    std::string displayText() const;

    friend bool operator==(const CourtleafVersion&, const CourtleafVersion&) = default;
    auto fields() const { return std::tie(version, build); }
};

nlohmann::json toJSON(const CourtleafVersion& value);
// Throws nlohmann::json::exception when a key is missing or of the wrong type.
CourtleafVersion courtleafVersionFromJSON(const nlohmann::json& json);

struct SourceFingerprint {
    std::string sourcePath;
    std::string fileName;
    std::string sha256;
    bool isDecryptedCopy = false;
    std::optional<std::string> storedSHA256;
    std::optional<std::string> storedPath;

    struct DisplayRow {
        std::string file;
        std::string sha256;
        std::string sourcePath;
        friend bool operator==(const DisplayRow&, const DisplayRow&) = default;
    };

    // One fingerprint per file, in order: its name and the SHA-256 of its
    // contents. The first file that cannot be read ends the call with the
    // hasher's error (SafeFileError).
    static std::vector<SourceFingerprint> make(const std::string& sourcePath,
                                               const std::vector<std::filesystem::path>& files);

    // Entries in first-seen order without repeats; texts compare in their
    // composed (NFC) forms.
    static std::vector<SourceFingerprint> unique(const std::vector<SourceFingerprint>& list);
    static std::vector<DisplayRow> displayRows(const std::vector<SourceFingerprint>& list);

    // Equal when all six fields are equal, texts compared in NFC.
    friend bool operator==(const SourceFingerprint& a, const SourceFingerprint& b);
    auto fields() const { return std::tie(sourcePath, fileName, sha256, isDecryptedCopy, storedSHA256, storedPath); }
};

nlohmann::json toJSON(const SourceFingerprint& value);
SourceFingerprint sourceFingerprintFromJSON(const nlohmann::json& json);

// The composed (NFC) form of a text.
std::string composedText(const std::string& text);

}  // namespace courtleaf

template <>
struct std::hash<courtleaf::SourceFingerprint> {
    std::size_t operator()(const courtleaf::SourceFingerprint& v) const noexcept;
};
