/*
 * Keeps the working set of Messages sources and turns it into the conversation list the rest of
 * the program reads and exports. refresh discovers sources, drops open ones that changed or went
 * stale, opens each missing unlocked one, and publishes the entry list and access status.
 * rebuildConversations then builds the index and the WhatsApp listing on a worker thread and
 * stores the results in conversations and members_. Every read and export first reopens stale
 * member sources (validateMembers), then resolves members to leased sources that HeldLeases gives
 * back, and runs the reading off the executor. Imported WhatsApp exports live apart in waStore_
 * and waEntries_ and are appended to the list on each refresh.
 */
#include "exhibit-engine/library/CourtleafLibrary.h"

#include <algorithm>
#include <set>

#include "exhibit-engine/backup/IPhoneBackup.h"
#include "exhibit-engine/bundle/SourceFingerprint.h"
#include "exhibit-engine/sqlite/Cancelled.h"
#include "exhibit-engine/sqlite/SafeFile.h"
#include "exhibit-engine/sqlite/TemporaryStorage.h"
#include "exhibit-engine/whatsapp/WhatsAppChatStore.h"
#include "exhibit-engine/whatsapp/WhatsAppImportError.h"
#include "exhibit-engine/whatsapp/WhatsAppParse.h"

namespace fs = std::filesystem;

namespace courtleaf {

namespace {

// Work of the library's own (refresh, unlock, rebuild, reopening): run on a
// worker thread outside any caller's cancellation, then back on the executor.
// The work captures by reference only (see CurrentToken).
template <class F>
class Unlinked {
public:
    using Result = std::invoke_result_t<F&>;
    explicit Unlinked(F work) : work_(std::move(work)) {}

    // Never ready, so the work always moves to a worker thread and the executor is not blocked.
    bool await_ready() const noexcept { return false; }
    // The executor is taken from the awaiting promise, so the coroutine resumes on the executor it
    // was already running on. `this` stays valid because the awaiter lives in the suspended
    // coroutine frame until await_resume.
    template <class P>
    void await_suspend(std::coroutine_handle<P> awaiting) {
        runtime::Executor* executor = awaiting.promise().executor;
        runtime::WorkerPool::shared().submit([this, awaiting, executor]() {
            {
                // Clearing the current task for the length of the work means
                // CurrentTask::isCancelled inside it never sees the caller's token. The inner
                // block restores the binding before the resumption is posted.
                CurrentTask::Binding unbound(nullptr);
                try {
                    if constexpr (std::is_void_v<Result>) {
                        work_();
                    } else {
                        // The result is held in an optional because Result need not be
                        // default-constructible; it is filled only on success.
                        result_.emplace(work_());
                    }
                } catch (...) {
                    // Any exception is kept and rethrown by await_resume on the executor thread,
                    // not on the worker.
                    error_ = std::current_exception();
                }
            }
            // Resumption is posted to the executor, never run inline on the worker.
            executor->post([awaiting] { awaiting.resume(); });
        });
    }
    Result await_resume() {
        if (error_) std::rethrow_exception(error_);
        if constexpr (!std::is_void_v<Result>) return std::move(*result_);
    }

private:
    F work_;
    // optional<void> is ill-formed, so void work stores an unused char instead.
    std::conditional_t<std::is_void_v<Result>, char, std::optional<Result>> result_{};
    std::exception_ptr error_;
};

template <class F>
Unlinked<F> unlinked(F work) {
    return Unlinked<F>(std::move(work));
}

// The awaiting task's cancel token. Holds only a pointer: g++ 12 may destroy
// a co_await operand twice, so operands stay trivially destructible.
struct CurrentToken {
    // await_suspend returns false, so the coroutine never really suspends; the step only reads the
    // promise's token pointer. await_resume copies the shared flag, or yields null when the
    // promise has none.
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> awaiting) {
        token = &awaiting.promise().token;
        return false;
    }
    std::shared_ptr<TaskCancelFlag> await_resume() { return token ? *token : nullptr; }
    const std::shared_ptr<TaskCancelFlag>* token = nullptr;
};

// Leases already taken, each given back once when the holder ends.
class HeldLeases {
public:
    // Owns one lease per listed source. A source listed twice is released twice, matching the two
    // leases taken for it.
    HeldLeases() = default;
    explicit HeldLeases(std::vector<std::shared_ptr<OpenSource>> sources) : sources_(std::move(sources)) {}
    ~HeldLeases() { release(); }
    HeldLeases(const HeldLeases&) = delete;
    HeldLeases& operator=(const HeldLeases&) = delete;
    void release() {
        // The list is moved out before releasing, so a later call (an explicit release followed by
        // the destructor) finds it empty. Each lease is therefore given back once.
        auto sources = std::move(sources_);
        sources_.clear();
        for (const auto& s : sources) s->releaseLease();
    }

private:
    std::vector<std::shared_ptr<OpenSource>> sources_;
};

// Prefix test: rfind at position 0 matches only at the start of the id.
bool isWhatsAppID(const std::string& id) { return id.rfind("wa:", 0) == 0 || id.rfind("wa-export:", 0) == 0; }

bool admitted(const std::optional<std::vector<std::string>>& sourceIDs, const std::string& id) {
    // A missing filter admits every source. An empty vector admits none.
    return !sourceIDs || std::find(sourceIDs->begin(), sourceIDs->end(), id) != sourceIDs->end();
}

// The admitted members, in the order of their sources in the list (members of
// one source keep their own order).
std::vector<const ConversationMember*> membersInSourceOrder(const std::vector<ConversationMember>& members,
                                                            const std::vector<SourceEntry>& listed,
                                                            const std::optional<std::vector<std::string>>& sourceIDs) {
    // Ids not in the list rank listed.size(), after every listed one. Example: listed [A,B] and
    // members from B, C, A give ranks 1, 2, 0, so the order is A, B, C.
    const auto rank = [&](const std::string& id) {
        for (std::size_t i = 0; i < listed.size(); ++i)
            if (listed[i].id == id) return i;
        return listed.size();
    };
    std::vector<std::pair<std::size_t, const ConversationMember*>> ranked;
    for (const auto& m : members)
        if (admitted(sourceIDs, m.entryID)) ranked.emplace_back(rank(m.entryID), &m);
    // stable_sort keeps the incoming order of members that share a source.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const ConversationMember*> kept;
    kept.reserve(ranked.size());
    for (const auto& [r, m] : ranked) kept.push_back(m);
    return kept;
}

std::shared_ptr<OpenSource> openDiscovered(const DiscoveredSource& discovered, const fs::path& home) {
    // A discovered source with backup details opens as a backup; any other opens as a Mac source
    // under the given home directory.
    if (discovered.backup) return SourceOpening::openBackup(discovered, *discovered.backup);
    return SourceOpening::openMac(discovered, home);
}

// The reason an entry shows for a failed opening.
std::string reasonText(const std::exception_ptr& error) {
    // Unreadable-backup and unreadable-messages errors show only their detail. Other library
    // errors show their description, and any other exception is described by databaseDetail.
    try {
        std::rethrow_exception(error);
    } catch (const LibraryError& e) {
        if (e.kind() == LibraryError::Case::backupUnreadable || e.kind() == LibraryError::Case::messagesUnreadable)
            return e.detail();
        return e.description();
    } catch (...) {
        return LibraryError::databaseDetail(std::current_exception());
    }
}

std::vector<std::shared_ptr<OpenSource>> sourcesOf(const std::vector<LibraryReading::Member>& pairs) {
    // One entry per pair, duplicates included, to match the one lease resolveMembers takes per
    // pair.
    std::vector<std::shared_ptr<OpenSource>> list;
    for (const auto& [source, chat] : pairs) list.push_back(source);
    return list;
}

// The leased sources of a WhatsApp read: those of the backup items (imported
// exports take no leases).
std::vector<std::shared_ptr<OpenSource>> sourcesOf(const std::vector<WhatsAppLibrary::Item>& items) {
    // Only backup items carry a source here; imported export items add nothing.
    std::vector<std::shared_ptr<OpenSource>> list;
    for (const auto& item : items)
        if (const auto* backup = std::get_if<WhatsAppLibrary::BackupItem>(&item)) list.push_back(backup->source);
    return list;
}

}  // namespace

