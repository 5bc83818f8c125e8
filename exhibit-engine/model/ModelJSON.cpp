/*
 * Converts each model record to and from its keyed JSON object. Writing goes through put, which
 * picks a store overload for each field type and leaves out absent optionals. Reading goes through
 * need, needList and maybe, which find a key and pass it to a convert specialization that checks
 * the JSON type and range. Every failure is thrown at once through fail as ModelDecodingError, so
 * one bad field rejects the whole record, nested records and lists included. Each fromJSON first
 * checks that it was given an object, then reads keys in a fixed order, so the first failing key
 * in that order is the one reported.
 */
#include "exhibit-engine/model/ModelJSON.h"

#include <cmath>

namespace courtleaf {

using nlohmann::json;

namespace {

// Every decoding error leaves through here, and nothing in this file catches it, so the exception
// reaches the caller of fromJSON.
[[noreturn]] void fail(const std::string& what) { throw ModelDecodingError(what); }

// Checks only the kind of value, and callers ignore the return and rely on the throw. An array or
// null given for a record fails with the record's name, e.g. "Message: not an object".
const json& object(const json& j, const char* type) {
    if (!j.is_object()) fail(std::string(type) + ": not an object");
    return j;
}

// Turns one JSON value into T, checking its JSON type first. The key is used only to name the
// field in the error text.
template <class T>
T convert(const json& v, const char* key);

template <>
std::string convert(const json& v, const char* key) {
    if (!v.is_string()) fail(std::string("\"") + key + "\" is not a text");
    return v.get<std::string>();
}
template <>
bool convert(const json& v, const char* key) {
    if (!v.is_boolean()) fail(std::string("\"") + key + "\" is not a flag");
    return v.get<bool>();
}
// Accepts signed and unsigned JSON integers but not floats such as 3.0. An unsigned value above
// INT64_MAX, such as 18446744073709551615, cannot fit in long long and is refused instead of being
// read as negative.
template <>
long long convert(const json& v, const char* key) {
    if (!v.is_number_integer()) fail(std::string("\"") + key + "\" is not an integer");
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        fail(std::string("\"") + key + "\" is out of range");
    return v.get<long long>();
}
// Range-checked after the long long reading: 2147483647 passes, and 2147483648 fails as out of
// range.
template <>
int convert(const json& v, const char* key) {
    const long long x = convert<long long>(v, key);
    if (x < INT32_MIN || x > INT32_MAX) fail(std::string("\"") + key + "\" is out of range");
    return static_cast<int>(x);
}
// JSON integers are accepted too and widened to double. NaN and the infinities are refused.
template <>
double convert(const json& v, const char* key) {
    if (!v.is_number()) fail(std::string("\"") + key + "\" is not a number");
    const double d = v.get<double>();
    if (!std::isfinite(d)) fail(std::string("\"") + key + "\" is not finite");
    return d;
}
// Dates are stored as bare seconds, so they get only the double checks.
template <>
platform::Date convert(const json& v, const char* key) {
    return platform::Date{convert<double>(v, key)};
}
template <>
std::filesystem::path convert(const json& v, const char* key) {
    return std::filesystem::path(convert<std::string>(v, key));
}
// The four enumeration readings work alike. The text is parsed by the matching *FromString
// function, and text it does not know fails instead of falling back to a default.
template <>
SourceKind convert(const json& v, const char* key) {
    auto k = sourceKindFromString(convert<std::string>(v, key));
    if (!k) fail(std::string("\"") + key + "\" is not a source kind");
    return *k;
}
template <>
Service convert(const json& v, const char* key) {
    auto k = serviceFromString(convert<std::string>(v, key));
    if (!k) fail(std::string("\"") + key + "\" is not a service");
    return *k;
}
template <>
ConversationEvent::Kind convert(const json& v, const char* key) {
    auto k = eventKindFromString(convert<std::string>(v, key));
    if (!k) fail(std::string("\"") + key + "\" is not an event kind");
    return *k;
}
template <>
CallDirection convert(const json& v, const char* key) {
    auto k = callDirectionFromString(convert<std::string>(v, key));
    if (!k) fail(std::string("\"") + key + "\" is not a call direction");
    return *k;
}
// Nested records are decoded by their own fromJSON. The key is not passed on, so an error inside
// names the record type, not the field that holds it.
template <>
Participant convert(const json& v, const char*) {
    return fromJSON<Participant>(v);
}
template <>
Attachment convert(const json& v, const char*) {
    return fromJSON<Attachment>(v);
}
template <>
MessageVersion convert(const json& v, const char*) {
    return fromJSON<MessageVersion>(v);
}
template <>
ReactionEvent convert(const json& v, const char*) {
    return fromJSON<ReactionEvent>(v);
}
template <>
ConversationEvent convert(const json& v, const char*) {
    return fromJSON<ConversationEvent>(v);
}

template <class T>
struct ListOf {};

// Every item is converted under the list's key, so an error names the list, not the position, and
// one bad item rejects the whole list. An empty array gives an empty vector.
template <class T>
std::vector<T> convertList(const json& v, const char* key) {
    if (!v.is_array()) fail(std::string("\"") + key + "\" is not a list");
    std::vector<T> out;
    out.reserve(v.size());
    for (const json& item : v) out.push_back(convert<T>(item, key));
    return out;
}

// A missing key fails. A key present with JSON null also fails, because null passes none of the
// type checks.
template <class T>
T need(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) fail(std::string("missing \"") + key + "\"");
    return convert<T>(*it, key);
}
template <class T>
std::vector<T> needList(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) fail(std::string("missing \"") + key + "\"");
    return convertList<T>(*it, key);
}
// Only a missing key counts as absent. An explicit null is not read as absent and fails just as it
// would in need.
template <class T>
std::optional<T> maybe(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return std::nullopt;
    return convert<T>(*it, key);
}

