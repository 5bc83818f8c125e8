/*
 * Reads chats from a WhatsApp chat database opened in place through SQLiteReader. The constructor
 * rejects files without the message and session tables and settles the owner's handle. loadNames()
 * and loadSessions() each build a cache, guarded by lock_, that conversations() and contents()
 * share: conversations() turns sessions into summaries, and contents() turns one session's rows
 * into messages and system events. It resolves senders through the cached names and links replies
 * through stanza IDs. Every query builds its column list with selectList(), so a column missing
 * from the schema reads as NULL instead of failing the query, and handle() turns raw JIDs into the
 * handles shown to users.
 */
#include "exhibit-engine/whatsapp/WhatsAppChatStore.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <exception>
#include <set>
#include <unordered_map>

#include "exhibit-engine/sqlite/AppleTimestamp.h"
#include "exhibit-engine/sqlite/Cancelled.h"
#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "exhibit-engine/sqlite/SQLiteReaderError.h"
#include "exhibit-engine/sqlite/SafeFile.h"
#include "exhibit-engine/whatsapp/WhatsAppChatMediaTypes.h"
#include "exhibit-engine/whatsapp/WhatsAppImportError.h"
#include "platform/Text.h"
#include "platform/TextUnicode.h"

namespace courtleaf {

namespace {

constexpr std::string_view notWhatsApp = "this is not a WhatsApp chat database";
constexpr std::string_view chatNotFound = "chat not found";

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Every scalar has a Unicode numeric type (digits, fractions, numerals...);
// the empty text is not numeric.
bool allNumeric(std::string_view text) {
    // The loop has no step of its own; i moves forward only through scalarAt.
    if (text.empty()) return false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t c = platform::text::scalarAt(text, i);
        // "123" and "½" count as numeric, and "12a" fails at the "a".
        if (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) == U_NT_NONE) return false;
    }
    return true;
}

std::optional<platform::Date> dateOf(const SQLiteRow& row, std::string_view column) {
    return AppleTimestamp::dateAllowingZero(row.real(column));
}

// A NULL column becomes "", so later code tests only for emptiness.
std::string text(const std::optional<std::string>& value) { return value ? *value : std::string(); }

std::optional<std::int64_t> parseChatID(std::string_view id) {
    std::string_view digits = id;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Accepts an optional sign and ASCII digits only: "42" gives 42, while "+", " 42" and "4 2"
    // give none.
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // Parsed with its sign so that the smallest 64-bit value still fits.
    std::string signedText = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    // Overflow fails here: "9223372036854775808" gives none, while "-9223372036854775808" fits.
    if (error != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
    return value;
}

// A media path that may name a file: not empty, no NUL, no ".." piece.
bool usableMediaPath(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    // The bound is <=, so the piece after the last slash is checked too: "a/.." is rejected,
    // "a/..b" is accepted.
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (path.substr(start, slash - start) == "..") return false;
        start = slash + 1;
    }
    return true;
}

// The last path component, a trailing "/" ignored.
std::string lastComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // A path of slashes only, such as "///", shrinks to "/" and is returned as is; "a/b/" gives
    // "b" and "file" gives "file".
    if (path == "/") return "/";
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

WhatsAppChatStore::WhatsAppChatStore(const std::filesystem::path& url, SourceInfo info, MediaCheck mediaAvailable)
    : url_(url), info_(std::move(info)), mediaAvailable_(std::move(mediaAvailable)) {
    // Errors from opening the file reach callers only as WhatsAppImportError::notReadable.
    try {
        reader_ = SQLiteReader::inPlace(url);
    } catch (const SQLiteReaderError& error) {
        throw WhatsAppImportError::notReadable(error.message());
    } catch (const SafeFileError& error) {
        throw WhatsAppImportError::notReadable(error.message());
    }
    bool missing = true;
    try {
        // Any failure while checking the schema is treated like a missing table.
        missing = !reader_->missingTables({"ZWAMESSAGE", "ZWACHATSESSION"}).empty();
    } catch (const std::exception&) {
        missing = true;
    }
    if (missing) {
        // The reader is closed before the error is thrown.
        reader_->close();
        throw WhatsAppImportError::notReadable(std::string(notWhatsApp));
    }
    auto guess = guessOwnerHandle(*reader_);
    // The guess is always computed, but an owner handle supplied by the caller takes precedence
    // over it.
    if (!info_.ownerHandle) info_.ownerHandle = guess;
    ownerHandle_ = info_.ownerHandle;
}

