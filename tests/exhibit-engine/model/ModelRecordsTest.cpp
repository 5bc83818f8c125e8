/*
 * Tests the model records of the exhibit engine: enumeration parsing and names, participant
 * labels, message identity, equality, hashing and notes. It also covers folding reaction events
 * into display texts, event sentences and ordering, and redaction range cleanup. The stored-form
 * tests send each record through toJSON, a text dump and fromJSON. Decoding must reject missing or
 * mistyped fields with ModelDecodingError except where a record is lenient, and python3 must read
 * the expected keys from a written file. sampleMessage supplies one message with many optional
 * parts filled, shared by the equality, round-trip and strictness checks.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unordered_set>

#include "exhibit-engine/model/Conversation.h"
#include "exhibit-engine/model/ExhibitRecords.h"
#include "exhibit-engine/model/Message.h"
#include "exhibit-engine/model/ModelJSON.h"
#include "exhibit-engine/model/SourceInfo.h"
#include "support/TempDir.h"

using namespace courtleaf;
using platform::Date;
using nlohmann::json;
using Strings = std::vector<std::string>;

namespace {

// Fills times, an attachment with a path, a reaction, previous versions, recovered-text sources
// and a written time and zone, so equality and round trips reach those fields.
Message sampleMessage() {
    Message m("macMessages:7", std::string("G-7"), Date{470000000}, Date{470000100}, std::nullopt, Date{470000050},
              Participant{"+447700900123", std::string("Ann"), false}, false, Service::sms, "hello",
              {Attachment("attachment:1", "a.jpg", std::string("image/jpeg"), 1234, std::filesystem::path("/tmp/a.jpg"))},
              true, false, {"Liked by Me"}, std::string("G-1"), SourceKind::macMessages);
    // One previous version has a date and one has none, so both shapes get stored.
    m.previousVersions = {{Date{469999999}, "helo"}, {std::nullopt, "hel"}};
    m.reactionEvents = {ReactionEvent(std::nullopt, Date{470000200}, "", std::nullopt, true, 2001, 0, std::nullopt, false)};
    m.recoveredTextSources = {SourceKind::iPhoneBackup};
    // The written time and zone produce a note only when the reading zone differs, as the notes
    // test shows.
    m.writtenTime = "01/02/2015, 10:00";
    m.writtenZone = "Europe/London";
    return m;
}

TEST(ModelRecordsTest, EnumerationsAndLabels) {
    // Enumerations parse only from their exact stored spelling, which is camel case for kinds and
    // SMS in upper case, and any other casing gives nothing.
    EXPECT_EQ(sourceKindFromString("macMessages"), SourceKind::macMessages);
    EXPECT_EQ(sourceKindFromString("MacMessages"), std::nullopt);
    EXPECT_EQ(serviceFromString("SMS"), Service::sms);
    EXPECT_EQ(serviceFromString("sms"), std::nullopt);
    EXPECT_EQ(toString(Service::whatsApp), "WhatsApp");
    EXPECT_EQ(toString(Service::rcs), "RCS");

    struct Case {
        Participant p;
        std::string label;
    } cases[] = {
        {{"Me", std::nullopt, true}, "Me"},
        {{"   ", std::string("Ann"), true}, "Me"},
        {{" +44 7700 900123\t", std::nullopt, true}, "Me (+44 7700 900123)"},
        {{"\n+44\n", std::nullopt, true}, "Me (\n+44\n)"},  // line breaks are not trimmed
        {{" x ", std::string("Ann"), false}, "Ann ( x )"},
        {{" x ", std::string(""), false}, " ( x )"},
        {{"", std::nullopt, false}, ""},
        {{"bob@example.com", std::nullopt, false}, "bob@example.com"},
    };
    // The owner reads as Me, followed by the handle trimmed of spaces and tabs in parentheses
    // unless it is blank or just Me. Line breaks are not trimmed. Others show their display name,
    // even when empty, and then the untrimmed handle in parentheses, or only the handle when no
    // name is set.
    for (const Case& c : cases) EXPECT_EQ(c.p.labelWithHandle(), c.label) << c.p.handle;
    // An absent name and an empty name are different values.
    EXPECT_NE((Participant{"a", std::nullopt, false}), (Participant{"a", std::string(""), false}));
}

TEST(ModelRecordsTest, MessageDefaultsIdentityAndNotes) {
    Message m("id-1", std::string(""), Date{0}, std::nullopt, std::nullopt, std::nullopt, Participant{}, false,
              Service::iMessage, "", {}, false, false, {}, std::nullopt, SourceKind::macMessages);
    // An empty GUID falls back to the id, giving id:id-1, while a nonempty GUID gives guid:G.
    EXPECT_EQ(m.evidenceID, "id:id-1");
    // mergedIDs starts as just the message's own id.
    EXPECT_EQ(m.mergedIDs, Strings{"id-1"});
    EXPECT_EQ(Message::defaultEvidenceID(std::string("G"), "x"), "guid:G");
    // The unsent wording depends on the service: the whatsApp service reads Deleted and the others
    // read Unsent.
    EXPECT_EQ(m.unsentPrefix(), "Unsent by the sender at ");
    m.service = Service::whatsApp;
    EXPECT_EQ(m.unsentPrefix(), "Deleted by the sender at ");
    EXPECT_EQ(m.visibleText(), "");
    m.recoveredText = "gone";
    // With empty text, visibleText falls back to recoveredText.
    EXPECT_EQ(m.visibleText(), "gone");

    Message s = sampleMessage();
    // The written-time note appears only when the reading zone differs from the written zone.
    EXPECT_EQ(s.notes("Europe/London"), Strings{});
    EXPECT_EQ(s.notes("UTC"),
              Strings{"Written in the chat file as 01/02/2015, 10:00, read as Europe/London."});
    s.writtenTime = "";
    s.readerNote = "note";
    // With no written time, the reader note is the only note left.
    EXPECT_EQ(s.notes("UTC"), Strings{"note"});
    // setPreviousTexts replaces the versions with undated ones holding only the texts.
    s.setPreviousTexts({"a", "b"});
    EXPECT_EQ(s.previousTexts(), (Strings{"a", "b"}));
    EXPECT_FALSE(s.previousVersions[0].date.has_value());
    // matchesID accepts the evidence ID and the plain id but not the bare GUID.
    EXPECT_TRUE(s.matchesID("guid:G-7"));
    EXPECT_TRUE(s.matchesID("macMessages:7"));
    EXPECT_FALSE(s.matchesID("G-7"));

    // Equality covers every field; copies that differ in one field both stay in a set.
    Message a = sampleMessage(), b = sampleMessage();
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Message>{}(a), std::hash<Message>{}(b));
    b.attachments[0].isAvailable = false;
    EXPECT_NE(a, b);
    // Equal messages hash alike, and these two differ only in one attachment's availability, so
    // the set must keep both.
    std::unordered_set<Message> set{a, b};
    EXPECT_EQ(set.size(), 2u);
    b = a;
    // recoveredTextSources takes part in equality as well.
    b.recoveredTextSources.clear();
    EXPECT_NE(a, b);

    // An attachment with a path is available and one without a path is not. isImage compares the
    // type case-sensitively, so Image/png does not count.
    EXPECT_TRUE(Attachment("x", "f", std::nullopt, std::nullopt, std::filesystem::path("/f")).isAvailable);
    EXPECT_FALSE(Attachment("x", "f", std::nullopt, std::nullopt, std::nullopt).isAvailable);
    EXPECT_TRUE(Attachment("x", "f", std::string("image/png"), std::nullopt, std::nullopt).isImage());
    EXPECT_FALSE(Attachment("x", "f", std::string("Image/png"), std::nullopt, std::nullopt).isImage());
}

// Builds an undated event when no date is given and passes the arguments on in the constructor's
// order, with no id.
ReactionEvent reaction(std::optional<double> date, std::string actor, int kind, long long part = 0,
                       std::optional<std::string> emoji = std::nullopt, bool removal = false, bool me = false,
                       std::optional<std::string> name = std::nullopt) {
    return ReactionEvent(std::nullopt, date ? std::optional<Date>(Date{*date}) : std::nullopt, std::move(actor),
                         std::move(name), me, kind, part, std::move(emoji), removal);
}

TEST(ModelRecordsTest, ReactionFolding) {
    const std::string ann = "+44 7700 900123";
    struct Case {
        const char* what;
        std::vector<ReactionEvent> events;
        Strings expected;
    } cases[] = {
        {"a later like replaces a love",
         {reaction(1, ann, 2000), reaction(2, "tel:+447700900123", 2001)},
         {"Liked by tel:+447700900123"}},
        {"handles that only match are different actors",
         {reaction(1, ann, 2000), reaction(2, "07700900123", 2001)},
         {"Loved by " + ann, "Liked by 07700900123"}},
        {"different parts both stay",
         {reaction(1, ann, 2001, 1), reaction(2, ann, 2000, 0)},
         {"Liked (item 2) by " + ann, "Loved by " + ann}},
        {"a sticker stays beside a tapback",
         {reaction(1, ann, 2007), reaction(2, ann, 2001), reaction(3, ann, 2002)},
         {"Sticker by " + ann, "Disliked by " + ann}},
        {"emoji removal naming another emoji removes nothing",
         {reaction(1, ann, 2006, 0, "\U0001F600"), reaction(2, ann, 2006, 0, "\U0001F44D", true)},
         {"Reacted \U0001F600 by " + ann}},
        {"emoji removal naming no emoji removes any",
         {reaction(1, ann, 2006, 0, "\U0001F600"), reaction(2, ann, 2006, 0, std::nullopt, true)},
         {}},
        {"a removal naming an emoji does not match a reaction without one",
         {reaction(1, ann, 2006), reaction(2, ann, 2006, 0, "\U0001F600", true)},
         {"Reacted with emoji by " + ann}},
        {"only the later of two stickers is removed",
         {reaction(1, ann, 2007, 0, std::nullopt, false, false, std::string("A")),
          reaction(2, ann, 2007, 0, std::nullopt, false, false, std::string("B")),
          reaction(3, ann, 2007, 0, std::nullopt, true)},
         {"Sticker by A"}},
        {"an undated removal comes first and removes nothing",
         {reaction(5, ann, 2000), reaction(std::nullopt, ann, 2000, 0, std::nullopt, true)},
         {"Loved by " + ann}},
        {"a removal dated before the reaction removes nothing",
         {reaction(5, ann, 2000), reaction(4, ann, 2000, 0, std::nullopt, true)},
         {"Loved by " + ann}},
        {"the owner is Me whatever the name",
         {reaction(1, "", 2003, 0, std::nullopt, false, true, std::string("Owner"))},
         {"Laughed at by Me"}},
        {"the owner's reactions never meet another actor's",
         {reaction(1, "me", 2000, 0, std::nullopt, false, true), reaction(2, "", 2001)},
         {"Loved by Me", "Liked by Unknown"}},
        {"an empty handle without a name is Unknown", {reaction(1, "", 2004)}, {"Emphasized by Unknown"}},
        {"a present but empty name is used", {reaction(1, ann, 2005, 0, std::nullopt, false, false, std::string(""))},
         {"Questioned by "}},
        {"part 0 and clamped parts carry no suffix",
         {reaction(1, "a@x", 2001, 10001), reaction(2, "b@x", 2001, -1), reaction(3, "c@x", 2001, 10000)},
         {"Liked by a@x", "Liked by b@x", "Liked (item 10001) by c@x"}},
        {"unknown kinds", {reaction(1, "a@x", 1234), reaction(2, "a@x", 2001)}, {"Reacted by a@x", "Liked by a@x"}},
    };
    // Each row folds its events into texts. A later event by the same actor on the same part
    // replaces an earlier one, and actors compare by their exact handle rather than by matches. A
    // removal cancels only an earlier dated reaction of its kind and emoji, and one naming no
    // emoji removes any emoji.
    for (const Case& c : cases) EXPECT_EQ(ReactionEvent::reactionTexts(c.events), c.expected) << c.what;

    // Parts outside 0 to 10000 clamp to 0 and lose the item suffix. The suffix numbers items from
    // 1, so part 1 reads item 2 and part 10000 reads item 10001.
    EXPECT_EQ(ReactionEvent::clampedPart(10001), 0);
    EXPECT_EQ(ReactionEvent::clampedPart(-1), 0);
    EXPECT_EQ(ReactionEvent::clampedPart(10000), 10000);
    // The owner's key starts with a NUL byte, so it cannot equal a handle that contains none.
    EXPECT_EQ(ReactionEvent::ownerActorKey().size(), 3u);
    EXPECT_EQ(ReactionEvent::ownerActorKey()[0], '\0');

    // The lookup takes the place of actorName, but is never asked for the owner.
    int asked = 0;
    // The lookup replaces the event's own name: b@x gets nothing back and shows its handle, not B.
    const auto lookup = [&](const ReactionEvent& e) -> std::optional<std::string> {
        ++asked;
        return e.actorHandle == ann ? std::optional<std::string>("Ann") : std::nullopt;
    };
    EXPECT_EQ(ReactionEvent::reactionTexts({reaction(1, ann, 2000, 0, std::nullopt, false, false, std::string("X")),
                                            reaction(2, "b@x", 2001, 0, std::nullopt, false, false, std::string("B")),
                                            reaction(3, "", 2002, 0, std::nullopt, false, true)},
                                           lookup),
              (Strings{"Loved by Ann", "Liked by b@x", "Disliked by Me"}));
    // Only Ann's and b@x's events were asked about, because the owner's event skips the lookup.
    EXPECT_EQ(asked, 2);
}

// Builds an event with the given id and date, leaving the other optional fields unset.
ConversationEvent event(ConversationEvent::Kind kind, std::optional<Participant> actor,
                        std::optional<Participant> target, std::optional<std::string> title = std::nullopt,
                        std::string id = "e", double date = 0) {
    ConversationEvent e;
    e.id = std::move(id);
    e.date = Date{date};
    e.kind = kind;
    e.actor = std::move(actor);
    e.target = std::move(target);
    e.newTitle = std::move(title);
    return e;
}

TEST(ModelRecordsTest, EventSentences) {
    using K = ConversationEvent::Kind;
    const Participant ann{"+1", std::string("Ann"), false}, bob{"bob@x", std::nullopt, false},
        me{"+2", std::string("Owner"), true}, blank{"", std::nullopt, false};
    struct Case {
        ConversationEvent e;
        std::string text;
    } cases[] = {
        {event(K::renamed, ann, std::nullopt, std::string("Trip")), "Ann named the conversation \u201CTrip\u201D"},
        {event(K::renamed, std::nullopt, std::nullopt, std::string("Trip")), "The conversation was named \u201CTrip\u201D"},
        {event(K::renamed, me, std::nullopt, std::string("")), "Me removed the conversation name"},
        {event(K::renamed, blank, std::nullopt), "The conversation name was removed"},
        {event(K::memberAdded, ann, bob), "Ann added bob@x"},
        {event(K::memberAdded, std::nullopt, std::nullopt), "someone was added to the conversation"},
        {event(K::memberAdded, ann, blank), "Ann added someone"},
        {event(K::memberRemoved, me, ann), "Me removed Ann"},
        {event(K::memberRemoved, std::nullopt, bob), "bob@x was removed from the conversation"},
        {event(K::memberLeft, bob, std::nullopt), "bob@x left the conversation"},
        {event(K::memberLeft, std::nullopt, ann), "Ann left the conversation"},
        {event(K::memberLeft, blank, std::nullopt), "someone left the conversation"},
        {event(K::photoChanged, ann, std::nullopt), "Ann changed the group photo"},
        {event(K::photoChanged, std::nullopt, std::nullopt), "The group photo was changed"},
        {event(K::system, ann, std::nullopt), ""},
        {event(K::memberAdded, Participant{"", std::string(""), false}, bob), " added bob@x"},
    };
    // A blank participant reads as absent, which gives the passive or someone wording, while a
    // present empty name prints as empty. A system event has no sentence unless systemText is set.
    for (const Case& c : cases) EXPECT_EQ(c.e.displayText(), c.text);
    ConversationEvent sys = event(K::system, std::nullopt, std::nullopt);
    sys.systemText = "Ann joined";
    EXPECT_EQ(sys.displayText(), "Ann joined");
}

TEST(ModelRecordsTest, EventsBeforeAndAfter) {
    using K = ConversationEvent::Kind;
    // An empty conversation has no events before any date.
    Conversation c;
    EXPECT_TRUE(c.eventsBefore(Date{100}).empty());
    c.events = {event(K::system, std::nullopt, std::nullopt, std::nullopt, "a", 10),
                event(K::system, std::nullopt, std::nullopt, std::nullopt, "shared", 5),
                event(K::system, std::nullopt, std::nullopt, std::nullopt, "late", 50),
                event(K::system, std::nullopt, std::nullopt, std::nullopt, "same", 7)};
    c.earlierEvents = {event(K::memberLeft, std::nullopt, std::nullopt, std::nullopt, "shared", 3),
                       event(K::system, std::nullopt, std::nullopt, std::nullopt, "early-late", 40),
                       event(K::system, std::nullopt, std::nullopt, std::nullopt, "early", 7)};
    Strings ids;
    for (const auto& e : c.eventsBefore(Date{40})) ids.push_back(e.id + "@" + std::to_string(int(e.date.seconds)));
    // The before-40 list takes events from both lists, keeps only those strictly before 40, orders
    // them by date and keeps one event per id. shared appears once with date 3, and on the tie at
    // 7 early comes before same.
    EXPECT_EQ(ids, (Strings{"shared@3", "early@7", "same@7", "a@10"}));
    ids.clear();
    for (const auto& e : c.eventsAfter(Date{7})) ids.push_back(e.id);
    // eventsAfter is strict, so same at 7 is left out. It reads only events, so early-late at 40
    // from earlierEvents does not appear.
    EXPECT_EQ(ids, (Strings{"a", "late"}));
}

TEST(ModelRecordsTest, RedactionRecords) {
    // Each range's first value is raised to at least 0 and its second to at least the first: {-5,
    // 3} gives {0, 3} and {4, 2} gives {4, 4}.
    Redaction r("m", {{-5, 3}, {-5, -2}, {4, 2}, {6, 9}}, true, false);
    EXPECT_EQ(r.ranges.values(), (std::vector<TextRange>{{0, 3}, {0, 0}, {4, 4}, {6, 9}}));
    // Assigning new ranges cleans them the same way.
    r.ranges = std::vector<TextRange>{{2, 1}, {-1, 5}};
    EXPECT_EQ(r.ranges.values(), (std::vector<TextRange>{{2, 2}, {0, 5}}));
    // Valid ranges keep their given order, because normalizedRanges does not sort.
    EXPECT_EQ(Redaction::normalizedRanges({{1, 2}, {0, 0}}), (std::vector<TextRange>{{1, 2}, {0, 0}}));

    Message m = sampleMessage();
    m.mergedIDs = {"macMessages:7", "iPhoneBackup:9"};
    Redaction fromMessage(m, {}, true, true);
    // A redaction built from a message takes that message's evidence ID.
    EXPECT_EQ(fromMessage.messageID, "guid:G-7");
    EXPECT_TRUE(fromMessage.applies(m));
    Message other = sampleMessage();
    other.id = "x", other.evidenceID = "y", other.mergedIDs = {"guid:G-7"};
    // applies also accepts a message whose mergedIDs contain the redaction's ID, and refuses one
    // whose ids and evidence ID all differ once mergedIDs is empty.
    EXPECT_TRUE(fromMessage.applies(other));
    other.mergedIDs = {};
    EXPECT_FALSE(fromMessage.applies(other));

    ExhibitOptions a, b;
    a.timeZone = ZoneRef::named("Europe/Berlin");
    b.timeZone = ZoneRef::named("Europe/Berlin");
    // Options compare and hash by zone, so two refs to one named zone are equal.
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<ExhibitOptions>{}(a), std::hash<ExhibitOptions>{}(b));
    b.timeZone = ZoneRef::named("Europe/Paris");
    EXPECT_NE(a, b);
}

// Parsing the dumped text means the check covers the JSON text, not only the in-memory tree, and
// the dump is printed on failure.
template <class T>
void expectRoundTrip(const T& value) {
    const json stored = toJSON(value);
    const T back = fromJSON<T>(json::parse(stored.dump()));
    EXPECT_EQ(back, value) << stored.dump();
}

TEST(ModelRecordsTest, StoredFormsRoundTrip) {
    // One optional field stays empty, so an absent optional must also round-trip.
    SourceInfo info{SourceKind::iPhoneBackup, "iPhone backup", "/b", std::string("Ann's iPhone"), std::nullopt,
                    Date{123.5}, std::string("+447700900123")};
    expectRoundTrip(info);
    // An empty but present display name must come back present.
    expectRoundTrip(Participant{"h", std::string(""), true});
    expectRoundTrip(sampleMessage());
    Conversation c;
    c.id = "macMessages:1", c.title = "T", c.participants = {{"a", std::nullopt, false}}, c.isGroup = true;
    c.messageCount = 3, c.firstDate = Date{1}, c.chatIdentifier = "chat1";
    ConversationEvent e = event(ConversationEvent::Kind::memberAdded, Participant{"a", std::nullopt, false},
                                Participant{"b", std::string("B"), false});
    e.source = SourceKind::whatsAppMac;
    c.events = {e};
    c.earlierEvents = {event(ConversationEvent::Kind::renamed, std::nullopt, std::nullopt, std::string("N"))};
    expectRoundTrip(c);
    expectRoundTrip(Call{"call:1", Date{5}, 61.5, CallDirection::missed, {"+1", std::nullopt, false}, "FaceTime"});
    ExhibitOptions o;
    o.caseName = "Case", o.batesStart = 7, o.includeCoverPage = true, o.timeZone = ZoneRef::named("America/Sao_Paulo");
    expectRoundTrip(o);
    Redaction r("m", {{1, 4}}, false, true);
    r.terms = {"Ann"}, r.textSHA256 = "ab", r.wordsOnly = true;
    expectRoundTrip(r);

    const json stored = toJSON(info);
    EXPECT_EQ(stored["kind"], "iPhoneBackup");
    // An absent optional is left out of the stored object instead of being written as null.
    EXPECT_FALSE(stored.contains("systemVersion"));
    // Dates are stored as plain seconds.
    EXPECT_EQ(stored["capturedAt"], 123.5);
}

TEST(ModelRecordsTest, StoredFormsAreStrict) {
    json info = toJSON(SourceInfo{SourceKind::macMessages, "Mac", "/p", std::nullopt, std::nullopt, std::nullopt,
                                  std::string("me@x")});
    json noOwner = info;
    noOwner.erase("ownerHandle");
    // A missing ownerHandle decodes as absent, while a missing label, an unknown kind spelling or
    // a mistyped path must throw.
    EXPECT_FALSE(fromJSON<SourceInfo>(noOwner).ownerHandle.has_value());
    json noLabel = info;
    noLabel.erase("label");
    EXPECT_THROW(fromJSON<SourceInfo>(noLabel), ModelDecodingError);
    json badKind = info;
    badKind["kind"] = "MacMessages";
    EXPECT_THROW(fromJSON<SourceInfo>(badKind), ModelDecodingError);
    json badType = info;
    badType["path"] = 3;
    EXPECT_THROW(fromJSON<SourceInfo>(badType), ModelDecodingError);

    json message = toJSON(sampleMessage());
    // Each of these message keys is required, and dropping any one throws.
    for (const char* key : {"reactionEvents", "mergedIDs", "sender", "date", "service", "evidenceID"}) {
        json without = message;
        without.erase(key);
        EXPECT_THROW(fromJSON<Message>(without), ModelDecodingError) << key;
    }
    json attachment = message["attachments"][0];
    attachment.erase("isAvailable");
    EXPECT_THROW(fromJSON<Attachment>(attachment), ModelDecodingError);
    // Stored values are kept as found: no clamping of the part when reading.
    json r = toJSON(sampleMessage().reactionEvents[0]);
    r["part"] = 20000;
    EXPECT_EQ(fromJSON<ReactionEvent>(r).part, 20000);
    json conv = toJSON(Conversation{});
    // earlierEvents is required even when empty.
    conv.erase("earlierEvents");
    EXPECT_THROW(fromJSON<Conversation>(conv), ModelDecodingError);
    json options = toJSON(ExhibitOptions{});
    // An unknown zone name is a decoding error, not a fallback.
    options["timeZone"] = "Mars/Olympus";
    EXPECT_THROW(fromJSON<ExhibitOptions>(options), ModelDecodingError);

    // Redaction is lenient except for messageID.
    const Redaction bare = fromJSON<Redaction>(json{{"messageID", "m"}});
    EXPECT_TRUE(bare.ranges.empty());
    // Missing fields take defaults: text redacted, attachments not, no terms, no hash and not
    // words only.
    EXPECT_TRUE(bare.redactText);
    EXPECT_FALSE(bare.redactAttachments);
    EXPECT_TRUE(bare.terms.empty());
    EXPECT_FALSE(bare.textSHA256.has_value());
    EXPECT_FALSE(bare.wordsOnly);
    EXPECT_THROW(fromJSON<Redaction>(json{{"ranges", json::array()}}), ModelDecodingError);
    EXPECT_EQ(fromJSON<Redaction>(json{{"messageID", "m"}, {"ranges", {{-3, 2}, {5, 1}}}}).ranges.values(),
              (std::vector<TextRange>{{0, 2}, {5, 5}}));
    // An absent hash is left out of the stored form.
    EXPECT_FALSE(toJSON(bare).contains("textSHA256"));
}

TEST(ModelRecordsTest, PythonReadsTheStoredForms) {
    // Writes three stored records to a file and checks them with python3, which asserts a few keys
    // and values and prints ok.
    testsupport::TempDir dir("json");
    json all = json::array({toJSON(sampleMessage()), toJSON(Redaction("m", {{0, 3}}, true, false)),
                            toJSON(ExhibitOptions{})});
    const auto path = dir / "records.json";
    std::ofstream(path) << all.dump();
    // The default options' zone must be written as GMT, UTC or Etc/GMT.
    const std::string command =
        "python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); "
        "assert d[0]['sender']['displayName']=='Ann'; assert d[0]['service']=='SMS'; "
        "assert d[1]['ranges']==[[0,3]]; assert d[2]['timeZone'] in ('GMT','UTC','Etc/GMT'); print('ok')\" " +
        path.string();
    // popen runs the command through the shell, and a null pipe means it could not be started.
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[64] = {};
    // Only the first output line is read, and it is empty when nothing was printed.
    const std::string out = fgets(buffer, sizeof buffer, pipe) ? buffer : "";
    // pclose returns the command's exit status, which a failed Python assertion makes nonzero.
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(out, "ok\n");
}

}  // namespace