// The store overloads mirror the convert readings: dates become their seconds, paths their string
// and enumerations their toString text, so each value reads back through the matching convert.
json store(const std::string& v) { return v; }
json store(bool v) { return v; }
json store(long long v) { return v; }
json store(int v) { return v; }
json store(double v) { return v; }
json store(platform::Date v) { return v.seconds; }
json store(const std::filesystem::path& v) { return v.string(); }
json store(SourceKind v) { return std::string(toString(v)); }
json store(Service v) { return std::string(toString(v)); }
json store(ConversationEvent::Kind v) { return std::string(toString(v)); }
json store(CallDirection v) { return std::string(toString(v)); }
// Used for any record that has a toJSON overload, which is how records such as Participant nest
// inside their owner.
template <class T>
    requires requires(const T& t) { toJSON(t); }
json store(const T& v) {
    return toJSON(v);
}
// Lists become arrays in their stored order, each item written through store.
template <class T>
json store(const std::vector<T>& list) {
    json a = json::array();
    for (const T& v : list) a.push_back(store(v));
    return a;
}
// An absent optional writes no key at all, which maybe reads back as absent. This overload is
// chosen over the general put for any std::optional.
template <class T>
void put(json& j, const char* key, const std::optional<T>& v) {
    if (v) j[key] = store(*v);
}
template <class T>
void put(json& j, const char* key, const T& v) {
    j[key] = store(v);
}

}  // namespace

// The key names here must match the ones fromJSON looks for. A key renamed on one side only makes
// stored records unreadable.
json toJSON(const SourceInfo& v) {
    json j = json::object();
    put(j, "kind", v.kind);
    put(j, "label", v.label);
    put(j, "path", v.path);
    put(j, "deviceName", v.deviceName);
    put(j, "systemVersion", v.systemVersion);
    put(j, "capturedAt", v.capturedAt);
    put(j, "ownerHandle", v.ownerHandle);
    return j;
}

// The elements of a braced list are evaluated left to right, so a failure reports the first bad
// key in the order listed. The values must follow the order that SourceInfo takes them in.
template <>
SourceInfo fromJSON(const json& j) {
    object(j, "SourceInfo");
    return {need<SourceKind>(j, "kind"),
            need<std::string>(j, "label"),
            need<std::string>(j, "path"),
            maybe<std::string>(j, "deviceName"),
            maybe<std::string>(j, "systemVersion"),
            maybe<platform::Date>(j, "capturedAt"),
            maybe<std::string>(j, "ownerHandle")};
}

json toJSON(const Participant& v) {
    json j = json::object();
    put(j, "handle", v.handle);
    put(j, "displayName", v.displayName);
    put(j, "isMe", v.isMe);
    return j;
}

template <>
Participant fromJSON(const json& j) {
    object(j, "Participant");
    return {need<std::string>(j, "handle"), maybe<std::string>(j, "displayName"), need<bool>(j, "isMe")};
}

json toJSON(const Attachment& v) {
    json j = json::object();
    put(j, "id", v.id);
    put(j, "filename", v.filename);
    put(j, "mimeType", v.mimeType);
    // The explicit cast selects the long long form of the value. std::int64_t need not be long
    // long, and if it is not, it would match several store overloads equally well.
    if (v.byteCount) j["byteCount"] = static_cast<long long>(*v.byteCount);
    put(j, "localURL", v.localURL);
    put(j, "isAvailable", v.isAvailable);
    put(j, "storedPath", v.storedPath);
    put(j, "sourceEntryID", v.sourceEntryID);
    return j;
}

