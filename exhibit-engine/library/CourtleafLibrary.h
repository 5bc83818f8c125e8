#pragma once

#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exhibit-engine/backup/SecretBytes.h"
#include "exhibit-engine/bundle/MessageMerger.h"
#include "exhibit-engine/library/ConversationIndex.h"
#include "exhibit-engine/library/LibraryError.h"
#include "exhibit-engine/library/LibraryExport.h"
#include "exhibit-engine/library/LibraryReading.h"
#include "exhibit-engine/library/LibraryRuntime.h"
#include "exhibit-engine/library/LibraryTypes.h"
#include "exhibit-engine/library/OpenSource.h"
#include "exhibit-engine/library/SourceDiscovery.h"
#include "exhibit-engine/library/WhatsAppExportStore.h"
#include "exhibit-engine/library/WhatsAppLibrary.h"
#include "exhibit-engine/whatsapp/WhatsAppChoices.h"
#include "exhibit-engine/whatsapp/WhatsAppExportFile.h"
#include "exhibit-engine/whatsapp/WhatsAppExportSource.h"

// The message library: the one object through which a program uses the
// message-exhibit engine. It finds the sources, keeps those it opened open
// while reads need them, publishes the source list and one conversation list
// across them, reads any conversation merged over its sources and exports it
// as an exhibit bundle.
//
// Its state belongs to its executor (see LibraryRuntime.h): every operation
// returns a task to start there, and the published properties change only
// there. Tasks must end before the library is destroyed.
namespace courtleaf {

class CourtleafLibrary {
public:
    using StartedTask = std::shared_ptr<runtime::Task<void>>;

    explicit CourtleafLibrary(LibraryLocations locations);
    ~CourtleafLibrary();
    CourtleafLibrary(const CourtleafLibrary&) = delete;
    CourtleafLibrary& operator=(const CourtleafLibrary&) = delete;

    // The executor that runs the library's state: pumped by the caller, or
    // started on a thread of its own (executor().start()).
    runtime::Executor& executor() { return executor_; }

    // Published state, read and observed on the executor.
    runtime::Published<std::vector<SourceEntry>> sources;
    runtime::Published<std::vector<LibraryConversation>> conversations;
    runtime::Published<AccessStatus> accessStatus{AccessStatus::granted};
    runtime::Published<bool> isLoading{false};
    runtime::Published<bool> hasRefreshed{false};
    runtime::Published<std::optional<LibraryError>> lastError;

    const LibraryLocations& locations() const { return locations_; }

    // Finds, opens and drops sources and republishes everything; never fails.
    runtime::Task<void> refresh();
    // Rebuilds the conversation list from the sources as they are open.
    runtime::Task<void> reloadConversations();
    // Opens a discovered encrypted backup; the password is wiped once the
    // opening ends and is never kept.
    runtime::Task<void> unlock(std::string entryID, SecretBytes password);
    runtime::Task<void> unlock(std::string entryID, std::string_view password);
    // Adds or removes an extra backup folder, then refreshes; the started
    // refresh may be ignored.
    StartedTask addBackupFolder(const std::filesystem::path& folder);
    StartedTask removeBackupFolder(const std::filesystem::path& folder);
    // Closes every source at once, leases or not, and empties the lists.
    void closeAll();
    // "<title>: <warning>" for every warning of every listed source.
    std::vector<std::string> allWarnings() const;
    // What earlier runs left in the temporary storage; the count removed.
    static std::size_t removeStaleTemporaryFiles();

    // Imported WhatsApp exports. Opening reads what the user chose for its
    // preview and changes nothing in the library; the import parses it with
    // the user's answers, lists it as a source of its own ("wa-" + 12 + "-" +
    // 4 hex digits of its content) and rebuilds the conversations; a failed
    // parse publishes nothing and throws LibraryError::whatsAppImport.
    runtime::Task<std::shared_ptr<const WhatsAppExportFile>> openWhatsAppExport(std::vector<std::filesystem::path> urls);
    runtime::Task<SourceEntry> importWhatsAppExport(std::shared_ptr<const WhatsAppExportFile> file,
                                                    std::optional<WhatsAppDateOrder> dateOrder, ZoneRef timeZone,
                                                    std::optional<std::string> ownerName);
    runtime::Task<void> removeWhatsAppExport(std::string entryID);
    static std::string whatsAppEntryID(const WhatsAppImportPreview& preview);