WhatsAppChatStore::~WhatsAppChatStore() = default;

void WhatsAppChatStore::close() { reader_->close(); }

std::string WhatsAppChatStore::selectList(std::string_view qualifier, std::string_view table,
                                          const std::vector<std::string_view>& columns) {
    // If the columns cannot be read, for any reason other than cancellation, the set stays empty
    // and every column becomes "NULL AS name". With only z_pk present, for example, the output is
    // "m.Z_PK AS Z_PK, NULL AS ZTEXT". The alias keeps row look-ups by name working either way.
    std::set<std::string> present;
    try {
        present = reader_->columns(table);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception&) {
    }
    std::string out;
    for (std::string_view column : columns) {
        if (!out.empty()) out += ", ";
        // The set is searched with the lowercased name, so only lowercased entries in it can
        // match.
        if (present.count(platform::text::lowercased(column))) {
            out.append(qualifier).append(".").append(column).append(" AS ").append(column);
        } else {
            out.append("NULL AS ").append(column);
        }
    }
    return out;
}

std::optional<std::string> WhatsAppChatStore::handle(std::string_view jid) {
    // Examples: "555:12@" plus personalServer gives "+555", "abc@lid" gives "WhatsApp ID abc", a
    // group or broadcast address gives none, and "@@" is returned unchanged.
    const std::string trimmed = platform::text::trimHorizontalSpace(jid);
    if (trimmed.empty()) return std::nullopt;
    // At most two pieces, empty pieces dropped: leading "@" characters are
    // passed over; the first "@" after some text ends the user part.
    std::string_view rest = trimmed;
    while (!rest.empty() && rest.front() == '@') rest.remove_prefix(1);
    std::string user, server;
    if (rest.empty()) {
        user = trimmed;  // only "@" characters: no piece at all
    } else {
        const auto at = rest.find('@');
        user = std::string(rest.substr(0, at));
        if (at != std::string_view::npos && at + 1 < rest.size())
            server = platform::text::lowercased(rest.substr(at + 1));
    }
    // The server was lowercased, so "x@Broadcast" is rejected as well.
    if (server == groupServer || server == "broadcast") return std::nullopt;
    {
        std::string_view u = user;
        while (!u.empty() && u.front() == ':') u.remove_prefix(1);
        // Leading colons are skipped and the user part is cut at the next colon. If only colons
        // remain, the user part is kept as it was.
        if (!u.empty()) user = std::string(u.substr(0, u.find(':')));
    }
    if (user.empty()) return std::nullopt;
    // allNumeric accepts any Unicode numeric scalar, not just ASCII digits.
    if ((server == personalServer || server == olderPersonalServer) && allNumeric(user)) return "+" + user;
    if (server == "lid" || server == "hosted.lid") return "WhatsApp ID " + user;
    return user;
}

std::optional<std::string> WhatsAppChatStore::knownName(const std::string& jid,
                                                        const std::map<std::string, std::string>& contact,
                                                        const std::map<std::string, std::string>& push) {
    // The JID must match a key exactly, and the contact name wins over the push name.
    if (auto it = contact.find(jid); it != contact.end()) return it->second;
    if (auto it = push.find(jid); it != push.end()) return it->second;
    return std::nullopt;
}