// A counter rather than a flag, so nested work keeps isLoading true until the outermost holder
// ends. Example: refresh makes it 1, its rebuild 2, then back to 1 and 0, and only at 0 does
// isLoading become false.
CourtleafLibrary::Loading::Loading(CourtleafLibrary& library) : library_(library) {
    ++library_.loadCount_;
    library_.isLoading.set(library_.loadCount_ > 0);
}

CourtleafLibrary::Loading::~Loading() {
    --library_.loadCount_;
    library_.isLoading.set(library_.loadCount_ > 0);
}

CourtleafLibrary::CourtleafLibrary(LibraryLocations locations) : locations_(std::move(locations)) {}

CourtleafLibrary::~CourtleafLibrary() {
    // Backup sources close first, then imported exports, whose extracted files go with them.
    store_.closeAll();
    // The imported exports hold extracted files: they go with the library.
    waStore_.closeAll();
}

// ---------------------------------------------------------------------------
// Refresh and rebuild

bool CourtleafLibrary::isUsable(OpenSource& source) {
    // A source is unusable when it is closed, has no source object, reports a change, or throws
    // while checking. A backup must also still have Manifest.db in its temporary directory.
    if (source.isClosed()) return false;
    try {
        if (!source.source() || !source.source()->sourceUnchanged()) return false;
    } catch (const std::exception&) {
        return false;
    }
    if (const auto& backup = source.backup())
        if (!SafeFile::isRegularFile(backup->temporaryDirectory() / "Manifest.db")) return false;
    return true;
}