// Fields are assigned one by one instead of through the Attachment constructor, so the stored
// isAvailable is kept as it is and is not derived again from localURL. That makes isAvailable a
// required key.
template <>
Attachment fromJSON(const json& j) {
    object(j, "Attachment");
    Attachment a;
    a.id = need<std::string>(j, "id");
    a.filename = need<std::string>(j, "filename");
    a.mimeType = maybe<std::string>(j, "mimeType");
    // byteCount goes through the long long reading, so a float or an unsigned value past INT64_MAX
    // fails.
    if (auto n = maybe<long long>(j, "byteCount")) a.byteCount = *n;
    a.localURL = maybe<std::filesystem::path>(j, "localURL");
    a.isAvailable = need<bool>(j, "isAvailable");
    a.storedPath = maybe<std::string>(j, "storedPath");
    a.sourceEntryID = maybe<std::string>(j, "sourceEntryID");
    return a;
}

json toJSON(const MessageVersion& v) {
    json j = json::object();
    put(j, "date", v.date);
    put(j, "text", v.text);
    return j;
}

template <>
MessageVersion fromJSON(const json& j) {
    object(j, "MessageVersion");
    return {maybe<platform::Date>(j, "date"), need<std::string>(j, "text")};
}

json toJSON(const ReactionEvent& v) {
    json j = json::object();
    put(j, "guid", v.guid);
    put(j, "date", v.date);
    put(j, "actorHandle", v.actorHandle);
    put(j, "actorName", v.actorName);
    put(j, "isFromMe", v.isFromMe);
    put(j, "kind", v.kind);
    put(j, "part", v.part);
    put(j, "emoji", v.emoji);
    put(j, "isRemoval", v.isRemoval);
    return j;
}

template <>
ReactionEvent fromJSON(const json& j) {
    object(j, "ReactionEvent");
    ReactionEvent e;  // stored values are kept as found (no clamping)
    e.guid = maybe<std::string>(j, "guid");
    e.date = maybe<platform::Date>(j, "date");
    e.actorHandle = need<std::string>(j, "actorHandle");
    e.actorName = maybe<std::string>(j, "actorName");
    e.isFromMe = need<bool>(j, "isFromMe");
    // kind and part must be JSON integers within int range. Anything wider fails instead of being
    // narrowed.
    e.kind = need<int>(j, "kind");
    e.part = need<int>(j, "part");
    e.emoji = maybe<std::string>(j, "emoji");
    e.isRemoval = need<bool>(j, "isRemoval");
    return e;
}

// All 27 fields are written. List fields are written even when empty, as [], because fromJSON
// requires every one of them.
json toJSON(const Message& v) {
    json j = json::object();
    put(j, "id", v.id);
    put(j, "guid", v.guid);
    put(j, "date", v.date);
    put(j, "dateRead", v.dateRead);
    put(j, "dateDelivered", v.dateDelivered);
    put(j, "dateEdited", v.dateEdited);
    put(j, "sender", v.sender);
    put(j, "isFromMe", v.isFromMe);
    put(j, "service", v.service);
    put(j, "text", v.text);
    put(j, "attachments", v.attachments);
    put(j, "isEdited", v.isEdited);
    put(j, "isUnsent", v.isUnsent);
    put(j, "reactions", v.reactions);
    put(j, "replyToGUID", v.replyToGUID);
    put(j, "source", v.source);
    put(j, "evidenceID", v.evidenceID);
    put(j, "dateUnsent", v.dateUnsent);
    put(j, "previousVersions", v.previousVersions);
    put(j, "writtenTime", v.writtenTime);
    put(j, "writtenZone", v.writtenZone);
    put(j, "readerNote", v.readerNote);
    put(j, "bodyUndecodable", v.bodyUndecodable);
    put(j, "recoveredText", v.recoveredText);
    put(j, "mergedIDs", v.mergedIDs);
    put(j, "reactionEvents", v.reactionEvents);
    put(j, "recoveredTextSources", v.recoveredTextSources);
    return j;
}