std::optional<std::string> WhatsAppChatStore::guessOwnerHandle(SQLiteReader& reader) {
    try {
        if (!reader.columns("ZWAMESSAGE").count("ztojid")) return std::nullopt;
        // Picks the address that messages not from the owner were sent to most often, limited to
        // addresses on personalServer.
        const std::string sql = "SELECT ZTOJID AS j, COUNT(*) AS c FROM ZWAMESSAGE WHERE ZISFROMME = 0 AND ZTOJID LIKE '%@" +
                                std::string(personalServer) + "' GROUP BY ZTOJID ORDER BY c DESC LIMIT 1";
        auto values = reader.rows(sql, {}, [](const SQLiteRow& row) { return row.string("j"); });
        if (values.empty()) return std::nullopt;
        return handle(values.front());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

WhatsAppChatStore::Names WhatsAppChatStore::loadNames() {
    // The lock is held for the whole load, so a concurrent caller waits and then receives the
    // cached copy.
    std::lock_guard guard(lock_);
    if (names_) return *names_;
    Names names;
    if (reader_->tableExists("ZWAGROUPMEMBER")) {
        try {
            const std::string sql = "SELECT " +
                                    selectList("g", "ZWAGROUPMEMBER", {"Z_PK", "ZMEMBERJID", "ZCONTACTNAME", "ZFIRSTNAME"}) +
                                    " FROM ZWAGROUPMEMBER g";
            reader_->query(sql, {}, [&](const SQLiteRow& row) {
                const auto pk = row.int64("Z_PK");
                const auto jid = row.string("ZMEMBERJID");
                // members maps a member row key to a JID; contents() uses it to resolve
                // ZGROUPMEMBER.
                if (!pk || !jid) return;
                names.members[*pk] = *jid;
                auto name = row.string("ZCONTACTNAME");
                // The first name is used only when ZCONTACTNAME is NULL. An empty contact name
                // does not fall back to it; the check below drops it.
                if (!name) name = row.string("ZFIRSTNAME");
                if (!name || platform::text::trimHorizontalSpace(*name).empty()) return;
                // emplace keeps the first name seen for a JID, while push names below keep the
                // last one.
                names.contact.emplace(*jid, *name);
            });
        } catch (const Cancelled&) {
            throw;
        } catch (const std::exception&) {
        }
    }
    if (reader_->tableExists("ZWAPROFILEPUSHNAME")) {
        try {
            const std::string sql = "SELECT " + selectList("p", "ZWAPROFILEPUSHNAME", {"ZJID", "ZPUSHNAME"}) +
                                    " FROM ZWAPROFILEPUSHNAME p";
            reader_->query(sql, {}, [&](const SQLiteRow& row) {
                const auto jid = row.string("ZJID");
                const auto name = row.string("ZPUSHNAME");
                if (!jid || !name || name->empty()) return;
                names.push[*jid] = *name;
            });
        } catch (const Cancelled&) {
            throw;
        } catch (const std::exception&) {
        }
    }
    names_ = names;
    return names;
}

std::vector<WhatsAppChatStore::Session> WhatsAppChatStore::loadSessions() {
    {
        std::lock_guard guard(lock_);
        // The lock is released while querying, so two callers may both build the list; each stores
        // and returns its own copy.
        if (sessionCache_) return *sessionCache_;
    }
    struct Statistics {
        std::int64_t count = 0;
        std::optional<double> first, last;
    };
    std::unordered_map<std::int64_t, Statistics> statistics;
    const std::string condition =
        reader_->columns("ZWAMESSAGE").count("zmessagetype") ? "WHERE IFNULL(ZMESSAGETYPE, 0) NOT IN (6, 10)" : "";
    reader_->query("SELECT ZCHATSESSION AS c, COUNT(*) AS n, MIN(ZMESSAGEDATE) AS a, MAX(ZMESSAGEDATE) AS b FROM ZWAMESSAGE " +
                       condition + " GROUP BY ZCHATSESSION",
                   {}, [&](const SQLiteRow& row) {
                       const auto session = row.int64("c");
                       if (!session) return;
                       statistics[*session] = {row.int64("n").value_or(0), row.real("a"), row.real("b")};
                   });

    std::vector<Session> sessions;
    const std::string sql =
        "SELECT " +
        selectList("s", "ZWACHATSESSION", {"Z_PK", "ZCONTACTJID", "ZPARTNERNAME", "ZSESSIONTYPE", "ZGROUPINFO", "ZREMOVED"}) +
        " FROM ZWACHATSESSION s ORDER BY s.Z_PK";
    const std::string groupSuffix = "@" + std::string(groupServer);
    reader_->query(sql, {}, [&](const SQLiteRow& row) {
        const auto pk = row.int64("Z_PK");
        if (!pk) return;
        Session session;
        session.pk = *pk;
        session.jid = text(row.string("ZCONTACTJID"));
        session.type = row.int64("ZSESSIONTYPE").value_or(0);
        // A session counts as a group if any one of three signs holds: session type 1, a JID
        // ending in the group suffix, or a non-NULL ZGROUPINFO.
        session.isGroup = session.type == 1 || endsWith(session.jid, groupSuffix) || !row.isNull("ZGROUPINFO");
        if (auto it = statistics.find(*pk); it != statistics.end()) {
            session.count = it->second.count;
            session.first = AppleTimestamp::dateAllowingZero(it->second.first);
            session.last = AppleTimestamp::dateAllowingZero(it->second.last);
        }
        session.name = row.string("ZPARTNERNAME");
        session.removed = row.int64("ZREMOVED").value_or(0) != 0;
        sessions.push_back(std::move(session));
    });
    std::lock_guard guard(lock_);
    sessionCache_ = sessions;
    return sessions;
}

std::vector<Conversation> WhatsAppChatStore::conversations() {
    const Names names = loadNames();
    const std::vector<Session> sessions = loadSessions();
    std::vector<Conversation> out;
    for (const Session& session : sessions) {
        // Sessions are skipped if they have no counted messages, are the status broadcast, or have
        // session type 3.
        if (session.count < 1 || session.jid == "status@broadcast" || session.type == 3) continue;
        Conversation conversation;
        if (session.isGroup) {
            conversation.title = session.name && !session.name->empty() ? *session.name : "WhatsApp group";
            std::vector<std::string> memberJIDs;
            bool table = false;
            try {
                reader_->query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE",
                               {SQLiteValue::text("ZWAGROUPMEMBER")},
                               [&](const SQLiteRow&) { table = true; });
            } catch (const Cancelled&) {
                throw;
            } catch (const std::exception&) {
                table = false;
            }
            if (table) {
                try {
                    // Only ZMEMBERJID is read from each member row; members are listed in Z_PK
                    // order.
                    memberJIDs = reader_->rows(
                        "SELECT " +
                            selectList("g", "ZWAGROUPMEMBER", {"ZMEMBERJID", "ZCONTACTNAME", "ZFIRSTNAME", "ZCHATSESSION"}) +
                            " FROM ZWAGROUPMEMBER g WHERE g.ZCHATSESSION = ? ORDER BY g.Z_PK",
                        {SQLiteValue::integer(session.pk)}, [](const SQLiteRow& row) { return row.string("ZMEMBERJID"); });
                } catch (const Cancelled&) {
                    throw;
                } catch (const std::exception&) {
                    memberJIDs.clear();
                }
            }
            for (const std::string& jid : memberJIDs) {
                if (jid.empty()) continue;
                auto memberHandle = handle(jid);
                // Members whose JID is a group or broadcast address have no handle and are left
                // out.
                if (!memberHandle) continue;
                conversation.participants.push_back({*memberHandle, knownName(jid, names.contact, names.push), false});
            }
        } else {
            const std::string chatHandle = handle(session.jid).value_or(session.jid);
            std::optional<std::string> name;
            if (session.name && !session.name->empty()) {
                name = session.name;
            } else {
                name = knownName(session.jid, names.contact, names.push);
            }
            // The title falls back from the partner name to a known name, and then to the handle,
            // which is itself the raw JID when handle() gives none.
            conversation.title = name ? *name : chatHandle;
            conversation.participants.push_back(
                {chatHandle, name && *name != chatHandle ? name : std::nullopt, false});
        }
        // The owner is always listed last, with an empty handle when none is known.
        conversation.participants.push_back({ownerHandle_.value_or(""), std::nullopt, true});
        // contents() parses this decimal key back with parseChatID.
        conversation.id = std::to_string(session.pk);
        conversation.isGroup = session.isGroup;
        conversation.messageCount = session.count;
        conversation.firstDate = session.first;
        conversation.lastDate = session.last;
        conversation.source = info_.kind;
        conversation.chatIdentifier = session.jid;
        if (session.isGroup) conversation.groupID = session.jid;
        out.push_back(std::move(conversation));
    }
    return out;
}

// Examples: 51.5 gives "51.5", 12 gives "12.0", 0 gives "0.0", 0.00005 gives "5e-05" and 1e16
// gives "1e+16". NaN is printed without ".0" because it is not finite.
std::string WhatsAppChatStore::coordinateText(double value) {
    char buffer[64];
    const double magnitude = std::fabs(value);
    if (magnitude != 0 && magnitude < 1e-4) {
        auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
        return std::string(buffer, result.ptr);
    }
    if (magnitude >= 1e16) {
        auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
        return std::string(buffer, result.ptr);
    }
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string out(buffer, result.ptr);
    if (std::isfinite(value) && out.find('.') == std::string::npos) out += ".0";
    return out;
}

WhatsAppChatStore::ChatContents WhatsAppChatStore::contents(const std::string& chatID, std::optional<platform::Date> start,
                                                            std::optional<platform::Date> end,
                                                            const StopCheck& isCancelled) {
    const auto pk = parseChatID(chatID);
    if (!pk) throw WhatsAppImportError::notReadable(std::string(chatNotFound));
    const std::vector<Session> sessions = loadSessions();
    const Session* session = nullptr;
    for (const Session& s : sessions)
        if (s.pk == *pk) session = &s;
    if (!session) throw WhatsAppImportError::notReadable(std::string(chatNotFound));
    const Names names = loadNames();

    const std::string messageList =
        selectList("m", "ZWAMESSAGE",
                   {"Z_PK", "ZISFROMME", "ZMESSAGEDATE", "ZSENTDATE", "ZTEXT", "ZMESSAGETYPE", "ZGROUPEVENTTYPE",
                    "ZGROUPMEMBER", "ZMEDIAITEM", "ZSTANZAID", "ZFROMJID", "ZPUSHNAME", "ZPARENTMESSAGE"});
    const std::string mediaList = selectList(
        "i", "ZWAMEDIAITEM", {"ZMEDIALOCALPATH", "ZVCARDSTRING", "ZVCARDNAME", "ZTITLE", "ZFILESIZE", "ZLATITUDE", "ZLONGITUDE"});
    // Without the media table, selectList yields only NULL columns for it, so the query never
    // refers to the alias i.
    const std::string join =
        reader_->tableExists("ZWAMEDIAITEM") ? "LEFT JOIN ZWAMEDIAITEM i ON i.Z_PK = m.ZMEDIAITEM" : "";
    const std::string sql = "SELECT " + messageList + ", " + mediaList + " FROM ZWAMESSAGE m " + join +
                            " WHERE m.ZCHATSESSION = ? ORDER BY m.ZMESSAGEDATE, m.Z_PK";

    const Participant owner{ownerHandle_.value_or(""), std::nullopt, true};
    const std::string chatHandle = handle(session->jid).value_or(session->jid);
    const std::string groupSuffix = "@" + std::string(groupServer);
    std::unordered_map<std::int64_t, std::string> stanzas;
    std::vector<std::pair<std::size_t, std::int64_t>> replies;
    ChatContents result;

    reader_->query(sql, {SQLiteValue::integer(*pk)}, [&](const SQLiteRow& row) {
        // Cancellation is checked once per row; the throw leaves query() and discards any partial
        // result.
        if (isCancelled && isCancelled()) throw Cancelled();
        const std::int64_t rowPK = row.int64("Z_PK").value_or(0);
        auto date = dateOf(row, "ZMESSAGEDATE");
        if (!date) date = dateOf(row, "ZSENTDATE");
        if (!date) {
            // Undated rows are counted for the caller but produce neither a message nor an event.
            ++result.undated;
            return;
        }
        // Both bounds are inclusive. Rows outside them return before their stanza is recorded, so
        // replies to them get no replyToGUID.
        if ((start && *date < *start) || (end && *date > *end)) return;
        const std::int64_t type = row.int64("ZMESSAGETYPE").value_or(0);
        const bool isFromMe = row.int64("ZISFROMME").value_or(0) != 0;
        const std::string id = std::to_string(rowPK);
        std::optional<std::string> guid;
        if (auto stanza = row.string("ZSTANZAID"); stanza && !stanza->empty()) {
            // Stanzas are recorded before the type test, so a reply can also point at a system
            // event.
            stanzas[rowPK] = *stanza;
            guid = "wa:" + *stanza;
        }
        std::string body = text(row.repairedString("ZTEXT"));

        if (type == 6 || type == 10) {
            // A body made of nothing but a number is treated as unreadable and replaced by the
            // generic wording.
            if (allNumeric(body)) body.clear();
            std::string notice;
            if (type == 6) {
                notice = "WhatsApp group notification (event code " +
                         std::to_string(row.int64("ZGROUPEVENTTYPE").value_or(0)) + ")" +
                         (body.empty() ? "; the details are not stored in readable form" : ": " + body);
            } else {
                notice = body.empty() ? "WhatsApp system notice (code " + std::to_string(type) +
                                            "); the details are not stored in readable form"
                                      : body;
            }
            ConversationEvent event;
            event.id = id;
            event.guid = guid;
            event.date = *date;
            event.kind = ConversationEvent::Kind::system;
            event.source = info_.kind;
            event.systemText = std::move(notice);
            result.events.push_back(std::move(event));
            return;
        }

        std::vector<Attachment> attachments;
        const auto path = row.string("ZMEDIALOCALPATH");
        if (path && usableMediaPath(*path)) {
            // Leading slashes are dropped before the prefix is added, so "/Media/a/b.jpg" is
            // stored as "Message/Media/a/b.jpg".
            const std::string stored = "Message/" + path->substr(path->find_first_not_of('/') == std::string::npos
                                                                    ? path->size()
                                                                    : path->find_first_not_of('/'));
            const std::string fileName = lastComponent(*path);
            std::optional<std::string> mime;
            const std::string vcard = text(row.string("ZVCARDSTRING"));
            // A ZVCARDSTRING that contains "/" is taken as the media type itself; otherwise the
            // type comes from the extension table.
            if (vcard.find('/') != std::string::npos) {
                mime = vcard;
            } else if (auto extension = WhatsAppMediaTypes::extension(fileName)) {
                mime = WhatsAppMediaTypes::mimeType(*extension);
            }
            // With no availability check supplied, every attachment is marked unavailable.
            const bool available = mediaAvailable_ ? mediaAvailable_(stored) : false;
            attachments.emplace_back("wa-media-" + id, fileName, mime, row.int64("ZFILESIZE"), std::nullopt, available,
                                     stored, std::nullopt);
            const std::string title = text(row.repairedString("ZTITLE"));
            if (body.empty() && !title.empty()) body = title;
        }
        if (type == 5) {
            const auto latitude = row.real("ZLATITUDE"), longitude = row.real("ZLONGITUDE");
            if (latitude && longitude && !(*latitude == 0.0 && *longitude == 0.0)) {
                const std::string title = text(row.repairedString("ZTITLE"));
                // Replaces any body. For example, title "Cafe" at 51.5, -0.12 gives "location:
                // Cafe " followed by mapAddress and "51.5,-0.12". The point (0, 0) is treated as
                // no location.
                body = "location: " + (title.empty() ? std::string() : title + " ") + std::string(mapAddress) +
                       coordinateText(*latitude) + "," + coordinateText(*longitude);
            }
        }
        if (type == 4 && body.empty()) {
            const std::string name = text(row.repairedString("ZVCARDNAME"));
            body = name.empty() ? "Contact card" : "Contact card: " + name;
        }
        // Messages of types 0, 7 and 14 may stay empty; any other type gets a placeholder body.
        if (body.empty() && attachments.empty() && type != 0 && type != 7 && type != 14)
            body = "[WhatsApp message of type " + std::to_string(type) + " without readable content]";

        Participant sender;
        if (isFromMe) {
            sender = owner;
        } else {
            std::string senderJID;
            if (session->isGroup) {
                std::string from = text(row.string("ZFROMJID"));
                // The group's own address or a broadcast address is not a sender, and a known
                // ZGROUPMEMBER row takes precedence over ZFROMJID.
                if (endsWith(from, groupSuffix) || endsWith(from, "@broadcast")) from.clear();
                if (auto member = row.int64("ZGROUPMEMBER")) {
                    if (auto it = names.members.find(*member); it != names.members.end()) from = it->second;
                }
                senderJID = from;
            } else {
                senderJID = session->jid;
            }
            // Only senders ending in "@lid" set this flag, in any case. A JID ending in
            // "@hosted.lid" does not.
            if (endsWith(platform::text::lowercased(senderJID), "@lid")) result.usesLinkedIDs = true;
            std::string senderHandle =
                handle(senderJID).value_or(session->isGroup ? std::string("Unknown member") : chatHandle);
            // Names are tried in order: the contact name, the profile push name, the session name
            // (direct chats only), and then this row's push name.
            std::optional<std::string> name = knownName(senderJID, names.contact, names.push);
            if (!name && !session->isGroup && session->name && !session->name->empty()) name = session->name;
            if (!name) {
                if (auto push = row.string("ZPUSHNAME"); push && !push->empty()) name = push;
            }
            sender = Participant{senderHandle, name && *name != senderHandle ? name : std::nullopt, false};
        }
        if (auto parent = row.int64("ZPARENTMESSAGE"); parent && *parent >= 1)
            replies.emplace_back(result.messages.size(), *parent);

        result.messages.emplace_back(id, guid, *date, std::nullopt, std::nullopt, std::nullopt, std::move(sender),
                                     isFromMe, Service::whatsApp, std::move(body), std::move(attachments), false,
                                     type == 14, std::vector<std::string>{}, std::nullopt, info_.kind);
    });

    for (const auto& [position, parent] : replies) {
        // A parent is linked only if it was read within the date range and had a stanza ID.
        if (auto it = stanzas.find(parent); it != stanzas.end()) result.messages[position].replyToGUID = "wa:" + it->second;
    }
    return result;
}

}  // namespace courtleaf