runtime::Task<void> CourtleafLibrary::refresh() {
    Loading loading(*this);
    // A copy, because the worker reads it by reference while the coroutine is suspended. Folder
    // changes made to locations_ in the meantime cannot alter this run.
    const LibraryLocations where = locations_;
    DiscoveryResult found = co_await unlinked([&where] { return SourceDiscovery::discoverSources(where); });

    std::map<std::string, DiscoveredSource> table;
    // Keyed by entry id; emplace keeps the first source when two share an id.
    for (const auto& s : found.sources) table.emplace(s.entry.id, s);

    // Drop what changed, vanished or went stale.
    for (const auto& open : store_.all()) {
        // An id no longer discovered leaves newPrint empty, so it differs from the open print and
        // is removed. A source whose print matches is still removed if it is no longer usable.
        const std::string id = open->entryID();
        std::optional<std::string> newPrint, openPrint;
        if (auto d = table.find(id); d != table.end()) newPrint = d->second.fingerprint;
        if (auto s = store_.lookup(id)) openPrint = s->fingerprint();
        if (newPrint != openPrint) {
            store_.remove(id);
            continue;
        }
        auto current = store_.lookup(id);
        if (!current || !isUsable(*current)) store_.remove(id);
    }

    // Open what is missing, one source at a time.
    std::vector<LibraryError> failures = found.problems;
    // Failures start with discovery's own problems, then gain the opening failures below, in
    // source order.
    std::map<std::string, std::string> reasons;
    for (const auto& discovered : found.sources) {
        // Unreadable sources are reported and never opened.
        if (discovered.unreadable) {
            failures.push_back(*discovered.unreadable);
            continue;
        }
        // Already open sources are kept as they are. Locked backups wait for unlock.
        if (store_.lookup(discovered.entry.id) || discovered.entry.isLocked) continue;
        std::exception_ptr failure;
        std::shared_ptr<OpenSource> opened;
        try {
            // Each opening is awaited in turn on a worker, so at most one source opens at a time.
            opened = co_await unlinked([&discovered, &where] { return openDiscovered(discovered, where.homeDirectory); });
        } catch (...) {
            failure = std::current_exception();
        }
        if (opened) {
            store_.insert(opened);
            continue;
        }
        // A noAccess failure is still reported, but gives its entry no reason text.
        LibraryError mapped = LibraryError::wrapping(failure, discovered.backup.has_value());
        failures.push_back(mapped);
        if (mapped.kind() != LibraryError::Case::noAccess) reasons[discovered.entry.id] = reasonText(failure);
    }
    // Replaced only after the openings, for unlock and validateMembers to look up later.
    discovered_ = std::move(table);

    std::vector<SourceEntry> entries;
    for (const auto& discovered : found.sources) {
        SourceEntry entry = discovered.entry;
        auto open = store_.lookup(entry.id);
        // A locked entry shows locked only while nothing is open for it. An encrypted backup
        // unlocked earlier and still in the store shows unlocked.
        if (entry.isLocked) entry.isLocked = open == nullptr;
        // A reason from discovery wins over one from opening.
        if (!entry.unreadableReason)
            if (auto r = reasons.find(entry.id); r != reasons.end()) entry.unreadableReason = r->second;
        entry.warnings = open ? open->warningTexts() : std::vector<std::string>{};
        entries.push_back(std::move(entry));
    }
    // Imported exports come after every discovered source, so they rank last in list order.
    entries.insert(entries.end(), waEntries_.begin(), waEntries_.end());
    sources.set(entries);
    // Full disk access is asked for only when access was denied and no exports are imported.
    // Otherwise the status is nothingFound for an empty list, else granted.
    if (found.accessDenied && waEntries_.empty()) accessStatus.set(AccessStatus::needsFullDiskAccess);
    else accessStatus.set(entries.empty() ? AccessStatus::nothingFound : AccessStatus::granted);
    hasRefreshed.set(true);

    // The failures gathered here are carried into the rebuild, so lastError reports the first of
    // them.
    co_await rebuildConversations(std::move(failures));
    // noAccess is reported only when access was denied and the rebuild left no error.
    if (found.accessDenied && !lastError.get()) lastError.set(LibraryError::noAccess());
}

// No failures are carried, so lastError afterwards reflects only the listing's own problems.
runtime::Task<void> CourtleafLibrary::reloadConversations() { co_await rebuildConversations({}); }

runtime::Task<void> CourtleafLibrary::rebuildConversations(std::vector<LibraryError> failures) {
    Loading loading(*this);
    // Carries the index and WhatsApp results back from the worker in one value.
    struct Built {
        std::vector<LibraryConversation> conversations;
        std::map<std::string, std::vector<ConversationMember>> members;
        std::vector<LibraryError> problems;
    };
    // Sources and exports are gathered on the executor before the worker runs. The lambda reads
    // them by reference from the coroutine frame.
    auto open = openSourcesInListOrder();
    const WhatsAppLibrary::Exports exports = waStore_.all();
    Built built = co_await unlinked([&open, &exports] {
        Built b;
        ConversationIndex index = ConversationIndex::build(open);
        WhatsAppLibrary::Listing whatsApp = WhatsAppLibrary::conversations(open, exports);
        b.conversations = std::move(index.conversations);
        b.members = std::move(index.members);
        b.problems = std::move(index.problems);
        for (auto& c : whatsApp.conversations) b.conversations.push_back(std::move(c));
        // A WhatsApp member list replaces any index list stored under the same key.
        for (auto& [key, list] : whatsApp.members) b.members[key] = std::move(list);
        // A WhatsApp store that cannot be listed is told, after the index's problems.
        for (auto& p : whatsApp.problems) b.problems.push_back(std::move(p));
        // Sorted once, after both lists are merged.
        sortConversations(b.conversations);
        return b;
    });
    conversations.set(std::move(built.conversations));
    members_ = std::move(built.members);
    failures.insert(failures.end(), built.problems.begin(), built.problems.end());
    // The first failure wins: refresh failures first, then index problems, then WhatsApp problems.
    // An empty list clears lastError.
    lastError.set(failures.empty() ? std::nullopt : std::optional<LibraryError>(failures.front()));
}

std::vector<std::shared_ptr<OpenSource>> CourtleafLibrary::openSourcesInListOrder() const {
    // Ranked like membersInSourceOrder: open sources missing from the list come last, in store
    // order.
    const auto& listed = sources.get();
    const auto rank = [&](const std::string& id) {
        for (std::size_t i = 0; i < listed.size(); ++i)
            if (listed[i].id == id) return i;
        return listed.size();
    };
    auto all = store_.all();
    std::vector<std::pair<std::size_t, std::shared_ptr<OpenSource>>> ranked;
    for (auto& s : all) ranked.emplace_back(rank(s->entryID()), std::move(s));
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::shared_ptr<OpenSource>> list;
    for (auto& [r, s] : ranked) list.push_back(std::move(s));
    return list;
}