// Fields are assigned directly, bypassing the Message constructor. evidenceID and mergedIDs are
// read as stored, not defaulted from guid and id. writtenTime, writtenZone, readerNote,
// reactionEvents and recoveredTextSources come back from the JSON instead of starting empty.
template <>
Message fromJSON(const json& j) {
    object(j, "Message");
    Message m;
    m.id = need<std::string>(j, "id");
    m.guid = maybe<std::string>(j, "guid");
    m.date = need<platform::Date>(j, "date");
    m.dateRead = maybe<platform::Date>(j, "dateRead");
    m.dateDelivered = maybe<platform::Date>(j, "dateDelivered");
    m.dateEdited = maybe<platform::Date>(j, "dateEdited");
    m.sender = need<Participant>(j, "sender");
    m.isFromMe = need<bool>(j, "isFromMe");
    m.service = need<Service>(j, "service");
    m.text = need<std::string>(j, "text");
    m.attachments = needList<Attachment>(j, "attachments");
    m.isEdited = need<bool>(j, "isEdited");
    m.isUnsent = need<bool>(j, "isUnsent");
    m.reactions = needList<std::string>(j, "reactions");
    m.replyToGUID = maybe<std::string>(j, "replyToGUID");
    m.source = need<SourceKind>(j, "source");
    m.evidenceID = need<std::string>(j, "evidenceID");
    m.dateUnsent = maybe<platform::Date>(j, "dateUnsent");
    m.previousVersions = needList<MessageVersion>(j, "previousVersions");
    m.writtenTime = maybe<std::string>(j, "writtenTime");
    m.writtenZone = maybe<std::string>(j, "writtenZone");
    m.readerNote = maybe<std::string>(j, "readerNote");
    m.bodyUndecodable = need<bool>(j, "bodyUndecodable");
    m.recoveredText = maybe<std::string>(j, "recoveredText");
    m.mergedIDs = needList<std::string>(j, "mergedIDs");
    m.reactionEvents = needList<ReactionEvent>(j, "reactionEvents");
    m.recoveredTextSources = needList<SourceKind>(j, "recoveredTextSources");
    return m;
}

// actor and target are nested Participant objects, and each is left out when absent.
json toJSON(const ConversationEvent& v) {
    json j = json::object();
    put(j, "id", v.id);
    put(j, "guid", v.guid);
    put(j, "date", v.date);
    put(j, "kind", v.kind);
    put(j, "actor", v.actor);
    put(j, "target", v.target);
    put(j, "newTitle", v.newTitle);
    put(j, "source", v.source);
    put(j, "systemText", v.systemText);
    return j;
}

template <>
ConversationEvent fromJSON(const json& j) {
    object(j, "ConversationEvent");
    ConversationEvent e;
    e.id = need<std::string>(j, "id");
    e.guid = maybe<std::string>(j, "guid");
    e.date = need<platform::Date>(j, "date");
    e.kind = need<ConversationEvent::Kind>(j, "kind");
    e.actor = maybe<Participant>(j, "actor");
    e.target = maybe<Participant>(j, "target");
    e.newTitle = maybe<std::string>(j, "newTitle");
    e.source = need<SourceKind>(j, "source");
    e.systemText = maybe<std::string>(j, "systemText");
    return e;
}

// events and earlierEvents are written as arrays of nested event objects. fromJSON requires both
// keys even when they are empty.
json toJSON(const Conversation& v) {
    json j = json::object();
    put(j, "id", v.id);
    put(j, "title", v.title);
    put(j, "participants", v.participants);
    put(j, "isGroup", v.isGroup);
    put(j, "messageCount", v.messageCount);
    put(j, "firstDate", v.firstDate);
    put(j, "lastDate", v.lastDate);
    put(j, "source", v.source);
    put(j, "chatIdentifier", v.chatIdentifier);
    put(j, "groupID", v.groupID);
    put(j, "events", v.events);
    put(j, "earlierEvents", v.earlierEvents);
    return j;
}

template <>
Conversation fromJSON(const json& j) {
    object(j, "Conversation");
    Conversation c;
    c.id = need<std::string>(j, "id");
    c.title = need<std::string>(j, "title");
    c.participants = needList<Participant>(j, "participants");
    c.isGroup = need<bool>(j, "isGroup");
    // messageCount must be a JSON integer and is read as 64 bits.
    c.messageCount = need<long long>(j, "messageCount");
    c.firstDate = maybe<platform::Date>(j, "firstDate");
    c.lastDate = maybe<platform::Date>(j, "lastDate");
    c.source = need<SourceKind>(j, "source");
    c.chatIdentifier = maybe<std::string>(j, "chatIdentifier");
    c.groupID = maybe<std::string>(j, "groupID");
    c.events = needList<ConversationEvent>(j, "events");
    c.earlierEvents = needList<ConversationEvent>(j, "earlierEvents");
    return c;
}

