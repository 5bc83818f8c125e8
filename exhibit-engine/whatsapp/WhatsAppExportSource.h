#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exhibit-engine/bundle/SourceFingerprint.h"
#include "exhibit-engine/model/Conversation.h"
#include "exhibit-engine/model/Message.h"
#include "exhibit-engine/model/SourceInfo.h"
#include "exhibit-engine/whatsapp/WhatsAppExportFile.h"
#include "exhibit-engine/whatsapp/WhatsAppParse.h"
#include "exhibit-engine/whatsapp/ZipArchive.h"

// One imported WhatsApp export after parsing: a message source read from a
// text file. Construction turns the parsed items into messages and system
// events, matches every attachment the chat names to a file of the export,
// writes the notes that say how the export was read and records the source's
// identity. The message data never changes afterwards.
//
// What stays alive is the attachment service: files of a folder export or of
// files chosen with the text are used where they lie; files inside a .zip are
// extracted on demand into a private temporary folder, cached, retired when
// the live total would pass its budget, and deleted once retired files are old
// enough or themselves pass their budget, so that a file handed out a moment
// ago is not deleted under its reader. close() ends the service.
//
// Thread safety: the message data is immutable; one lock guards the
// attachment service, and extractions of one source run one at a time.
namespace courtleaf {

// The limits and hooks of one export source, with the documented defaults.
// Tests pass smaller limits and their own clock.
struct WhatsAppExportSourceSettings {
    std::uint64_t maxExtractedBytes = 536870912;  // live extracted files
    std::uint64_t maxRetiredBytes = 536870912;    // retired files kept
    double retiredGracePeriod = 120;              // seconds a retired file is kept
    std::uint64_t maxAttachmentSize = WhatsAppZipArchive::maxAttachmentSize;
    std::uint64_t maxAttachmentTotal = WhatsAppZipArchive::maxAttachmentTotal;
    // Seconds on a monotonic clock; the steady clock when empty.
    std::function<double()> clock;
    // The stop probe of the task that runs a parse or an extraction (true:
    // stop with courtleaf::Cancelled). Never cancelled when empty; the message
    // library passes the current task's probe.
    std::function<bool()> isCancelled;

    double now() const;
    bool cancelled() const { return isCancelled && isCancelled(); }
};

class WhatsAppExportSource {
public:
    using Settings = WhatsAppExportSourceSettings;

    static constexpr const char* tempPrefix = "whatsapp-media";
    static constexpr std::size_t copyChunkSize = 1048576;
    static constexpr std::size_t identifierHexDigits = 16;
    static constexpr const char* mediaOmittedText = "<Media omitted>";

    // Never fails. Called by WhatsAppExportFile::makeSource only; only the
    // options' time zone is read.
    WhatsAppExportSource(const WhatsAppExportFile& file, WhatsAppParsedChat parsed, std::string entryID,
                         std::optional<std::string> ownerName, const WhatsAppParseOptions& options,
                         Settings settings = {});
    // Closes the source.
    ~WhatsAppExportSource();
    WhatsAppExportSource(const WhatsAppExportSource&) = delete;
    WhatsAppExportSource& operator=(const WhatsAppExportSource&) = delete;

    const std::string& entryID() const { return entryID_; }
    const SourceInfo& info() const { return info_; }
    const Conversation& conversation() const { return conversation_; }
    const std::vector<Message>& messages() const { return messages_; }
    const std::vector<ConversationEvent>& events() const { return events_; }
    const std::vector<std::string>& notes() const { return notes_; }
    const std::vector<SourceFingerprint>& fingerprints() const { return fingerprints_; }
    const WhatsAppParsedChat& parsed() const { return parsed_; }
    const std::optional<std::string>& ownerName() const { return ownerName_; }
    const WhatsAppExportFile::Provider& provider() const { return provider_; }
    const std::filesystem::path& chatFileURL() const { return chatFileURL_; }
    const std::optional<WhatsAppFileSignature>& signature() const { return signature_; }
    const Settings& settings() const { return settings_; }

    // A local file holding the attachment's bytes, or nothing when the export
    // cannot give one (no stored path, a closed source, a file that is not a
    // regular file or lies outside the export). Throws when the temporary
    // folder cannot be made and the archive's extraction errors
    // (WhatsAppImportError, courtleaf::Cancelled, file errors).
    std::optional<std::filesystem::path> fileURL(const Attachment& attachment);

    // Writes the attachment into a new file at destination (a link planted
    // there is never followed); false when the export has no file for it.
    // A .zip attachment is read from the archive even after close().
    bool copyAttachment(const Attachment& attachment, const std::filesystem::path& destination);

    // Ends the attachment service and removes the temporary folder. Never fails.
    void close();

    // Throws WhatsAppImportError::fileChanged when the chat file's stat identity
    // differs from the one taken at import (an absent signature always passes).
    void checkUnchanged() const;

    bool isUsable() const;

    // The name an extracted file gets (before its serial prefix).
    static std::string extractionName(std::string_view name);
    // The size of an attachment file of the export, without reading it.
    static std::optional<std::int64_t> attachmentSize(const std::string& name,
                                                      const WhatsAppExportFile::Provider& provider);

    // Test hooks: the attachment service's bookkeeping.
    struct ServiceState {
        std::optional<std::filesystem::path> tempDirectory;
        std::vector<std::string> extractedOrder;
        std::uint64_t extractedBytes = 0;
        std::size_t retiredCount = 0;
        std::uint64_t retiredBytes = 0;
        std::int64_t serial = 0;
        bool closed = false;
    };
    ServiceState serviceState() const;

private:
    struct Extracted {
        std::filesystem::path url;
        std::uint64_t size = 0;
    };
    struct Retired {
        std::filesystem::path url;
        double at = 0;
        std::uint64_t size = 0;
    };

    void purgeRetired();  // lock held
    std::optional<std::filesystem::path> cachedFile(const std::string& storedPath) const;  // lock held

    std::string entryID_;
    SourceInfo info_;
    Conversation conversation_;
    std::vector<Message> messages_;
    std::vector<ConversationEvent> events_;
    std::vector<std::string> notes_;
    std::vector<SourceFingerprint> fingerprints_;
    WhatsAppParsedChat parsed_;
    std::optional<std::string> ownerName_;
    WhatsAppExportFile::Provider provider_;
    std::filesystem::path chatFileURL_;
    std::optional<WhatsAppFileSignature> signature_;
    Settings settings_;

    mutable std::mutex lock_;
    std::optional<std::filesystem::path> tempDirectory_;
    std::map<std::string, Extracted> extracted_;
    std::vector<std::string> extractedOrder_;
    std::uint64_t extractedBytes_ = 0;
    std::vector<Retired> retired_;
    std::uint64_t retiredBytes_ = 0;
    std::int64_t serial_ = 0;
    bool closed_ = false;
};

}  // namespace courtleaf
