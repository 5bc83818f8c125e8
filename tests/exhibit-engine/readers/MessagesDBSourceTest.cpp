/*
 * Exercises MessagesDBSource against small chat.db files that the test database builder writes
 * into temporary directories. Each database is written inside an inner scope, so the builder is
 * destroyed before MessagesDBSource::open reads the file. The tests then check how open chooses
 * the owner handle and the attachment lookup, and how conversations get their titles and
 * participants. They also check read issues, the date window, reaction grouping, cancellation,
 * concurrent reads and a callback that re-enters the source. macInfo and names supply one fixed
 * SourceInfo and one contact lookup that most tests share.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "exhibit-engine/readers/MessagesDBSource.h"
#include "support/MessagesDatabaseBuilder.h"
#include "support/TempDir.h"
#include "support/TypedStreamBuilder.h"

namespace fs = std::filesystem;
using namespace courtleaf;
using testsupport::Cell;
using Builder = testsupport::MessagesDatabaseBuilder;
using Location = MessagesDBSource::AttachmentLocation;
using platform::Date;
using Strings = std::vector<std::string>;

namespace {

// The optional argument becomes info().ownerHandle. Tests pass one to see whether it overrides the
// handle that the source finds in the database.
SourceInfo macInfo(std::optional<std::string> owner = std::nullopt) {
    return {SourceKind::macMessages, "This Mac", "/chat.db", std::nullopt, std::nullopt, std::nullopt, std::move(owner)};
}

// Knows exactly two handles and returns nullopt for every other one. A participant without a name
// therefore keeps its raw handle, as the "Ann, carl@x" title shows.
MessagesDBSource::ContactLookup names() {
    return [](const std::string& h) -> std::optional<std::string> {
        if (h == "+447700900123") return "Ann";
        if (h == "bob@x") return "Bob";
        return std::nullopt;
    };
}


// open's optional arguments are, in order: contact lookup, path resolver, me handle and attachment
// locator. This test checks which of them wins when several are given.
TEST(MessagesDBSourceTest, OpeningChoices) {
    testsupport::TempDir dir("open");
    {
        Builder b(dir / "chat.db");
        const auto chat = b.addChat({.guid = "c"});
        // The one outgoing message's destinationCallerID is the owner handle found in the
        // database. The source falls back to it when neither a me handle nor info.ownerHandle is
        // given.
        const auto m = b.addMessage(chat, {.text = "x", .date = Cell::integer(1), .isFromMe = 1, .destinationCallerID = "+15551234567"});
        const auto a = b.addAttachment({.filename = "/elsewhere/file.jpg"});
        b.joinAttachment(m, a);
    }
    // meHandle, then info.ownerHandle, then the database's own handle.
    EXPECT_EQ(MessagesDBSource::open(dir / "chat.db", macInfo())->meHandle(), "+15551234567");
    // With no owner in the SourceInfo, the handle found in the database is also written back into
    // info().ownerHandle.
    EXPECT_EQ(MessagesDBSource::open(dir / "chat.db", macInfo())->info().ownerHandle, "+15551234567");
    auto withInfo = MessagesDBSource::open(dir / "chat.db", macInfo("me@x"));
    EXPECT_EQ(withInfo->meHandle(), "me@x");
    EXPECT_EQ(withInfo->info().ownerHandle, "me@x");
    // The fifth argument sets meHandle only. The SourceInfo keeps the owner handle it came with.
    auto withMe = MessagesDBSource::open(dir / "chat.db", macInfo("info@x"), {}, {}, std::string("arg@x"));
    EXPECT_EQ(withMe->meHandle(), "arg@x");
    EXPECT_EQ(withMe->info().ownerHandle, "info@x");  // a given owner handle is never replaced

    // A locator wins over a resolver; a resolver wins over the default.
    const auto attachmentOf = [](const std::shared_ptr<MessagesDBSource>& s) {
        return s->contents("c", std::nullopt, std::nullopt).messages.at(0).attachments.at(0);
    };
    // All three openings read the same attachment stored at /elsewhere/file.jpg. Here the locator
    // reports it available without a path, so localURL stays empty even though a resolver is also
    // given.
    auto located = MessagesDBSource::open(
        dir / "chat.db", macInfo(), {}, [](const std::string&) { return std::optional<fs::path>("/resolved"); },
        std::nullopt, [](const std::string&) { return Location::available(); });
    EXPECT_TRUE(attachmentOf(located).isAvailable);
    EXPECT_FALSE(attachmentOf(located).localURL.has_value());
    auto resolved = MessagesDBSource::open(dir / "chat.db", macInfo(), {},
                                           [](const std::string&) { return std::optional<fs::path>("/resolved"); });
    EXPECT_EQ(attachmentOf(resolved).localURL, fs::path("/resolved"));
    auto byDefault = MessagesDBSource::open(dir / "chat.db", macInfo());
    // With neither a locator nor a resolver, the default lookup does not find /elsewhere/file.jpg,
    // so the attachment is reported unavailable.
    EXPECT_FALSE(attachmentOf(byDefault).isAvailable);

    // An existing but empty file fails Messages-database validation. A missing file already fails
    // in the SQLite reader, which is why the two cases throw different error types.
    testsupport::makeEmptyFile(dir / "empty.db");
    EXPECT_THROW(MessagesDBSource::open(dir / "empty.db", macInfo()), MessagesDatabaseError);
    EXPECT_THROW(MessagesDBSource::open(dir / "none.db", macInfo()), SQLiteReaderError);
    // With an empty second argument, location reports any path as missing.
    EXPECT_EQ(MessagesDBSource::location("x", {}), Location::missing());
}

// Builds a fake home that holds an attachment, a sticker, a hard-linked file, a symlink and a file
// outside the Messages folders. The default locator must return a path only for a regular, singly
// linked file under Attachments or StickerCache, whether the path is written with ~ or as an
// absolute path.
TEST(MessagesDBSourceTest, DefaultResolverInAFakeHome) {
    testsupport::TempDir home("home");
    const fs::path attachments = home / "Library/Messages/Attachments", stickers = home / "Library/Messages/StickerCache";
    testsupport::writeFile(attachments / "ab/12/photo.jpg", "jpeg");
    testsupport::writeFile(stickers / "s/sticker.heic", "heic");
    testsupport::writeFile(attachments / "ab/linked.jpg", "x");
    // The second hard link gives linked.jpg a link count of two. The case table expects that file
    // to be refused.
    ASSERT_EQ(::link((attachments / "ab/linked.jpg").c_str(), (home / "second-link.jpg").c_str()), 0);
    // The symlink leads to a valid attachment, yet the case table expects it to be refused.
    fs::create_symlink(attachments / "ab/12/photo.jpg", attachments / "ab/symlink.jpg");
    testsupport::writeFile(home / "outside.txt", "secret");
    const auto resolve = MessagesDBSource::defaultAttachmentLocator(home.path());
    struct Case {
        std::string stored;
        std::optional<fs::path> expected;
    } cases[] = {
        {"~/Library/Messages/Attachments/ab/12/photo.jpg", attachments / "ab/12/photo.jpg"},
        {(attachments / "ab/12/photo.jpg").string(), attachments / "ab/12/photo.jpg"},
        {"~/Library/Messages/StickerCache/s/sticker.heic", stickers / "s/sticker.heic"},
        {"~", std::nullopt},
        {"~/Library/Messages/Attachments/ab/symlink.jpg", std::nullopt},
        {"~/Library/Messages/Attachments/ab/linked.jpg", std::nullopt},  // a second hard link
        {"~/Library/Messages/Attachments/../../../outside.txt", std::nullopt},
        {(home / "outside.txt").string(), std::nullopt},
        {std::string("~/Library/Messages/Attachments/ab/12/photo.jpg") + std::string(1, '\0') + "x", std::nullopt},
        {"~/Library/Messages/Attachments/ab/12", std::nullopt},
        {"~/Library/Messages/Attachments/ab/missing.jpg", std::nullopt},
    };
    // Each failure is labelled with its stored string. The refused inputs are: a bare ~, a
    // symlink, a file with a second hard link, a .. escape, an absolute path outside the roots, an
    // embedded NUL, a directory and a missing file.
    for (const Case& c : cases) EXPECT_EQ(resolve(c.stored), c.expected) << c.stored;

    // A root that is itself a link: the file is found where the link leads
    // (both sides are compared with their links resolved).
    testsupport::TempDir other("elsewhere");
    testsupport::writeFile(other / "Attachments/f.jpg", "x");
    fs::create_directories(other / "home/Library/Messages");
    // Here the Attachments root itself is a directory symlink that points outside the home. The
    // expected result keeps the path as written under home, not the link's target.
    fs::create_directory_symlink(other / "Attachments", other / "home/Library/Messages/Attachments");
    const auto viaLink = MessagesDBSource::defaultAttachmentLocator(other / "home");
    EXPECT_EQ(viaLink("~/Library/Messages/Attachments/f.jpg"), other / "home/Library/Messages/Attachments/f.jpg");
}

// Five chat rows cover the title rules: display name, member names, empty identifier, bare GUID
// and a repeated GUID. The test also checks participant order, message counts and dates, and what
// still works after close.
TEST(MessagesDBSourceTest, ConversationsTitlesAndIssues) {
    testsupport::TempDir dir("conversations");
    {
        Builder b(dir / "chat.db");
        const auto ann = b.addHandle("+447700900123"), carl = b.addHandle("carl@x"), dora = b.addHandle("dora@x");
        // Named group chat. Its participants come out as the member first, then the owner taken
        // from lastAddressedHandle, then dora, who only sent a message.
        const auto named = b.addChat({.guid = "named", .displayName = "Trip", .style = 43, .lastAddressedHandle = "me@x"});
        b.addMember(named, ann);
        b.addMessage(named, {.text = "x", .date = Cell::integer(10), .handleID = dora});
        b.addMessage(named, {.text = "y", .date = Cell::integer(20), .handleID = ann});
        // Empty displayName and two members, so the title joins each member's contact name or
        // handle with ", ". There is no lastAddressedHandle, so the owner comes from the me handle
        // given to open.
        const auto members = b.addChat({.guid = "members", .chatIdentifier = "chat1", .displayName = "", .style = 43});
        b.addMember(members, ann);
        b.addMember(members, carl);
        // An empty chatIdentifier with no display name gives an empty title. The bare chat below,
        // which has neither field, is titled with its GUID.
        b.addChat({.guid = "ident", .chatIdentifier = "", .style = 45});
        b.addChat({.guid = "bare", .style = 45});
        // A second row that reuses the GUID "named" is still listed as a conversation of its own,
        // after the others.
        b.addChat({.guid = "named", .displayName = "Second row"});
    }
    auto source = MessagesDBSource::open(dir / "chat.db", macInfo(), names(), {}, std::string("owner@x"));
    const auto list = source->conversations();
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0].title, "Trip");
    EXPECT_EQ(list[0].messageCount, 2);
    EXPECT_EQ(list[0].firstDate, Date{10});
    EXPECT_EQ(list[0].lastDate, Date{20});
    ASSERT_EQ(list[0].participants.size(), 3u);
    EXPECT_EQ(list[0].participants[0], (Participant{"+447700900123", std::string("Ann"), false}));
    EXPECT_EQ(list[0].participants[1], (Participant{"me@x", std::nullopt, true}));
    EXPECT_EQ(list[0].participants[2], (Participant{"dora@x", std::nullopt, false}));  // a former member
    EXPECT_TRUE(list[0].isGroup);
    EXPECT_EQ(list[1].title, "Ann, carl@x");
    EXPECT_EQ(list[1].messageCount, 0);
    EXPECT_FALSE(list[1].firstDate.has_value());
    // This chat has no lastAddressedHandle, so the owner participant appended after the two
    // members is owner@x from open.
    EXPECT_EQ(list[1].participants[2], (Participant{"owner@x", std::nullopt, true}));
    EXPECT_EQ(list[2].title, "");
    EXPECT_EQ(list[3].title, "bare");
    EXPECT_EQ(list[4].id, "named");  // two rows with one GUID: two conversations
    EXPECT_EQ(list[0].source, SourceKind::macMessages);
    EXPECT_TRUE(source->readIssues().empty());

    // Contents of a repeated GUID come from the first row.
    EXPECT_EQ(source->contents("named", std::nullopt, std::nullopt).messages.size(), 2u);
    // Caches outlive close(); reads that need the database fail, unknown chats stay empty.
    source->close();
    EXPECT_FALSE(source->sourceUnchanged());
    EXPECT_EQ(source->conversations(), list);
    EXPECT_THROW(source->contents("named", std::nullopt, std::nullopt), SQLiteReaderError);
    EXPECT_TRUE(source->contents("nope", std::nullopt, std::nullopt).messages.empty());

    // An owner participant with an empty handle is still there.
    auto anonymous = MessagesDBSource::open(dir / "chat.db", macInfo());
    EXPECT_EQ(anonymous->conversations()[3].participants.back(), (Participant{"", std::nullopt, true}));
}

// handle is built as a view, and twelve messages are added under chat 0, which no chat row
// matches. The issues are expected in order: first the view note, then the count of message rows
// that could not be linked.
TEST(MessagesDBSourceTest, UnlinkedMessagesAreAReadIssue) {
    testsupport::TempDir dir("issues");
    {
        Builder b(dir / "chat.db", {.handleAsView = true});
        for (int i = 0; i < 12; ++i) b.addMessage(0, {.text = "orphan", .date = Cell::integer(i + 1)});
    }
    auto source = MessagesDBSource::open(dir / "chat.db", macInfo());
    const Strings issues = source->readIssues();
    ASSERT_EQ(issues.size(), 2u);
    EXPECT_TRUE(issues[0].starts_with("the database has a view in place of the table(s) handle"));
    EXPECT_EQ(issues[1],
              "no readable messages: the database has 12 message row(s), but none of them could be linked to a "
              "conversation (the database may be damaged)");
    // Read issues are kept in memory, so closing the source does not change them.
    source->close();
    EXPECT_EQ(source->readIssues(), issues);
}

// Shared database for the contents tests. It has a one-to-one SMS chat with window edges, undated
// rows and five reactions, and a group chat with member events, senders, an unsent message and
// attachments. rows holds what addMessage returned for the message with attachments; that value
// reappears in its id-based evidence ID.
struct ChatFixture {
    testsupport::TempDir dir{"contents"};
    std::shared_ptr<MessagesDBSource> source;
    std::int64_t rows = 0;

    ChatFixture() {
        {
            Builder b(dir / "chat.db");
            const auto ann = b.addHandle("+447700900123"), bob = b.addHandle("bob@x"), carl = b.addHandle("carl@x");
            const auto one = b.addChat({.guid = "one", .serviceName = "SMS", .style = 45});
            b.addMember(one, ann);
            const auto group = b.addChat({.guid = "group", .style = 43, .lastAddressedHandle = "+15550000000"});
            b.addMember(group, ann);
            b.addMember(group, bob);
            // One-to-one chat: window, undated, reactions.
            b.addMessage(one, {.guid = "early", .text = "before", .date = Cell::integer(99)});
            b.addMessage(one, {.guid = "A", .text = "at the start", .date = Cell::integer(100), .handleID = ann,
                               .service = std::nullopt});
            b.addMessage(one, {.guid = "late", .text = "after", .date = Cell::integer(201)});
            b.addMessage(one, {.guid = "B", .text = "at the end", .date = Cell::integer(200), .isFromMe = 1,
                               .service = "iMessage"});
            // Of these two undated rows, only the text row is counted: the test expects undated to
            // be 1, so the undated event (itemType 1) is not counted.
            b.addMessage(one, {.guid = "undated", .text = "no date", .date = Cell::null()});
            b.addMessage(one, {.guid = "undated event", .date = Cell::null(), .itemType = 1});
            // r1 to r5 all target A, through the p:N/ or bp: forms. r1 at date 50 lies outside the
            // window but still attaches to A. r2 at 150 comes out as a removal of kind 2001.
            b.addMessage(one, {.guid = "r1", .text = "Liked", .date = Cell::integer(50), .handleID = ann,
                               .associatedMessageGUID = "p:0/A", .associatedMessageType = 2001,
                               .associatedMessageEmoji = "\U0001F44D"});
            b.addMessage(one, {.guid = "r2", .text = "un-liked", .date = Cell::integer(150), .handleID = ann,
                               .associatedMessageGUID = "p:0/A", .associatedMessageType = 3001});
            b.addMessage(one, {.guid = "r3", .date = Cell::integer(160), .isFromMe = 1, .associatedMessageGUID = "bp:A",
                               .associatedMessageType = 2006, .associatedMessageEmoji = "\U0001F600"});
            // handleID 0 matches no handle row, so this reaction's actor is shown as Unknown.
            b.addMessage(one, {.guid = "r4", .date = Cell::integer(170), .handleID = 0, .associatedMessageGUID = "p:2/A",
                               .associatedMessageType = 2000});
            // Part 10001 is above the accepted range, so the event's part reads as 0.
            b.addMessage(one, {.guid = "r5", .date = Cell::integer(180), .handleID = ann,
                               .associatedMessageGUID = "p:10001/A", .associatedMessageType = 2003});
            // Group chat: events, senders, unsent, attachments, ordering.
            b.addMessage(group, {.guid = "rename-early", .date = Cell::integer(90), .handleID = bob, .itemType = 2,
                                 .groupTitle = "Old"});
            b.addMessage(group, {.guid = "added", .date = Cell::integer(110), .isFromMe = 1, .itemType = 1,
                                 .otherHandle = carl});
            b.addMessage(group, {.guid = "removed", .date = Cell::integer(111), .handleID = bob, .itemType = 1,
                                 .otherHandle = carl, .groupActionType = 1});
            // Neither this group action type 5 row nor the itemType 6 row below yields an event.
            // The expected list has no entry for them.
            b.addMessage(group, {.guid = "odd action", .date = Cell::integer(112), .handleID = bob, .itemType = 1,
                                 .groupActionType = 5});
            // A rename with no group title and no handle. It reads "The conversation name was
            // removed" and has no actor.
            b.addMessage(group, {.guid = "renamed", .date = Cell::integer(113), .itemType = 2});
            b.addMessage(group, {.guid = "photo", .date = Cell::integer(114), .handleID = bob, .itemType = 3,
                                 .groupActionType = 1});
            b.addMessage(group, {.guid = "left", .date = Cell::integer(115), .handleID = carl, .itemType = 3});
            b.addMessage(group, {.guid = "kicked", .date = Cell::integer(116), .handleID = bob, .itemType = 3,
                                 .otherHandle = carl});
            b.addMessage(group, {.guid = "other item", .date = Cell::integer(117), .itemType = 6});
            b.addMessage(group, {.guid = "no handle", .text = "who?", .date = Cell::integer(130)});
            b.addMessage(group, {.guid = "same-2", .text = "second", .date = Cell::integer(140), .handleID = bob});
            // Retracted at 142 after an edit at 141. The message counts as unsent, its text is
            // empty, and both the edit date and isEdited are cleared.
            b.addMessage(group, {.guid = "unsent", .date = Cell::integer(140), .dateEdited = Cell::integer(141),
                                 .dateRetracted = Cell::integer(142), .handleID = bob});
            // A date stored in nanoseconds reads as 135 seconds, so this row sorts between 130 and
            // 140.
            b.addMessage(group, {.guid = "ns", .text = "nanoseconds", .date = Cell::integer(135LL * 1000000000), .handleID = bob});
            // An empty GUID reads as no GUID, so the evidence ID falls back to the row id. Text
            // made only of U+FFFC comes out empty, and the message's own service "rcs" is used.
            const auto withFiles = b.addMessage(group, {.guid = "", .text = "\uFFFC", .date = Cell::integer(150),
                                                        .handleID = bob, .service = "rcs"});
            // First attachment: no fields, so it gets a generated "attachment:" id and an
            // "attachment-" filename. Second: empty GUID, so id "" and a filename taken from the
            // path's last part. Third: its transferName becomes the filename.
            b.joinAttachment(withFiles, b.addAttachment({}));
            b.joinAttachment(withFiles, b.addAttachment({.guid = "", .filename = "~/Library/Messages/Attachments/x/IMG_1.jpg"}));
            b.joinAttachment(withFiles, b.addAttachment({.guid = "G", .filename = "/a/b.png", .mimeType = "image/png",
                                                        .totalBytes = 9, .transferName = "Shown.png"}));
            rows = withFiles;
        }
        // The locator maps only /a/b.png to a local file. Every other path is reported missing.
        source = MessagesDBSource::open(dir / "chat.db", macInfo(), names(), {}, std::string("owner@x"),
                                        [](const std::string& p) {
                                            return p == "/a/b.png" ? Location::file("/local/b.png") : Location::missing();
                                        });
    }
};

TEST(MessagesDBSourceTest, WindowAndReactions) {
    ChatFixture f;
    // Both bounds are inclusive, so A at 100 and B at 200 are kept, while rows at 99 and 201 are
    // left out.
    const auto c = f.source->contents("one", Date{100}, Date{200});
    Strings guids;
    for (const auto& m : c.messages) guids.push_back(m.guid.value_or("-"));
    EXPECT_EQ(guids, (Strings{"A", "B"}));  // both bounds inclusive; earlier and later rows nowhere
    EXPECT_EQ(c.undated, 1);
    EXPECT_TRUE(c.events.empty());
    EXPECT_TRUE(c.earlierEvents.empty());
    const Message& a = c.messages[0];
    // A was the second message written, and its id is the source kind followed by that number.
    EXPECT_EQ(a.id, "macMessages:2");
    // A message with a GUID gets a GUID-based evidence ID. The group test below covers the
    // id-based form.
    EXPECT_EQ(a.evidenceID, "guid:A");
    EXPECT_EQ(a.sender, (Participant{"+447700900123", std::string("Ann"), false}));
    EXPECT_EQ(a.service, Service::sms);  // from the chat's service name
    // All five reaction rows attach to A, in date order 50, 150, 160, 170, 180, even though 50
    // lies outside the window.
    ASSERT_EQ(a.reactionEvents.size(), 5u);
    const auto& liked = a.reactionEvents[0];
    EXPECT_EQ(liked.kind, 2001);
    EXPECT_EQ(liked.part, 0);
    EXPECT_FALSE(liked.isRemoval);
    EXPECT_EQ(liked.emoji, std::nullopt);  // only 2006 keeps its emoji
    EXPECT_EQ(liked.actorName, "Ann");
    EXPECT_EQ(liked.date, Date{50});  // outside the window, still reaching A
    EXPECT_TRUE(a.reactionEvents[1].isRemoval);
    EXPECT_EQ(a.reactionEvents[1].kind, 2001);
    EXPECT_EQ(a.reactionEvents[2].emoji, "\U0001F600");
    EXPECT_TRUE(a.reactionEvents[2].isFromMe);
    EXPECT_EQ(a.reactionEvents[2].actorHandle, "");
    EXPECT_EQ(a.reactionEvents[3].part, 2);
    EXPECT_EQ(a.reactionEvents[3].actorName, "Unknown");
    EXPECT_EQ(a.reactionEvents[4].part, 0);
    // The summary lists only reactions still in place. r2 cancels r1, leaving r3, r4 and r5 in
    // date order. r4's part 2 is shown as item 3.
    EXPECT_EQ(a.reactions, (Strings{"Reacted \U0001F600 by Me", "Loved (item 3) by Unknown", "Laughed at by Ann"}));
    const Message& b = c.messages[1];
    EXPECT_TRUE(b.isFromMe);
    // B is from me and has no handle, so its sender is the owner handle given to open.
    EXPECT_EQ(b.sender, (Participant{"owner@x", std::nullopt, true}));
    EXPECT_EQ(b.service, Service::iMessage);

    // With no window, the four dated text rows remain. Reaction rows, undated rows and event rows
    // are not counted as messages.
    EXPECT_EQ(f.source->contents("one", std::nullopt, std::nullopt).messages.size(), 4u);
    const auto unknown = f.source->contents("missing", std::nullopt, std::nullopt);
    EXPECT_TRUE(unknown.messages.empty());
    EXPECT_EQ(unknown.undated, 0);
    // The pair's second value is the undated count, which agrees with contents.
    EXPECT_EQ(f.source->messagesAndUndatedCount("one", std::nullopt, std::nullopt).second, 1);
}

TEST(MessagesDBSourceTest, GroupEventsSendersAndAttachments) {
    ChatFixture f;
    // Only a lower bound of 100. rename-early at 90 goes to earlierEvents and the six later events
    // go to events.
    const auto c = f.source->contents("group", Date{100}, std::nullopt);
    using K = ConversationEvent::Kind;
    ASSERT_EQ(c.earlierEvents.size(), 1u);
    EXPECT_EQ(c.earlierEvents[0].kind, K::renamed);
    EXPECT_EQ(c.earlierEvents[0].newTitle, "Old");
    std::vector<std::string> texts;
    for (const auto& e : c.events) texts.push_back(e.displayText());
    // The kicked row, itemType 3 with an other handle, reads the same as the removed row, "Bob
    // removed carl@x".
    EXPECT_EQ(texts, (Strings{"Me added carl@x", "Bob removed carl@x", "The conversation name was removed",
                              "Bob changed the group photo", "carl@x left the conversation", "Bob removed carl@x"}));
    // The "added" event is from me, and its actor is the chat's lastAddressedHandle, not owner@x
    // from open.
    EXPECT_EQ(c.events[0].actor, (Participant{"+15550000000", std::nullopt, true}));  // the chat's own handle
    EXPECT_EQ(c.events[2].newTitle, "");
    EXPECT_FALSE(c.events[2].actor.has_value());  // no handle: no actor, no fallback
    // "added" is the thirteenth message row the fixture writes.
    EXPECT_EQ(c.events[0].id, "macMessages:" + std::to_string(13));

    Strings order;
    for (const auto& m : c.messages) order.push_back(m.guid.value_or("-") + "@" + std::to_string(int(m.date.seconds)));
    // Rows are ordered by date. same-2 and unsent share 140 and keep the order they were written
    // in.
    EXPECT_EQ(order, (Strings{"no handle@130", "ns@135", "same-2@140", "unsent@140", "-@150"}));
    // The group has two members, so a message with no handle is not given to either one and reads
    // as Unknown.
    EXPECT_EQ(c.messages[0].sender.handle, "Unknown");  // two members: no single-member fallback
    const Message& unsent = c.messages[3];
    EXPECT_TRUE(unsent.isUnsent);
    EXPECT_EQ(unsent.text, "");
    EXPECT_FALSE(unsent.dateEdited.has_value());
    EXPECT_EQ(unsent.dateUnsent, Date{142});
    EXPECT_FALSE(unsent.isEdited);
    const Message& files = c.messages[4];
    EXPECT_EQ(files.guid, std::nullopt);
    EXPECT_EQ(files.evidenceID, "id:macMessages:" + std::to_string(f.rows));
    EXPECT_EQ(files.service, Service::rcs);
    EXPECT_EQ(files.text, "");
    ASSERT_EQ(files.attachments.size(), 3u);
    // The three attachments keep the order they were joined in.
    EXPECT_TRUE(files.attachments[0].id.starts_with("attachment:"));
    EXPECT_TRUE(files.attachments[0].filename.starts_with("attachment-"));
    EXPECT_FALSE(files.attachments[0].isAvailable);
    EXPECT_EQ(files.attachments[1].id, "");
    EXPECT_EQ(files.attachments[1].filename, "IMG_1.jpg");
    EXPECT_EQ(files.attachments[2].filename, "Shown.png");
    EXPECT_EQ(files.attachments[2].localURL, fs::path("/local/b.png"));
    EXPECT_TRUE(files.attachments[2].isAvailable);
    EXPECT_EQ(files.attachments[2].byteCount, 9);
}

// A message with no handle in a chat that has exactly one member is attributed to that member,
// with the lookup's name.
TEST(MessagesDBSourceTest, SingleMemberSenderFallback) {
    testsupport::TempDir dir("fallback");
    {
        Builder b(dir / "chat.db");
        const auto ann = b.addHandle("+447700900123");
        const auto chat = b.addChat({.guid = "c"});
        b.addMember(chat, ann);
        b.addMessage(chat, {.text = "hi", .date = Cell::integer(1)});
    }
    auto source = MessagesDBSource::open(dir / "chat.db", macInfo(), names());
    EXPECT_EQ(source->messages("c", std::nullopt, std::nullopt).at(0).sender,
              (Participant{"+447700900123", std::string("Ann"), false}));
}

// Writes 2500 messages, then checks three things. A stop callback that trips on call 1, 2, 3 or 5
// makes contents throw Cancelled. One that never trips returns every message. Two threads reading
// at once each get the same result as a serial read.
TEST(MessagesDBSourceTest, CancellationAndThreads) {
    testsupport::TempDir dir("cancel");
    {
        Builder b(dir / "chat.db");
        const auto chat = b.addChat({.guid = "c"});
        b.begin();
        for (int i = 0; i < 2500; ++i) b.addMessage(chat, {.text = "m", .date = Cell::integer(i + 1)});
        b.commit();
    }
    auto source = MessagesDBSource::open(dir / "chat.db", macInfo());
    for (int tripAt : {1, 2, 3, 5}) {
        int calls = 0;
        // Returns true from its tripAt-th call on, so cancellation is seen no later than that
        // poll.
        const auto stop = [&] { return ++calls >= tripAt; };
        EXPECT_THROW(source->contents("c", std::nullopt, std::nullopt, stop), Cancelled) << tripAt;
    }
    int calls = 0;
    EXPECT_EQ(source->contents("c", std::nullopt, std::nullopt, [&] { return ++calls > 1000000; }).messages.size(), 2500u);

    const auto serial = source->contents("c", std::nullopt, std::nullopt).messages;
    std::vector<Message> a, b;
    // Both threads share one source. Each result must equal the serial read above, message by
    // message.
    std::thread t1([&] { a = source->contents("c", std::nullopt, std::nullopt).messages; });
    std::thread t2([&] { b = source->contents("c", std::nullopt, std::nullopt).messages; });
    t1.join();
    t2.join();
    EXPECT_EQ(a, serial);
    EXPECT_EQ(b, serial);
}

// The contact lookup calls back into the same source. conversations must fail with logic_error
// rather than deadlock, and must release its lock.
TEST(MessagesDBSourceTest, CallbackIntoTheSourceFails) {
    testsupport::TempDir dir("reenter");
    {
        Builder b(dir / "chat.db");
        const auto ann = b.addHandle("ann@x");
        const auto chat = b.addChat({.guid = "c"});
        b.addMember(chat, ann);
    }
    std::shared_ptr<MessagesDBSource> source;
    // source is captured by reference and is assigned before conversations runs, so the callback
    // reaches the opened source.
    source = MessagesDBSource::open(dir / "chat.db", macInfo(), [&](const std::string&) -> std::optional<std::string> {
        source->readIssues();
        return std::nullopt;
    });
    EXPECT_THROW(source->conversations(), std::logic_error);
    EXPECT_NO_THROW(source->readIssues());  // the lock was released
}

}  // namespace