// ---------------------------------------------------------------------------
// Unlock, folders, closing

runtime::Task<void> CourtleafLibrary::unlock(std::string entryID, std::string_view password) {
    // The text is turned into SecretBytes and handed to the byte overload.
    return unlock(std::move(entryID), SecretBytes::fromText(password));
}

runtime::Task<void> CourtleafLibrary::unlock(std::string entryID, SecretBytes password) {
    auto found = discovered_.find(entryID);
    // Only discovered backups can be unlocked; anything else throws sourceNotFound.
    if (found == discovered_.end() || !found->second.backup) throw LibraryError::sourceNotFound();
    // An entry that is already open is left as it is.
    if (store_.lookup(entryID)) co_return;
    Loading loading(*this);
    // A copy, because a refresh may replace discovered_ while the opening runs.
    const DiscoveredSource copy = found->second;
    std::shared_ptr<OpenSource> opened;
    std::exception_ptr failure;
    try {
        opened = co_await unlinked(
            [&copy, &password] { return SourceOpening::openBackup(copy, *copy.backup, std::move(password)); });
    } catch (...) {
        failure = std::current_exception();
    }
    // The password is wiped whether the opening succeeded or failed.
    password.wipe();
    if (failure) throw LibraryError::wrapping(failure, true);
    // If a refresh during the opening dropped the entry, the new source is closed and not stored.
    if (!discovered_.count(entryID)) {
        opened->close();
        throw LibraryError::sourceNotFound();
    }
    // Warnings are taken from the source the store keeps.
    const auto kept = store_.insert(opened);
    setEntry(entryID, [&](SourceEntry& e) {
        e.isLocked = false;
        e.warnings = kept->warningTexts();
    });
    co_await rebuildConversations({});
}

CourtleafLibrary::StartedTask CourtleafLibrary::startRefresh() {
    // The task is kept in started_ so it outlives the caller's handle. The completion callback
    // posts the erase of its own position to run after the callback returns.
    auto task = std::make_shared<runtime::Task<void>>(refresh());
    started_.push_back(task);
    auto position = std::prev(started_.end());
    task->start(executor_, std::make_shared<TaskCancelFlag>(),
                [this, position] { executor_.post([this, position] { started_.erase(position); }); });
    return task;
}

CourtleafLibrary::StartedTask CourtleafLibrary::addBackupFolder(const fs::path& folder) {
    // Paths are compared in standardized form, so one folder written two ways is added once. A
    // refresh starts even when nothing was added.
    const fs::path standard = SourceDiscovery::standardized(folder);
    auto& extra = locations_.extraBackupFolders;
    const bool listed = std::any_of(extra.begin(), extra.end(), [&](const fs::path& f) {
        return SourceDiscovery::standardized(f).native() == standard.native();
    });
    if (!listed) extra.push_back(standard);
    return startRefresh();
}

CourtleafLibrary::StartedTask CourtleafLibrary::removeBackupFolder(const fs::path& folder) {
    const fs::path standard = SourceDiscovery::standardized(folder);
    // Every listed folder that standardizes to the same path is removed.
    std::erase_if(locations_.extraBackupFolders,
                  [&](const fs::path& f) { return SourceDiscovery::standardized(f).native() == standard.native(); });
    return startRefresh();
}

void CourtleafLibrary::closeAll() {
    // Imported export entries are cleared too, so a later refresh does not list them again.
    store_.closeAll();
    waStore_.closeAll();
    waEntries_.clear();
    discovered_.clear();
    members_.clear();
    sources.set({});
    conversations.set({});
}

std::vector<std::string> CourtleafLibrary::allWarnings() const {
    std::vector<std::string> list;
    for (const auto& entry : sources.get())
        for (const auto& warning : entry.warnings) list.push_back(entry.title + ": " + warning);
    return list;
}

std::size_t CourtleafLibrary::removeStaleTemporaryFiles() {
    // A negative count from removeStaleSessions is reported as 0.
    return static_cast<std::size_t>(std::max(TemporaryStorage::removeStaleSessions(), 0));
}

// The change applies to the first entry with the id, and the list is republished only then. An
// unknown id changes nothing.
void CourtleafLibrary::setEntry(const std::string& id, const std::function<void(SourceEntry&)>& change) {
    auto list = sources.get();
    for (auto& entry : list)
        if (entry.id == id) {
            change(entry);
            sources.set(std::move(list));
            return;
        }
}

// ---------------------------------------------------------------------------
// Imported WhatsApp exports

namespace {

// The importer's failures as the library reports them; everything else unchanged.
[[noreturn]] void rethrowImportFailure(const std::exception_ptr& failure) {
    // Only WhatsAppImportError is caught and mapped. Any other exception escapes the catch and
    // propagates unchanged.
    try {
        std::rethrow_exception(failure);
    } catch (const WhatsAppImportError& e) {
        throw LibraryError::whatsAppImport(e.message(), e.title());
    }
}

}  // namespace

std::string CourtleafLibrary::whatsAppEntryID(const WhatsAppImportPreview& preview) {
    // The id joins the first 12 characters of the file hash and the first 4 of the text hash.
    return "wa-" + preview.sha256.substr(0, 12) + "-" + preview.textSHA256.substr(0, 4);
}

runtime::Task<std::shared_ptr<const WhatsAppExportFile>> CourtleafLibrary::openWhatsAppExport(
    std::vector<fs::path> urls) {
    std::shared_ptr<const WhatsAppExportFile> file;
    std::exception_ptr failure;
    try {
        // runDetached, unlike unlinked, keeps the caller's task bound, so stopCheck sees the
        // caller's cancellation.
        file = co_await runtime::runDetached([&urls] {
            WhatsAppReadControl control;
            control.stopCheck = [] { return CurrentTask::isCancelled(); };
            return WhatsAppExportFile::open(urls, control);
        });
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) rethrowImportFailure(failure);
    co_return file;
}

