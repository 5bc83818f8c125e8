/*
 * Turns a MessagesDatabase into the model's conversations and messages for one source. open picks
 * an attachment locator and an own handle, then hands off to make, which fills the fields. Every
 * public read takes Guard, which serializes access on lock_ and records the holding thread, so a
 * contact lookup or locator that calls back in throws instead of re-entering the lock. Chat
 * records, conversations and read issues are built once under that lock and then cached. contents
 * queries one chat's records, groups reactions by target GUID, and separates group events from
 * messages by date window. It builds each Message while releasing its record, then sorts the
 * messages by date and then row.
 */
#include "exhibit-engine/readers/MessagesDBSource.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "platform/TextUnicode.h"
#include "exhibit-engine/sqlite/SafeFile.h"
#include "platform/Text.h"

namespace courtleaf {

// Holds the source's lock for one read, and refuses a call from a lookup or
// locator that runs under that same lock.
class MessagesDBSource::Guard {
public:
    // The owner check comes before locking: a reentrant call on the same thread would otherwise
    // try to lock a non-recursive mutex it already holds.
    explicit Guard(MessagesDBSource& source) : source_(source) {
        if (source.lockOwner_.load() == std::this_thread::get_id())
            throw std::logic_error("a contact lookup or attachment locator called back into its Messages source");
        lock_ = std::unique_lock<std::mutex>(source.lock_);
        // Stored only once the lock is held, so the id other threads read names the current
        // holder.
        source.lockOwner_.store(std::this_thread::get_id());
    }
    // The destructor body runs before lock_ is destroyed, so the owner id is cleared while the
    // mutex is still held.
    ~Guard() { source_.lockOwner_.store(std::thread::id()); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    MessagesDBSource& source_;
    std::unique_lock<std::mutex> lock_;
};

namespace {

// Installs a stop check on the reader for one read.
class ScopedStopCheck {
public:
    // Installs a check only when one is given, and the destructor clears only one it installed, so
    // a read without a stop check leaves the reader's setting untouched.
    ScopedStopCheck(SQLiteReader& reader, const MessagesDBSource::StopCheck& stop) : reader_(reader) {
        if (stop) reader_.setStopCheck(stop), installed_ = true;
    }
    ~ScopedStopCheck() {
        if (installed_) reader_.setStopCheck({});
    }

private:
    SQLiteReader& reader_;
    bool installed_ = false;
};

// Matching ignores case, so "SMS" and "sms" give the same service; a missing or unrecognised name
// gives unknown.
Service serviceNamed(const std::optional<std::string>& name) {
    if (!name) return Service::unknown;
    const std::string lower = platform::text::lowercasedFast(*name);
    if (lower == "imessage") return Service::iMessage;
    if (lower == "sms") return Service::sms;
    if (lower == "rcs") return Service::rcs;
    return Service::unknown;
}

std::string rowIdentifier(SourceKind kind, std::int64_t rowID) {
    return std::string(toString(kind)) + ":" + std::to_string(rowID);
}

// Maps an empty string to nothing, so an empty GUID counts the same as no GUID.
std::optional<std::string> nonEmpty(const std::optional<std::string>& text) {
    if (text && !text->empty()) return text;
    return std::nullopt;
}

}  // namespace

// --- Opening -------------------------------------------------------------------

std::shared_ptr<MessagesDBSource> MessagesDBSource::open(const std::filesystem::path& url, SourceInfo info,
                                                         ContactLookup contactLookup,
                                                         AttachmentResolver attachmentResolver,
                                                         std::optional<std::string> meHandle,
                                                         AttachmentLocator attachmentLocator, bool inPlace) {
    // A caller-supplied locator wins. Otherwise the caller's resolver, or the default one rooted
    // at the current home, is wrapped so that a found path becomes a file location and anything
    // else becomes missing.
    AttachmentLocator locator = std::move(attachmentLocator);
    if (!locator) {
        AttachmentResolver resolver =
            attachmentResolver ? std::move(attachmentResolver) : defaultAttachmentLocator(currentHome());
        locator = [resolver](const std::string& storedPath) { return location(storedPath, resolver); };
    }
    std::shared_ptr<MessagesDatabase> database =
        inPlace ? MessagesDatabase::inPlace(url) : MessagesDatabase::copying(url);
    // Own handle precedence: the explicit meHandle, then info.ownerHandle, then the handle the
    // database's own messages name most often.
    if (!meHandle) meHandle = info.ownerHandle ? info.ownerHandle : database->ownHandle();
    return make(std::move(database), std::move(info), std::move(meHandle), std::move(contactLookup),
                std::move(locator));
}

std::shared_ptr<MessagesDBSource> MessagesDBSource::make(std::shared_ptr<MessagesDatabase> database, SourceInfo info,
                                                         std::optional<std::string> meHandle,
                                                         ContactLookup contactLookup, AttachmentLocator locator) {
    // Built with new because the constructor is private and out of make_shared's reach.
    std::shared_ptr<MessagesDBSource> source(new MessagesDBSource());
    source->database_ = std::move(database);
    source->meHandle_ = std::move(meHandle);
    // The owner handle falls back to the chosen me handle, so info() reports one whenever either
    // is known.
    if (!info.ownerHandle) info.ownerHandle = source->meHandle_;
    source->info_ = std::move(info);
    source->contactLookup_ = std::move(contactLookup);
    // Without a locator, every attachment reports missing.
    source->attachmentLocator_ =
        locator ? std::move(locator) : [](const std::string&) { return AttachmentLocation::missing(); };
    return source;
}

std::filesystem::path MessagesDBSource::currentHome() {
    // An empty HOME counts as unset. The password-database buffer uses the system's suggested
    // size, or 16384 bytes when sysconf gives none. Any lookup failure falls back to "/".
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/";
}

MessagesDBSource::AttachmentResolver MessagesDBSource::defaultAttachmentLocator(const std::filesystem::path& home) {
    const std::vector<std::filesystem::path> roots = {home / "Library/Messages/" / "Attachments",
                                                      home / "Library/Messages/" / "StickerCache"};
    // home and roots are captured by value, so the resolver outlives the arguments it was built
    // from.
    return [home, roots](const std::string& storedPath) -> std::optional<std::filesystem::path> {
        // A path with an embedded NUL is refused before any file-system call, which would see only
        // the text before the NUL.
        if (storedPath.find('\0') != std::string::npos) return std::nullopt;
        std::filesystem::path url;
        // Only a leading "~" is expanded: "~" gives home, "~/x" gives <home>/x, and anything else
        // is used as stored.
        if (storedPath == "~") url = home;
        else if (storedPath.starts_with("~/")) url = home / storedPath.substr(2);
        else url = storedPath;
        const bool inside = std::any_of(roots.begin(), roots.end(), [&](const std::filesystem::path& root) {
            return SafeFile::isRegularFile(url, root);
        });
        if (!inside) return std::nullopt;
        struct stat st {};
        // lstat does not follow a final symlink. A file with more than one hard link is refused,
        // since it could also be reached under another name.
        if (::lstat(url.c_str(), &st) != 0 || st.st_nlink > 1) return std::nullopt;
        return url;
    };
}

MessagesDBSource::AttachmentLocation MessagesDBSource::location(const std::string& storedPath,
                                                                const AttachmentResolver& resolver) {
    // A null resolver, or one that finds nothing, gives missing.
    if (auto url = resolver ? resolver(storedPath) : std::nullopt) return AttachmentLocation::file(*url);
    return AttachmentLocation::missing();
}

// --- Reading ---------------------------------------------------------------------

std::optional<std::string> MessagesDBSource::lookup(const std::string& handle) const {
    // With no contact lookup there are no names, and every participant keeps its raw handle.
    return contactLookup_ ? contactLookup_(handle) : std::nullopt;
}

std::vector<std::string> MessagesDBSource::readIssues() {
    Guard guard(*this);
    // Computed once per source; later calls return the cached list even if the database has
    // changed since.
    if (cachedReadIssues_) return *cachedReadIssues_;
    std::vector<std::string> issues;
    if (auto note = database_->viewIssue()) issues.push_back(*note);
    const auto rows = database_->messageCount();
    // Only a database with at least one message row is checked for linkage; a failed count skips
    // the check.
    if (rows && *rows >= 1) {
        std::map<std::int64_t, MessagesDatabase::ChatStatistics> statistics;
        // An error or cancellation leaves the statistics empty, which counts below as zero linked
        // messages.
        try {
            statistics = database_->chatStatistics();
        } catch (const SQLiteReaderError&) {
        } catch (const Cancelled&) {
        }
        std::int64_t linked = 0;
        for (const auto& [chat, s] : statistics) {
            // Negative counts are skipped and the sum saturates at INT64_MAX, so the total is zero
            // only when no chat has a positive count.
            if (s.count < 0) continue;
            linked = s.count > INT64_MAX - linked ? INT64_MAX : linked + s.count;
        }
        if (linked == 0)
            issues.push_back("no readable messages: the database has " + std::to_string(*rows) +
                             " message row(s), but none of them could be linked to a conversation (the database may "
                             "be damaged)");
    }
    cachedReadIssues_ = issues;
    return issues;
}

const MessagesDBSource::ChatCache& MessagesDBSource::chatRecords() {
    // Takes no lock itself; callers already hold Guard. Because emplace keeps an existing key, the
    // first record with a given GUID wins in byGUID.
    if (chatCache_) return *chatCache_;
    ChatCache cache;
    cache.list = database_->chats();
    for (const auto& chat : cache.list) cache.byGUID.emplace(chat.guid, chat);
    chatCache_ = std::move(cache);
    return *chatCache_;
}

Conversation MessagesDBSource::conversation(const MessagesDatabase::ChatRecord& chat,
                                            const std::map<std::int64_t, MessagesDatabase::ChatStatistics>& statistics) {
    Conversation c;
    c.id = chat.guid;
    std::vector<std::string> names;
    // Each member adds its contact name, or its handle when it has none, to the fallback title.
    for (const std::string& h : chat.handles) {
        auto name = lookup(h);
        names.push_back(name ? *name : h);
        c.participants.push_back({h, std::move(name), false});
    }
    // The owner participant comes after the members and before former members: the chat's own
    // handle, else the source's me handle, else an empty string.
    c.participants.push_back({chat.ownHandle ? *chat.ownHandle : meHandle_.value_or(""), std::nullopt, true});
    for (const std::string& h : chat.formerMembers) c.participants.push_back({h, lookup(h), false});
    // Title precedence: a non-empty display name, then the members' names joined with ", ", then
    // the chat identifier, then the GUID.
    if (chat.displayName && !chat.displayName->empty()) c.title = *chat.displayName;
    else if (!names.empty()) c.title = platform::text::joined(names, ", ");
    else if (chat.chatIdentifier) c.title = *chat.chatIdentifier;
    else c.title = chat.guid;
    c.isGroup = chat.isGroup();
    // A chat with no statistics row keeps the Conversation defaults for its count and dates.
    if (auto it = statistics.find(chat.rowID); it != statistics.end()) {
        c.messageCount = it->second.count;
        c.firstDate = it->second.first;
        c.lastDate = it->second.last;
    }
    c.source = info_.kind;
    c.chatIdentifier = chat.chatIdentifier;
    c.groupID = chat.groupID;
    return c;
}

std::vector<Conversation> MessagesDBSource::conversations() {
    Guard guard(*this);
    if (conversationCache_) return *conversationCache_;
    // Statistics are queried on the first call only; the finished list is then cached for the
    // source's lifetime.
    const auto statistics = database_->chatStatistics();
    const ChatCache& chats = chatRecords();
    std::vector<Conversation> out;
    out.reserve(chats.list.size());
    for (const auto& chat : chats.list) out.push_back(conversation(chat, statistics));
    conversationCache_ = out;
    return out;
}

MessagesDBSource::ChatContents MessagesDBSource::contents(const std::string& chatID,
                                                          std::optional<platform::Date> from,
                                                          std::optional<platform::Date> to, const StopCheck& stop) {
    Guard guard(*this);
    // Declared after the guard, so the stop check is removed before the lock is released.
    ScopedStopCheck scoped(*database_->reader(), stop);
    const auto cancelled = [&] { return stop && stop(); };
    ChatContents result;
    const ChatCache& chats = chatRecords();
    const auto found = chats.byGUID.find(chatID);
    // An unknown chat id gives empty contents, not an error.
    if (found == chats.byGUID.end()) return result;
    const MessagesDatabase::ChatRecord chat = found->second;
    std::vector<MessagesDatabase::MessageRecord> records = database_->messages(chat.rowID);
    if (cancelled()) throw Cancelled();

    const SourceKind kind = info_.kind;
    // Names of reaction actors, remembered for this read ("no name" too).
    std::map<std::string, std::optional<std::string>> names;
    const auto rememberedName = [&](const std::string& handle) {
        auto it = names.find(handle);
        if (it == names.end()) it = names.emplace(handle, lookup(handle)).first;
        return it->second;
    };
    std::map<std::string, std::vector<ReactionEvent>> reactionIndex;
    for (const auto& r : records) {
        if (!r.isReaction() || !r.associatedMessageGUID) continue;
        // Types from 3000 up are folded onto the 2000 range and marked by the last ReactionEvent
        // argument. For example, type 3001 gives kind 2001 with that flag true, while type 2001
        // gives kind 2001 with it false.
        const int type = static_cast<int>(r.associatedMessageType);
        const int reactionKind = type < 3000 ? type : type - 1000;
        std::string actorHandle;
        std::optional<std::string> actorName;
        // Reactions from me carry no actor handle or name. A received reaction with no sender
        // handle is given the name "Unknown".
        if (!r.isFromMe) {
            actorHandle = r.handle.value_or("");
            actorName = actorHandle.empty() ? std::optional<std::string>("Unknown") : rememberedName(actorHandle);
        }
        // Reactions are grouped under the GUID of the message they target, with any "bp:" or
        // "p:N/" prefix stripped, so they attach when that message is built below. Only kind 2006
        // keeps the emoji text.
        reactionIndex[*r.reactionTargetGUID()].push_back(ReactionEvent(
            nonEmpty(r.guid), r.date, actorHandle, actorName, r.isFromMe, reactionKind, r.reactionPart(),
            reactionKind == 2006 ? r.associatedMessageEmoji : std::nullopt, type >= 3000));
    }
    // In a one-member chat, a received message with no sender handle is credited to that member.
    const std::optional<std::string> singleMember =
        chat.handles.size() == 1 ? std::optional<std::string>(chat.handles[0]) : std::nullopt;
    // The sender for my messages: the message's own handle, else the chat's, else the source's me
    // handle.
    const auto owner = [&](const MessagesDatabase::MessageRecord& r) {
        return Participant{r.ownHandle ? *r.ownHandle : chat.ownHandle ? *chat.ownHandle : meHandle_.value_or(""),
                           std::nullopt, true};
    };
    const auto participant = [&](const std::string& handle) { return Participant{handle, lookup(handle), false}; };

    // Item type 1 with action 0 or 1 means a member was added or removed, and type 2 is a rename.
    // Type 3 with action 1 or 2 is a photo change. With action 0 it is a removal when another
    // handle is named, or a departure when none is. Anything else yields no event.
    const auto groupEvent = [&](const MessagesDatabase::MessageRecord& r) -> std::optional<ConversationEvent> {
        using K = ConversationEvent::Kind;
        std::optional<K> eventKind;
        const std::int64_t action = r.groupActionType;
        switch (r.itemType) {
            case 1: eventKind = action == 0 ? std::optional(K::memberAdded)
                                : action == 1 ? std::optional(K::memberRemoved) : std::nullopt;
                break;
            case 2: eventKind = K::renamed; break;
            case 3:
                if (action == 1 || action == 2) eventKind = K::photoChanged;
                else if (action == 0) eventKind = r.otherHandle ? K::memberRemoved : K::memberLeft;
                break;
            default: break;
        }
        if (!eventKind) return std::nullopt;
        ConversationEvent e;
        e.id = rowIdentifier(kind, r.rowID);
        e.guid = nonEmpty(r.guid);
        // Callers pass only dated records, so the date is present here.
        e.date = *r.date;
        e.kind = *eventKind;
        if (r.isFromMe) e.actor = owner(r);
        else if (r.handle) e.actor = participant(*r.handle);
        if (r.otherHandle) e.target = participant(*r.otherHandle);
        // A rename with no title records an empty new title.
        if (*eventKind == K::renamed) e.newTitle = r.groupTitle.value_or("");
        e.source = kind;
        return e;
    };

    std::vector<Message>& built = result.messages;
    std::vector<std::int64_t> builtRows;
    for (std::size_t position = 0; position < records.size(); ++position) {
        auto& r = records[position];
        // Reactions are already in reactionIndex and never become messages of their own.
        if (r.isReaction()) continue;
        // Cancellation is polled at positions 999, 1999 and so on, unless the record at that
        // position is a reaction.
        if (position % 1000 == 999 && cancelled()) throw Cancelled();
        // Undated records are dropped; only undated plain messages (item type 0) are counted.
        if (!r.date) {
            if (r.itemType == 0) ++result.undated;
            continue;
        }
        // Group events before the window go to earlierEvents; earlier messages are dropped.
        if (from && *r.date < *from) {
            if (r.itemType != 0)
                if (auto e = groupEvent(r)) result.earlierEvents.push_back(std::move(*e));
            continue;
        }
        if (to && *r.date > *to) continue;
        if (r.itemType != 0) {
            if (auto e = groupEvent(r)) result.events.push_back(std::move(*e));
            continue;
        }
        // isUnsent reads the record's text, so both flags are taken before the text is moved into
        // the message.
        const bool unsent = r.isUnsent();
        const bool edited = r.isEdited();  // before the record's text is moved out
        Participant sender;
        if (r.isFromMe) {
            sender = owner(r);
        } else {
            // Sender fallback for received messages: the row's handle, else the single member of a
            // one-to-one chat, else the literal "Unknown".
            const std::string handle = r.handle ? *r.handle : singleMember ? *singleMember : "Unknown";
            sender = participant(handle);
        }
        std::vector<Attachment> attachments;
        for (const auto& a : r.attachments) {
            Attachment att;
            // An attachment without a GUID gets "attachment:<rowID>". Its filename is the transfer
            // name, else the last part of the stored path, else "attachment-<rowID>".
            att.id = a.guid ? *a.guid : "attachment:" + std::to_string(a.rowID);
            if (a.transferName && !a.transferName->empty()) att.filename = *a.transferName;
            else if (a.storedPath) att.filename = std::filesystem::path(*a.storedPath).filename().string();
            else att.filename = "attachment-" + std::to_string(a.rowID);
            att.mimeType = a.mimeType;
            att.byteCount = a.totalBytes;
            // The locator runs under the source lock, and an attachment with no stored path is
            // missing without asking it. Both file and available count as available, but only file
            // sets a local URL.
            const AttachmentLocation where =
                a.storedPath ? attachmentLocator_(*a.storedPath) : AttachmentLocation::missing();
            if (where.kind == AttachmentLocation::Kind::file) att.localURL = where.url;
            att.isAvailable = where.kind != AttachmentLocation::Kind::missing;
            att.storedPath = a.storedPath;
            attachments.push_back(std::move(att));
        }
        std::vector<ReactionEvent> reactionEvents;
        // Reactions are matched on the message's own GUID, so a message without one gets none.
        if (r.guid)
            if (auto it = reactionIndex.find(*r.guid); it != reactionIndex.end()) reactionEvents = it->second;
        const std::string id = rowIdentifier(kind, r.rowID);
        // For an unsent message, the text and edit date are dropped and the undecodable flag is
        // cleared. The retraction date, or failing that the edit date, is kept. The service falls
        // back to the chat's service name.
        Message m(id, nonEmpty(r.guid), *r.date, r.dateRead, r.dateDelivered, unsent ? std::nullopt : r.dateEdited,
                  std::move(sender), r.isFromMe, serviceNamed(r.service ? r.service : chat.serviceName),
                  unsent ? std::string() : std::move(r.text), std::move(attachments), edited, unsent,
                  reactionEvents.empty() ? std::vector<std::string>{} : ReactionEvent::reactionTexts(reactionEvents),
                  nonEmpty(r.threadOriginatorGUID), kind, std::nullopt,
                  unsent ? (r.dateRetracted ? r.dateRetracted : r.dateEdited) : std::nullopt,
                  std::move(r.previousVersions),
                  unsent ? false : r.bodyUndecodable, std::nullopt, std::nullopt);
        m.reactionEvents = std::move(reactionEvents);
        if (r.oversizedData) ++result.oversized;
        built.push_back(std::move(m));
        builtRows.push_back(r.rowID);
        // The record is spent: give its memory back now, not after the walk.
        r = MessagesDatabase::MessageRecord{};
    }
    // Every record is spent or skipped by now; shrink_to_fit returns the vector's own storage
    // before the sort.
    records.clear();
    records.shrink_to_fit();
    // Sort positions rather than the (large) messages, then put the messages
    // in that order in place, following the permutation's cycles.
    std::vector<std::size_t> order(built.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Orders by date with ties broken by row id; builtRows runs parallel to built, index for
    // index.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (built[a].date != built[b].date) return built[a].date < built[b].date;
        return builtRows[a] < builtRows[b];
    });
    // order[i] is the index of the message that belongs at i. Each cycle is walked once with one
    // message held aside. For example, with order [2,0,1], start 0 holds m0, moves m2 to 0 and m1
    // to 2, then puts m0 at 1, giving [m2,m0,m1].
    std::vector<bool> placed(order.size(), false);
    for (std::size_t start = 0; start < order.size(); ++start) {
        // Skips fixed points and positions an earlier cycle has already filled.
        if (placed[start] || order[start] == start) continue;
        Message held = std::move(built[start]);
        std::size_t at = start;
        while (order[at] != start) {
            built[at] = std::move(built[order[at]]);
            placed[at] = true;
            at = order[at];
        }
        built[at] = std::move(held);
        placed[at] = true;
    }
    return result;
}

std::vector<Message> MessagesDBSource::messages(const std::string& chat, std::optional<platform::Date> from,
                                                std::optional<platform::Date> to) {
    // Discards the events and counts that contents gathers, and passes no stop check.
    return contents(chat, from, to).messages;
}

std::pair<std::vector<Message>, std::int64_t> MessagesDBSource::messagesAndUndatedCount(
    const std::string& chat, std::optional<platform::Date> from, std::optional<platform::Date> to) {
    ChatContents c = contents(chat, from, to);
    return {std::move(c.messages), c.undated};
}

bool MessagesDBSource::sourceUnchanged() {
    Guard guard(*this);
    // A closed reader reports the source as changed without asking the reader.
    if (database_->reader()->isClosed()) return false;
    return database_->reader()->sourceUnchanged();
}

void MessagesDBSource::close() {
    Guard guard(*this);
    // Runs under the lock, so it waits for any read already in progress.
    database_->reader()->close();
}

}  // namespace courtleaf
