#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exhibit-engine/whatsapp/WhatsAppRawChat.h"
#include "exhibit-engine/whatsapp/ZipArchive.h"

// Opening what the user handed over from WhatsApp's "Export chat": a chat text
// alone or with its media, the .zip WhatsApp made, or an unpacked folder. The
// input is trusted in nothing: the chat text is chosen, read within its limit,
// checked for changes while it was read, scanned and previewed. Parsing waits
// for the user's answers in the import window.
namespace courtleaf {

class WhatsAppExportSource;
struct WhatsAppExportSourceSettings;
struct WhatsAppParseOptions;

// The stat identity of a file (links followed). Two absent signatures compare
// equal; an absent one never equals a present one (std::optional's ==).
struct WhatsAppFileSignature {
    std::int64_t size = 0;
    double modified = 0;  // seconds since 1970 plus nanoseconds / 1e9
    std::uint64_t inode = 0;

    static std::optional<WhatsAppFileSignature> of(const std::filesystem::path& path);
    friend bool operator==(const WhatsAppFileSignature&, const WhatsAppFileSignature&) = default;
};

struct WhatsAppImportPreview {
    std::string fileName;
    std::string title;
    bool isZip = false;
    std::int64_t attachmentFileCount = 0;
    std::string sha256;      // of the .zip, or of the chat text
    std::string textSHA256;  // of the chat text bytes
    WhatsAppExportAnalysis analysis;
    std::optional<std::string> suggestedOwner;

    bool needsDateOrderChoice() const { return !analysis.dateOrder.decided; }
    std::vector<std::string> senderNames() const;
};

// The names of an export's attachment files, found again from the way the
// chat text writes them.
class WhatsAppAttachmentIndex {
public:
    struct Resolution {
        enum class Outcome { match, ambiguous, missing };
        Outcome outcome = Outcome::missing;
        std::string name;          // match: the export's name as stored
        bool ignoredCase = false;  // match: upper and lower case were ignored
    };

    WhatsAppAttachmentIndex() = default;
    explicit WhatsAppAttachmentIndex(const std::vector<std::string>& names);

    Resolution resolve(std::string_view name) const;
    // Each stored name's last path component and its NFC form.
    std::set<std::string> attachmentNames() const;

    const std::map<std::string, std::string>& exact() const { return exact_; }
    const std::map<std::string, std::vector<std::string>>& byBase() const { return byBase_; }
    std::int64_t count() const { return static_cast<std::int64_t>(exact_.size()); }

private:
    std::map<std::string, std::string> exact_;                // NFC name -> name as stored
    std::map<std::string, std::vector<std::string>> byBase_;  // lowercased NFC last component -> names
};

class WhatsAppExportFile {
public:
    struct Provider {
        enum class Case { zip, folder, files, none };
        Case kind = Case::none;
        std::shared_ptr<WhatsAppZipArchive> archive;          // zip
        std::filesystem::path folder;                         // folder
        std::map<std::string, std::filesystem::path> files;  // files: last component -> path
    };

    // The import entry: sorts what was chosen and opens a .zip, a folder or a
    // chat text. Throws WhatsAppImportError (and the errors of hashing, the
    // archive and the scan unchanged; courtleaf::Cancelled on the stop check).
    static std::shared_ptr<const WhatsAppExportFile> open(const std::vector<std::filesystem::path>& urls,
                                                          const WhatsAppReadControl& control = {});
    static std::shared_ptr<const WhatsAppExportFile> open(const std::filesystem::path& url,
                                                          const WhatsAppReadControl& control = {});
    static std::shared_ptr<const WhatsAppExportFile> openZip(const std::filesystem::path& url,
                                                             const WhatsAppReadControl& control = {});
    static std::shared_ptr<const WhatsAppExportFile> openFolder(const std::filesystem::path& url,
                                                                const WhatsAppReadControl& control = {});
    static std::shared_ptr<const WhatsAppExportFile> openText(
        const std::filesystem::path& url, const std::map<std::string, std::filesystem::path>& attachments,
        const WhatsAppReadControl& control = {});

    // A chat text file read whole (at most maxChatBytes) with its signature;
    // a long one on the control's threads.
    static std::pair<std::string, std::optional<WhatsAppFileSignature>> readChatText(
        const std::filesystem::path& url, const WhatsAppReadControl& control = {});

    static std::string chatTitle(std::string_view fileName);
    static std::optional<std::string> suggestedOwner(std::string_view title, const std::vector<std::string>& senders);
    static const WhatsAppZipArchive::Entry* preferredChatEntry(const std::vector<WhatsAppZipArchive::Entry>& entries);
    static const WhatsAppZipArchive::Entry* locateChatEntry(const std::vector<WhatsAppZipArchive::Entry>& entries,
                                                            const WhatsAppZipArchive& archive, std::string_view stem);
    static std::int64_t fileSize(const std::filesystem::path& path);

    // Parses the chat anew with the user's answers and builds a message source
    // of it (the file itself is not changed and can be parsed again). Throws
    // the parse's errors unchanged; runs on the caller's thread.
    std::shared_ptr<WhatsAppExportSource> makeSource(const WhatsAppParseOptions& options, const std::string& entryID,
                                                     const std::optional<std::string>& ownerName) const;
    std::shared_ptr<WhatsAppExportSource> makeSource(const WhatsAppParseOptions& options, const std::string& entryID,
                                                     const std::optional<std::string>& ownerName,
                                                     const WhatsAppExportSourceSettings& settings) const;

    const std::filesystem::path& url() const { return url_; }
    const std::filesystem::path& chatFileURL() const { return chatFileURL_; }
    const std::optional<WhatsAppFileSignature>& signature() const { return signature_; }
    const WhatsAppImportPreview& preview() const { return preview_; }
    const WhatsAppRawChat& raw() const { return raw_; }
    const Provider& provider() const { return provider_; }
    const WhatsAppAttachmentIndex& attachmentIndex() const { return attachmentIndex_; }

private:
    WhatsAppExportFile() = default;

    struct Finish {
        std::filesystem::path url;
        std::filesystem::path chatFileURL;
        std::optional<WhatsAppFileSignature> signature;
        std::string fileName;
        bool isZip = false;
        std::optional<std::string> sha256;  // absent: the text's own
        Provider provider;
        std::vector<std::string> attachmentNames;
    };
    static std::shared_ptr<const WhatsAppExportFile> finish(Finish f, std::string&& text,
                                                            const WhatsAppReadControl& control);

    std::filesystem::path url_;
    std::filesystem::path chatFileURL_;
    std::optional<WhatsAppFileSignature> signature_;
    WhatsAppImportPreview preview_;
    WhatsAppRawChat raw_;
    Provider provider_;
    WhatsAppAttachmentIndex attachmentIndex_;
};

}  // namespace courtleaf