runtime::Task<SourceEntry> CourtleafLibrary::importWhatsAppExport(std::shared_ptr<const WhatsAppExportFile> file,
                                                                  std::optional<WhatsAppDateOrder> dateOrder,
                                                                  ZoneRef timeZone,
                                                                  std::optional<std::string> ownerName) {
    WhatsAppParseOptions options;
    options.dateOrder = dateOrder;
    options.timeZone = timeZone;
    options.calendar = WhatsAppCalendarChoice::automatic;
    // Loose lines are not read, and the calendar is chosen automatically.
    options.readLooseLines = false;
    const std::string entryID = whatsAppEntryID(file->preview());
    std::shared_ptr<WhatsAppExportSource> parsed;
    std::exception_ptr failure;
    try {
        parsed = co_await runtime::runDetached([&file, &options, &entryID, &ownerName] {
            return file->makeSource(options, entryID, ownerName, WhatsAppLibrary::exportSourceSettings());
        });
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) rethrowImportFailure(failure);
    // Importing under an existing id replaces the old entry in both waEntries_ and the listed
    // sources and moves it to the end, so there is no duplicate.
    waStore_.insert(parsed);
    SourceEntry entry;
    entry.id = entryID;
    entry.kind = SourceEntry::Kind::whatsAppExport(file->url());
    entry.title = file->preview().title;
    // For example "WhatsApp export · 120 messages · .zip".
    entry.subtitle = "WhatsApp export \u00b7 " + std::to_string(parsed->messages().size()) + " messages \u00b7 " +
                     (file->preview().isZip ? ".zip" : ".txt");
    std::erase_if(waEntries_, [&](const SourceEntry& e) { return e.id == entryID; });
    waEntries_.push_back(entry);
    auto listed = sources.get();
    std::erase_if(listed, [&](const SourceEntry& e) { return e.id == entryID; });
    listed.push_back(entry);
    sources.set(std::move(listed));
    // An import counts as access granted and as a finished refresh, even with no discovered
    // sources.
    accessStatus.set(AccessStatus::granted);
    hasRefreshed.set(true);
    co_await rebuildConversations({});
    co_return entry;
}

runtime::Task<void> CourtleafLibrary::removeWhatsAppExport(std::string entryID) {
    waStore_.remove(entryID);
    std::erase_if(waEntries_, [&](const SourceEntry& e) { return e.id == entryID; });
    auto listed = sources.get();
    // The list is republished only if an entry was removed. Conversations are rebuilt either way.
    if (std::erase_if(listed, [&](const SourceEntry& e) { return e.id == entryID; }) > 0) sources.set(std::move(listed));
    co_await rebuildConversations({});
}

// ---------------------------------------------------------------------------
// Members

runtime::Task<void> CourtleafLibrary::validateMembers(std::string conversationID,
                                                      std::optional<std::vector<std::string>> sourceIDs) {
    // An unknown conversation returns quietly here; resolveMembers reports it afterwards.
    auto found = members_.find(conversationID);
    if (found == members_.end()) co_return;
    std::vector<std::string> ids;
    // Collects each admitted entry id once, in member order.
    for (const auto& m : found->second)
        if (admitted(sourceIDs, m.entryID) && std::find(ids.begin(), ids.end(), m.entryID) == ids.end())
            ids.push_back(m.entryID);
    if (ids.empty()) co_return;
    const fs::path home = locations_.homeDirectory;
    std::optional<LibraryError> first;
    const auto remember = [&](LibraryError e) {
        if (!first) first = std::move(e);
    };
    for (const auto& id : ids) {
        auto open = store_.lookup(id);
        // Only open sources that are no longer usable are touched. Members with no open source are
        // skipped, as resolveMembers will skip them too.
        if (!open || isUsable(*open)) continue;
        // Read before removal, because the removed source cannot be asked afterwards. Encrypted
        // backups need a password, so they are marked locked instead of reopened.
        const bool encrypted = open->backup() && open->backup()->isEncrypted();
        store_.remove(id);
        open.reset();
        auto d = discovered_.find(id);
        if (d == discovered_.end()) {
            remember(LibraryError::sourceNotFound());
            continue;
        }
        if (encrypted) {
            setEntry(id, [](SourceEntry& e) { e.isLocked = true; });
            remember(LibraryError::passwordRequired());
            continue;
        }
        // A copy, since discovered_ may change while the reopening runs.
        const DiscoveredSource copy = d->second;
        std::shared_ptr<OpenSource> reopened;
        std::exception_ptr failure;
        try {
            reopened = co_await unlinked([&copy, &home] { return openDiscovered(copy, home); });
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            remember(LibraryError::wrapping(failure, copy.backup.has_value()));
            continue;
        }
        const auto kept = store_.insert(reopened);
        setEntry(id, [&](SourceEntry& e) { e.warnings = kept->warningTexts(); });
    }
    // Every id is tried before the first error is thrown. Example: with a stale encrypted A and a
    // stale plain B, B is reopened and passwordRequired is still thrown.
    if (first) throw *first;
}