    // Reading one listed conversation.
    runtime::Task<std::vector<Message>> messages(std::string conversationID, std::optional<DateRange> range,
                                                 std::optional<std::vector<std::string>> sourceIDs = std::nullopt);
    runtime::Task<std::vector<ConversationEvent>> events(std::string conversationID, std::optional<DateRange> range,
                                                         std::optional<std::vector<std::string>> sourceIDs = std::nullopt);
    runtime::Task<std::vector<Call>> calls(std::string conversationID, std::optional<DateRange> range,
                                           std::optional<std::vector<std::string>> sourceIDs = std::nullopt);
    runtime::Task<MergedMessages> mergedMessages(std::string conversationID, std::optional<DateRange> range,
                                                 std::optional<std::vector<std::string>> sourceIDs = std::nullopt);
    // A local file of an attachment, or none; off the executor.
    runtime::Task<std::optional<std::filesystem::path>> attachmentFile(Attachment attachment);
    // Any thread: the attachment written to `destination`; false when it cannot be had.
    bool copyAttachment(const Attachment& attachment, const std::filesystem::path& destination);
    // Any thread: as attachmentFile, on the calling thread.
    std::optional<std::filesystem::path> materializeAttachment(const Attachment& attachment);

    // Exports one listed conversation as an exhibit bundle. `progress` is
    // called on the executor once and then from the export's thread.
    runtime::Task<ExportSummary> exportConversation(ExportRequest request, ExportProgress progress);
    // The document writers the export drives.
    ExportWriters writers = ExportWriters::standard();

    // SHA-256 records of the database files of the open sources, each source once.
    static std::vector<SourceFingerprint> sourceFingerprints(const std::vector<std::shared_ptr<OpenSource>>& sources);

    // Internal operations, exposed for the library's own tests.
    runtime::Task<void> rebuildConversations(std::vector<LibraryError> failures);
    std::vector<std::shared_ptr<OpenSource>> openSourcesInListOrder() const;
    runtime::Task<void> validateMembers(std::string conversationID, std::optional<std::vector<std::string>> sourceIDs);
    std::vector<LibraryReading::Member> resolveMembers(const std::string& conversationID,
                                                       const std::optional<std::vector<std::string>>& sourceIDs);
    std::vector<WhatsAppLibrary::Item> resolveWhatsAppMembers(
        const std::vector<ConversationMember>& members, const std::optional<std::vector<std::string>>& sourceIDs);
    // Whether an open source passes the stale test (open, its database
    // unchanged, the backup's working Manifest.db still a regular file).
    static bool isUsable(OpenSource& source);

    OpenSourceStore& store() { return store_; }
    WhatsAppExportStore& waStore() { return waStore_; }
    const std::map<std::string, std::vector<ConversationMember>>& members() const { return members_; }
    int loadCount() const { return loadCount_; }

private:
    // Counts one loading operation for its scope; republishes isLoading.
    class Loading {
    public:
        explicit Loading(CourtleafLibrary& library);
        ~Loading();
        Loading(const Loading&) = delete;
        Loading& operator=(const Loading&) = delete;

    private:
        CourtleafLibrary& library_;
    };

    StartedTask startRefresh();
    runtime::Task<ExportSummary> exportWhatsApp(ExportRequest request, LibraryConversation conversation,
                                                std::vector<ConversationMember> members, ExportProgress progress);
    void setEntry(const std::string& id, const std::function<void(SourceEntry&)>& change);
    static void releaseAll(const std::vector<std::shared_ptr<OpenSource>>& sources);

    runtime::Executor executor_;
    LibraryLocations locations_;
    OpenSourceStore store_;
    std::map<std::string, DiscoveredSource> discovered_;
    std::map<std::string, std::vector<ConversationMember>> members_;
    WhatsAppExportStore waStore_;
    std::vector<SourceEntry> waEntries_;
    int loadCount_ = 0;
    std::list<StartedTask> started_;
};

}  // namespace courtleaf
