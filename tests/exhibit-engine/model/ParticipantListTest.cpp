/*
 * Checks how ParticipantList records and looks up names and flags by handle, and how it builds the
 * list of other people in a conversation. The first test drives the NameTable and FlagTable
 * helpers directly. The second feeds a conversation, its messages and its sources through the
 * constructor and compares the resulting others and own handles.
 */
#include <gtest/gtest.h>

#include "exhibit-engine/model/ParticipantList.h"

using namespace courtleaf;
using platform::Date;
using Strings = std::vector<std::string>;

namespace {

const std::string N = "7700900123";

// Builds a message whose only meaningful fields are the sender handle, the sender's name and
// whether the owner sent it; every other field is empty or zero.
Message from(std::string handle, std::optional<std::string> name, bool fromMe = false) {
    return Message("m", std::nullopt, Date{0}, std::nullopt, std::nullopt, std::nullopt,
                   Participant{std::move(handle), std::move(name), false}, fromMe, Service::iMessage, "", {}, false,
                   false, {}, std::nullopt, SourceKind::macMessages);
}

TEST(ParticipantListTest, HandleTables) {
    NameTable names;
    ParticipantList::recordName("Ann", "+44 7700 900123", names);
    // The same number written with a leading 0 instead of +44 still takes an order slot, but
    // lookups resolve to the first entry.
    ParticipantList::recordName("Annie", "0" + N, names);
    EXPECT_EQ(ParticipantList::name("0" + N, names), "Ann");  // the earlier entry matches
    EXPECT_EQ(ParticipantList::name("+44" + N, names), "Ann");
    EXPECT_EQ(names.nextOrder, 2);
    // The compact form of an already recorded number leaves nextOrder at 2 and the stored name at
    // Ann, so the first write for a handle wins.
    ParticipantList::recordName("Other", "+447700900123", names);
    EXPECT_EQ(names.nextOrder, 2);
    EXPECT_EQ(names.exact.at("+44" + N).value, "Ann");
    // A handle of only spaces and a direction mark is ignored and takes no order slot.
    ParticipantList::recordName("Nobody", " \u200E ", names);
    EXPECT_EQ(names.nextOrder, 2);
    EXPECT_EQ(ParticipantList::name("", names), std::nullopt);
    EXPECT_EQ(ParticipantList::name("bob@example.com", names), std::nullopt);

    FlagTable flags;
    ParticipantList::recordFlag(false, "bob@example.com", flags);
    EXPECT_EQ(ParticipantList::flag("BOB@example.com", flags), false);
    EXPECT_EQ(ParticipantList::flag("carl@example.com", flags), std::nullopt);
}

TEST(ParticipantListTest, BuildingTheList) {
    Conversation c;
    // The second participant is the first number written another way, so it is dropped as a
    // duplicate and its name Dup is not carried over.
    c.participants = {{"+44" + N, std::nullopt, false}, {"0" + N, std::string("Dup"), false},
                      {"me@example.com", std::nullopt, true}};
    std::vector<SourceInfo> sources = {
        {SourceKind::macMessages, "Mac", "/", std::nullopt, std::nullopt, std::nullopt, std::string("me@example.com")},
        {SourceKind::iPhoneBackup, "iPhone", "/", std::nullopt, std::nullopt, std::nullopt, std::string("Me")},
        {SourceKind::iPhoneBackup, "iPhone", "/", std::nullopt, std::nullopt, std::nullopt, std::string("+15551234567")}};
    std::vector<Message> messages = {from("bob@example.com", std::nullopt), from("carl@x", std::string("Carl")),
                                     from("bob@example.com", std::string("Bob")), from("carl@x", std::nullopt),
                                     from("me@example.com", std::nullopt, true)};
    ConversationEvent e;
    e.actor = Participant{"+15551234567", std::nullopt, true};
    e.target = Participant{"dora@x", std::string("Dora"), false};
    c.events = {e};
    ConversationEvent earlier;
    earlier.target = Participant{"eve@x", std::nullopt, false};
    c.earlierEvents = {earlier};

    const ParticipantList list(c, messages, sources);
    Strings handles;
    for (const Participant& p : list.others) {
        handles.push_back(p.handle + "/" + p.displayName.value_or("-"));
        EXPECT_FALSE(p.isMe);
    }
    // Bob's name comes from a later message because the first has none, eve from earlierEvents
    // comes before dora from events, and own handles and the isMe event actor are left out.
    EXPECT_EQ(handles, (Strings{"+44" + N + "/-", "bob@example.com/Bob", "carl@x/Carl", "eve@x/-", "dora@x/Dora"}));
    EXPECT_EQ(list.ownHandles, (Strings{"+15551234567", "me@example.com"}));
    EXPECT_EQ(list, ParticipantList(c, messages, sources));
    EXPECT_EQ(std::hash<ParticipantList>{}(list), std::hash<ParticipantList>{}(ParticipantList(c, messages, sources)));
}

}  // namespace