// Takes one lease per kept pair, which the caller must give back, and skips members whose source
// is missing or refuses a lease. With nothing left, an explicit source filter gives
// sourceNotFound, otherwise conversationNotFound.
std::vector<LibraryReading::Member> CourtleafLibrary::resolveMembers(
    const std::string& conversationID, const std::optional<std::vector<std::string>>& sourceIDs) {
    auto found = members_.find(conversationID);
    if (found == members_.end()) throw LibraryError::conversationNotFound();
    const auto kept = membersInSourceOrder(found->second, sources.get(), sourceIDs);
    std::vector<LibraryReading::Member> pairs;
    for (const ConversationMember* m : kept) {
        auto source = store_.lookup(m->entryID);
        if (!source || !source->acquireLease()) continue;
        pairs.emplace_back(std::move(source), m->chatID);
    }
    if (pairs.empty()) throw sourceIDs ? LibraryError::sourceNotFound() : LibraryError::conversationNotFound();
    return pairs;
}

// Imported exports are used directly without leases. Backup members need a WhatsApp store and a
// granted lease, or they are skipped.
std::vector<WhatsAppLibrary::Item> CourtleafLibrary::resolveWhatsAppMembers(
    const std::vector<ConversationMember>& members, const std::optional<std::vector<std::string>>& sourceIDs) {
    const auto kept = membersInSourceOrder(members, sources.get(), sourceIDs);
    std::vector<WhatsAppLibrary::Item> items;
    for (const ConversationMember* m : kept) {
        if (auto imported = waStore_.lookup(m->entryID)) {
            items.emplace_back(WhatsAppLibrary::ExportItem{std::move(imported)});
            continue;
        }
        auto source = store_.lookup(m->entryID);
        if (!source || !source->whatsApp() || !source->acquireLease()) continue;
        items.emplace_back(WhatsAppLibrary::BackupItem{std::move(source), m->chatID});
    }
    return items;
}

void CourtleafLibrary::releaseAll(const std::vector<std::shared_ptr<OpenSource>>& list) {
    for (const auto& s : list) s->releaseLease();
}

// ---------------------------------------------------------------------------
// Reading

runtime::Task<MergedMessages> CourtleafLibrary::mergedMessages(std::string conversationID,
                                                               std::optional<DateRange> range,
                                                               std::optional<std::vector<std::string>> sourceIDs) {
    // Validation runs first, so reopened sources are already in the store when the members
    // resolve.
    co_await validateMembers(conversationID, sourceIDs);
    // WhatsApp conversations are told apart by id prefix and read through the WhatsApp library.
    if (auto found = members_.find(conversationID); found != members_.end() && isWhatsAppID(conversationID)) {
        auto items = resolveWhatsAppMembers(found->second, sourceIDs);
        if (items.empty()) throw sourceIDs ? LibraryError::sourceNotFound() : LibraryError::conversationNotFound();
        // The holder is declared before the awaited read, so leases are held until the read ends
        // and are given back on exceptions too.
        HeldLeases leases(sourcesOf(items));
        co_return co_await runtime::runDetached([&items, &range] { return WhatsAppLibrary::read(items, range).merged; });
    }
    auto pairs = resolveMembers(conversationID, sourceIDs);
    HeldLeases leases(sourcesOf(pairs));
    co_return co_await runtime::runDetached(
        [&pairs, &range] { return LibraryReading::readConversation(pairs, range).merged; });
}

runtime::Task<std::vector<Message>> CourtleafLibrary::messages(std::string conversationID,
                                                               std::optional<DateRange> range,
                                                               std::optional<std::vector<std::string>> sourceIDs) {
    MergedMessages merged = co_await mergedMessages(std::move(conversationID), std::move(range), std::move(sourceIDs));
    co_return std::move(merged.messages);
}

runtime::Task<std::vector<ConversationEvent>> CourtleafLibrary::events(
    std::string conversationID, std::optional<DateRange> range, std::optional<std::vector<std::string>> sourceIDs) {
    co_await validateMembers(conversationID, sourceIDs);
    // Unlike mergedMessages, an empty item list is not rejected here; it is passed to the read as
    // it is.
    if (auto found = members_.find(conversationID); found != members_.end() && isWhatsAppID(conversationID)) {
        auto items = resolveWhatsAppMembers(found->second, sourceIDs);
        HeldLeases leases(sourcesOf(items));
        co_return co_await runtime::runDetached([&items, &range] { return WhatsAppLibrary::read(items, range).events; });
    }
    auto pairs = resolveMembers(conversationID, sourceIDs);
    HeldLeases leases(sourcesOf(pairs));
    // Events are read one member at a time, checking cancellation between sources, then merged
    // into one list.
    co_return co_await runtime::runDetached([&pairs, &range] {
        std::vector<std::vector<ConversationEvent>> lists;
        for (const auto& [source, chat] : pairs) {
            if (CurrentTask::isCancelled()) throw Cancelled();
            lists.push_back(source->contents(chat, range).events);
        }
        return LibraryReading::mergeEvents(lists);
    });
}

runtime::Task<std::vector<Call>> CourtleafLibrary::calls(std::string conversationID, std::optional<DateRange> range,
                                                         std::optional<std::vector<std::string>> sourceIDs) {
    // Calls are not taken from the members: every admitted open source that grants a lease is
    // searched for this conversation, and no members are validated first.
    const auto& listed = conversations.get();
    auto found = std::find_if(listed.begin(), listed.end(),
                              [&](const LibraryConversation& c) { return c.id == conversationID; });
    if (found == listed.end()) throw LibraryError::conversationNotFound();
    // A copy, because the published list can change while the read is suspended.
    const Conversation conversation = found->conversation;
    std::vector<std::shared_ptr<OpenSource>> leased;
    for (auto& s : openSourcesInListOrder())
        if (admitted(sourceIDs, s->entryID()) && s->acquireLease()) leased.push_back(std::move(s));
    HeldLeases leases(leased);
    auto read = co_await runtime::runDetached(
        [&leased, &conversation, &range] { return LibraryReading::readCalls(leased, conversation, range); });
    // Only when no source was readable is the first failure thrown. With no sources and no
    // failures the result is an empty list.
    if (read.readableSources == 0 && !read.failures.empty()) throw read.failures.front();
    co_return std::move(read.calls);
}

