#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exhibit-engine/bundle/DocumentTexts.h"
#include "exhibit-engine/bundle/ExportCancellation.h"
#include "exhibit-engine/model/ExhibitRecords.h"
#include "exhibit-engine/model/Message.h"
#include "platform/Date.h"

namespace courtleaf {

// One attachment of the exported messages as the bundle wrote it: copied
// (with a path in the export folder and its SHA-256) or missing (neither).
struct ExportedAttachment {
    std::string messageID;
    std::string attachmentID;
    platform::Date messageDate;
    Participant sender;
    std::string originalName;
    std::string displayName;
    std::optional<std::string> mimeType;
    std::optional<std::int64_t> byteCount;
    std::optional<std::string> relativePath;
    std::optional<std::string> sha256;

    friend bool operator==(const ExportedAttachment&, const ExportedAttachment&) = default;
};

// One export order.
struct BundleRequest {
    ExportSelection selection;
    ExhibitOptions options;
    std::vector<Redaction> redactions;
    // Message ID to the kinds of every source the message was found in.
    std::map<std::string, std::vector<SourceKind>> sources;
    std::filesystem::path destination;
    platform::Date exportDate;
    ExportDocumentInfo info;
    std::shared_ptr<ExportCancellation> cancellation = std::make_shared<ExportCancellation>();
    // The local file of an attachment, when the caller has its own way to get
    // one; may throw (no file). Without it, the attachment's localURL.
    std::function<std::optional<std::filesystem::path>(const Attachment&)> materialize;
    // A fraction from 0 to 1 and what is being done; called on the export's thread.
    std::function<void(double, const std::string&)> progress;
    // The caller's own stop check, asked with the cancellation at every check.
    std::function<bool()> shouldStop;

    // Throws Cancelled when the export is cancelled or the caller asks to stop.
    void checkCancellation() const;
    void report(double fraction, const std::string& text) const {
        if (progress) progress(fraction, text);
    }
};

}  // namespace courtleaf