json toJSON(const Call& v) {
    json j = json::object();
    put(j, "id", v.id);
    put(j, "date", v.date);
    put(j, "duration", v.duration);
    put(j, "direction", v.direction);
    put(j, "participant", v.participant);
    put(j, "service", v.service);
    return j;
}

// Read through a braced list in field order. duration may be any finite JSON number, and service
// here is plain text, not the Service enumeration.
template <>
Call fromJSON(const json& j) {
    object(j, "Call");
    return {need<std::string>(j, "id"),          need<platform::Date>(j, "date"),
            need<double>(j, "duration"),         need<CallDirection>(j, "direction"),
            need<Participant>(j, "participant"), need<std::string>(j, "service")};
}

json toJSON(const ExhibitOptions& v) {
    json j = json::object();
    put(j, "caseName", v.caseName);
    put(j, "exhibitLabel", v.exhibitLabel);
    put(j, "preparedBy", v.preparedBy);
    put(j, "batesPrefix", v.batesPrefix);
    put(j, "batesStart", v.batesStart);
    put(j, "includeCoverPage", v.includeCoverPage);
    put(j, "includeVerificationPage", v.includeVerificationPage);
    // The zone is written as its identifier text, the only form that fromJSON reads back.
    j["timeZone"] = v.timeZone.identifier();
    put(j, "watermark", v.watermark);
    return j;
}

template <>
ExhibitOptions fromJSON(const json& j) {
    object(j, "ExhibitOptions");
    ExhibitOptions o;
    o.caseName = maybe<std::string>(j, "caseName");
    o.exhibitLabel = maybe<std::string>(j, "exhibitLabel");
    o.preparedBy = maybe<std::string>(j, "preparedBy");
    o.batesPrefix = maybe<std::string>(j, "batesPrefix");
    o.batesStart = need<long long>(j, "batesStart");
    o.includeCoverPage = need<bool>(j, "includeCoverPage");
    o.includeVerificationPage = need<bool>(j, "includeVerificationPage");
    // The name is accepted only when ZoneRef::named gives back a zone whose identifier is that
    // same name. Any other result fails, so the options never quietly use a different zone.
    const std::string zone = need<std::string>(j, "timeZone");
    o.timeZone = ZoneRef::named(zone);
    if (o.timeZone.identifier() != zone) fail("\"timeZone\" is not a known time zone");
    o.watermark = maybe<std::string>(j, "watermark");
    return o;
}

// Keys are written directly instead of through put. Each range becomes a two-item array, so the
// single range (3, 7) is stored as [[3,7]], and textSHA256 is left out when absent.
json toJSON(const Redaction& v) {
    json j = json::object();
    j["messageID"] = v.messageID;
    json ranges = json::array();
    for (const auto& [start, end] : v.ranges) ranges.push_back(json::array({start, end}));
    j["ranges"] = ranges;
    j["redactText"] = v.redactText;
    j["redactAttachments"] = v.redactAttachments;
    j["terms"] = v.terms;
    if (v.textSHA256) j["textSHA256"] = *v.textSHA256;
    j["wordsOnly"] = v.wordsOnly;
    return j;
}

// Unlike the other readers, only messageID is required. Missing ranges give an empty list,
// redactText defaults to true, redactAttachments and wordsOnly default to false, and terms keeps
// its default when absent. Keys that are present are still type-checked strictly.
template <>
Redaction fromJSON(const json& j) {
    object(j, "Redaction");
    Redaction r;
    r.messageID = need<std::string>(j, "messageID");
    std::vector<TextRange> ranges;
    if (auto it = j.find("ranges"); it != j.end()) {
        if (!it->is_array()) fail("\"ranges\" is not a list");
        for (const json& range : *it) {
            // Each range must be exactly two integers: [3, 7] gives (3, 7), while [3] or [3, 7, 9]
            // fails the whole record.
            if (!range.is_array() || range.size() != 2) fail("\"ranges\" holds something other than a range");
            ranges.emplace_back(convert<long long>(range[0], "ranges"), convert<long long>(range[1], "ranges"));
        }
    }
    r.ranges = std::move(ranges);
    r.redactText = maybe<bool>(j, "redactText").value_or(true);
    r.redactAttachments = maybe<bool>(j, "redactAttachments").value_or(false);
    if (j.contains("terms")) r.terms = needList<std::string>(j, "terms");
    r.textSHA256 = maybe<std::string>(j, "textSHA256");
    r.wordsOnly = maybe<bool>(j, "wordsOnly").value_or(false);
    return r;
}

}  // namespace courtleaf
