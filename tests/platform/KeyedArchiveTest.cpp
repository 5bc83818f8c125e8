/*
 * Tests the keyed-archive reader by building archives as property-list values, writing them as
 * binary or XML bytes with the test plist writer, and parsing them back through Archive::parse or
 * the Archive constructor. archive() lays out the three top-level keys the reader checks. parsed()
 * turns a value into the byte span that Archive::parse takes, so every lookup runs once for each
 * form.
 */
#include <gtest/gtest.h>

#include "platform/KeyedArchive.h"
#include "support/PlistWriter.h"

using namespace platform::keyedarchive;
namespace pl = testsupport::plist;

namespace {

pl::Value archive(std::vector<pl::Value> objects, pl::Value root = pl::uid(1)) {
    return pl::dict({{"$archiver", pl::str("NSKeyedArchiver")},
                     {"$top", pl::dict({{"root", std::move(root)}})},
                     {"$objects", pl::array(std::move(objects))}});
}

Archive parsed(const pl::Value& v, bool xml) {
    const std::string bytes = xml ? pl::toXMLPlist(v) : pl::toBinaryPlist(v);
    return Archive::parse(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

TEST(KeyedArchive, ResolvesObjectsClassesAndMembersInBothForms) {
    // Object 0 is the "$null" placeholder, so the uid(0) under Gone must come back from member()
    // as nullptr. uid(2) and uid(3) resolve to the class dictionary and to the string.
    const auto v = archive({pl::str("$null"),
                            pl::dict({{"$class", pl::uid(2)}, {"Name", pl::uid(3)}, {"Gone", pl::uid(0)}, {"N", pl::integer(5)}}),
                            pl::dict({{"$classname", pl::str("Thing")}}), pl::str("hello")});
    for (const bool xml : {false, true}) {
        const Archive a = parsed(v, xml);
        EXPECT_EQ(a.className(a.root()), "Thing");
        ASSERT_NE(a.member(a.root(), "Name"), nullptr);
        EXPECT_EQ(a.member(a.root(), "Name")->string, "hello");
        EXPECT_EQ(a.member(a.root(), "Gone"), nullptr);
        EXPECT_EQ(a.member(a.root(), "N")->integer, 5);
        const auto expanded = a.expand(a.root());
        EXPECT_EQ(expanded.find("Name")->string, "hello");
        EXPECT_EQ(expanded.find("$class")->find("$classname")->string, "Thing");
    }
}

TEST(KeyedArchive, RefusesBadLayoutsReferencesAndCycles) {
    EXPECT_THROW(Archive(pl::array({})), KeyedArchiveError);
    EXPECT_THROW(Archive(pl::dict({{"$archiver", pl::str("NSArchiver")}})), KeyedArchiveError);
    // Only objects 0 and 1 exist, so a root of uid(7) is out of range. The next line gives a root
    // that is not a uid at all.
    EXPECT_THROW(Archive(archive({pl::str("$null")}, pl::uid(7))), KeyedArchiveError);
    EXPECT_THROW(Archive(archive({pl::str("$null")}, pl::str("root"))), KeyedArchiveError);
    const Archive a(archive({pl::str("$null"), pl::dict({{"self", pl::uid(1)}, {"far", pl::uid(9)}})}));
    EXPECT_THROW(a.expand(a.root()), KeyedArchiveError);
    EXPECT_THROW(a.member(a.root(), "far"), KeyedArchiveError);
    // Shared objects expand once per use, within limits: a deep diamond is refused, not run for ever.
    std::vector<pl::Value> objects = {pl::str("$null")};
    // Each object i holds object i+1 twice, so a full expansion from object 1 would reach the leaf
    // 2^59 times. With a limit of 200, the expansion must throw instead.
    for (int i = 1; i < 60; ++i) objects.push_back(pl::array({pl::uid(static_cast<std::uint64_t>(i + 1)), pl::uid(static_cast<std::uint64_t>(i + 1))}));
    objects.push_back(pl::str("leaf"));
    const Archive d(archive(std::move(objects)));
    EXPECT_THROW(d.expand(d.root(), 200), KeyedArchiveError);
}