std::optional<fs::path> CourtleafLibrary::materializeAttachment(const Attachment& attachment) {
    // Order: an existing local file, then an imported export (no availability check), then a
    // leased store source, and only when the attachment is marked available.
    if (attachment.localURL && SafeFile::isRegularFile(*attachment.localURL)) return *attachment.localURL;
    if (!attachment.sourceEntryID) return std::nullopt;
    if (auto imported = waStore_.lookup(*attachment.sourceEntryID)) return imported->fileURL(attachment);
    if (!attachment.isAvailable) return std::nullopt;
    auto source = store_.lookup(*attachment.sourceEntryID);
    if (!source) return std::nullopt;
    SourceLease lease(source);
    if (!lease.granted()) return std::nullopt;
    return source->fileURL(attachment);
}

runtime::Task<std::optional<fs::path>> CourtleafLibrary::attachmentFile(Attachment attachment) {
    // Runs through unlinked, outside the caller's cancellation. The attachment is a coroutine
    // parameter, so the reference lives in the frame.
    co_return co_await unlinked([this, &attachment] { return materializeAttachment(attachment); });
}

bool CourtleafLibrary::copyAttachment(const Attachment& attachment, const fs::path& destination) {
    if (attachment.localURL && SafeFile::isRegularFile(*attachment.localURL)) {
        // A local file is copied in default-size chunks and the copy counts as success.
        SafeFile::copy(*attachment.localURL, destination, SafeFile::defaultChunkSize);
        return true;
    }
    if (!attachment.sourceEntryID) return false;
    if (auto imported = waStore_.lookup(*attachment.sourceEntryID)) return imported->copyAttachment(attachment, destination);
    if (!attachment.isAvailable) return false;
    auto source = store_.lookup(*attachment.sourceEntryID);
    if (!source) return false;
    SourceLease lease(source);
    if (!lease.granted()) return false;
    return source->copyAttachment(attachment, destination);
}

// ---------------------------------------------------------------------------
// Export

std::vector<SourceFingerprint> CourtleafLibrary::sourceFingerprints(
    const std::vector<std::shared_ptr<OpenSource>>& list) {
    // Sources are deduplicated by pointer. Library errors and cancellation pass through, and any
    // other std::exception is wrapped with the source's backup flag. The records are then made
    // unique.
    std::vector<const OpenSource*> seen;
    std::vector<SourceFingerprint> all;
    for (const auto& source : list) {
        if (std::find(seen.begin(), seen.end(), source.get()) != seen.end()) continue;
        seen.push_back(source.get());
        try {
            auto records = source->sourceFingerprints();
            all.insert(all.end(), records.begin(), records.end());
        } catch (const LibraryError&) {
            throw;
        } catch (const Cancelled&) {
            throw;
        } catch (const std::exception& error) {
            throw LibraryError::wrapping(error, source->backup() != nullptr);
        }
    }
    return SourceFingerprint::unique(all);
}

runtime::Task<ExportSummary> CourtleafLibrary::exportConversation(ExportRequest request, ExportProgress progress) {
    // The conversation is looked up before Loading starts, so a missing id throws without touching
    // isLoading.
    const auto& listed = conversations.get();
    auto found = std::find_if(listed.begin(), listed.end(),
                              [&](const LibraryConversation& c) { return c.id == request.conversationID; });
    if (found == listed.end()) throw LibraryError::conversationNotFound();
    const LibraryConversation conversation = *found;
    Loading loading(*this);
    if (progress) progress(0.0, "Reading messages");
    co_await validateMembers(conversation.id, request.sourceIDs);
    // WhatsApp conversations take their own export path after validation.
    if (auto m = members_.find(conversation.id); m != members_.end() && isWhatsAppID(conversation.id)) {
        co_return co_await exportWhatsApp(std::move(request), conversation, m->second, std::move(progress));
    }
    const auto pairs = resolveMembers(conversation.id, request.sourceIDs);
    // The member leases stay held until the export finishes, since attachments are read from these
    // sources while writing.
    HeldLeases memberLeases(sourcesOf(pairs));
    const auto range = request.dateRange;
    const LibraryReading::ConversationRead read =
        co_await runtime::runDetached([&pairs, &range] { return LibraryReading::readConversation(pairs, range); });
    // The listed conversation is exported with the events just read in place of the listed ones.
    Conversation exported = conversation.conversation;
    exported.events = read.events;
    exported.earlierEvents = read.earlierEvents;

    std::vector<Call> calls;
    std::vector<std::string> notes = read.notes;
    // Calls are read under separate leases that are released right after the read, so they are not
    // held while writing.
    if (request.includeCalls) {
        std::vector<std::shared_ptr<OpenSource>> leased;
        for (auto& s : openSourcesInListOrder())
            if (admitted(request.sourceIDs, s->entryID()) && s->acquireLease()) leased.push_back(std::move(s));
        HeldLeases callLeases(leased);
        const Conversation listedConversation = conversation.conversation;
        auto callsRead = co_await runtime::runDetached([&leased, &listedConversation, &range] {
            if (CurrentTask::isCancelled()) throw Cancelled();
            return LibraryReading::readCalls(leased, listedConversation, range);
        });
        callLeases.release();
        calls = std::move(callsRead.calls);
        notes.insert(notes.end(), callsRead.notes.begin(), callsRead.notes.end());
    }

    // The descriptions of the member sources, in the conversation's source order.
    std::vector<SourceInfo> infos;
    // For each of the conversation's source ids, the first resolved pair with that entry supplies
    // the info. Ids with no resolved pair add nothing.
    for (const auto& id : conversation.sourceIDs)
        for (const auto& [source, chat] : pairs)
            if (source->entryID() == id) {
                infos.push_back(source->source()->info());
                break;
            }
    // Each shared source once, for the fingerprint records.
    std::vector<std::shared_ptr<OpenSource>> distinct;
    for (const auto& [source, chat] : pairs)
        if (std::find(distinct.begin(), distinct.end(), source) == distinct.end()) distinct.push_back(source);

    // The caller's cancellation reaches every step of the run: the export
    // thread sees the task's token, and each progress report passes it on to
    // the export's own flag, which the writers' helpers read.
    const auto token = co_await CurrentToken{};
    // The task's token is copied once. Cancellation reaches the export's flag only when a progress
    // report passes through relayed.
    auto cancellation = std::make_shared<ExportCancellation>();
    ExportProgress relayed = [progress, token, cancellation](double f, const std::string& text) {
        if (token && token->isCancelled()) cancellation->cancel();
        if (progress) progress(f, text);
    };
    // The writers are copied into the frame, so the worker uses this copy whatever happens to
    // writers later.
    const ExportWriters documentWriters = writers;
    co_return co_await runtime::runDetached([this, &request, &exported, &read, &calls, &infos, &distinct, &notes,
                                             &cancellation, &relayed, &documentWriters] {
        // The request's message ids are resolved against the merged messages, then cancellation is
        // checked before any writing starts.
        const ExportRequest rekeyed = request.resolvingMessageIDs(read.merged.messages);
        if (cancellation->isCancelled() || CurrentTask::isCancelled()) throw Cancelled();
        // Fingerprints are computed here on the worker. Attachments are materialized through the
        // library's own lookup.
        ExportEnvironment environment(
            request.redactionTerms, cancellation, [this](const Attachment& a) { return materializeAttachment(a); },
            sourceFingerprints(distinct), CourtleafVersion::current());
        environment.sourceNotes = notes;
        return LibraryExport::performExport(rekeyed, exported, read.merged, calls, infos, platform::Date::now(),
                                            environment, relayed, documentWriters);
    });
}

// Members arrive by value, so changes to members_ during the awaits cannot affect them.
runtime::Task<ExportSummary> CourtleafLibrary::exportWhatsApp(ExportRequest request, LibraryConversation conversation,
                                                              std::vector<ConversationMember> members,
                                                              ExportProgress progress) {
    const auto items = resolveWhatsAppMembers(members, request.sourceIDs);
    if (items.empty()) throw request.sourceIDs ? LibraryError::sourceNotFound() : LibraryError::conversationNotFound();
    HeldLeases leases(sourcesOf(items));
    const auto range = request.dateRange;
    WhatsAppLibrary::ExportRead read;
    std::exception_ptr failure;
    try {
        read = co_await runtime::runDetached([&items, &range] { return WhatsAppLibrary::readForExport(items, range); });
    } catch (...) {
        failure = std::current_exception();
    }
    // Import failures from the read are mapped to library errors; other errors pass through.
    if (failure) rethrowImportFailure(failure);
    Conversation exported = conversation.conversation;
    exported.events = read.read.events;
    exported.earlierEvents = read.read.earlierEvents;
    std::vector<SourceInfo> infos;
    std::vector<std::string> described;
    // One info per distinct entry id, in item order. Backup items describe their WhatsApp store
    // rather than the backup.
    for (const auto& item : items) {
        std::string entry;
        const SourceInfo* info = nullptr;
        if (const auto* imported = std::get_if<WhatsAppLibrary::ExportItem>(&item)) {
            entry = imported->source->entryID();
            info = &imported->source->info();
        } else {
            const auto& backup = std::get<WhatsAppLibrary::BackupItem>(item);
            entry = backup.source->entryID();
            info = &backup.source->whatsApp()->info();
        }
        if (std::find(described.begin(), described.end(), entry) != described.end()) continue;
        described.push_back(entry);
        infos.push_back(*info);
    }
    const auto token = co_await CurrentToken{};
    auto cancellation = std::make_shared<ExportCancellation>();
    ExportProgress relayed = [progress, token, cancellation](double f, const std::string& text) {
        if (token && token->isCancelled()) cancellation->cancel();
        if (progress) progress(f, text);
    };
    const ExportWriters documentWriters = writers;
    co_return co_await runtime::runDetached(
        [this, &request, &exported, &read, &infos, &cancellation, &relayed, &documentWriters] {
            const ExportRequest rekeyed = request.resolvingMessageIDs(read.read.merged.messages);
            if (cancellation->isCancelled() || CurrentTask::isCancelled()) throw Cancelled();
            ExportEnvironment environment(
                request.redactionTerms, cancellation, [this](const Attachment& a) { return materializeAttachment(a); },
                read.fingerprints, CourtleafVersion::current());
            environment.sourceNotes = read.read.notes;
            // A WhatsApp export carries no calls, and its fingerprints come from the read itself.
            return LibraryExport::performExport(rekeyed, exported, read.read.merged, {}, infos, platform::Date::now(),
                                                environment, relayed, documentWriters);
        });
}

}  // namespace courtleaf
