/*
 * Tests LockedVolumes, which reads a diskutil APFS listing given as an XML or binary property list
 * and returns the names of locked volumes in listing order. lockedNames parses bytes. names runs a
 * supplied runner with a time limit and parses what it returns. runListing runs a program and
 * returns its output only if the program succeeds in time. A malformed container list gives no
 * names, while a malformed volume list skips only its own container.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "photo-engine/disk/LockedVolumes.h"
#include "support/PlistWriter.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
namespace LockedVolumes = snapwarden::LockedVolumes;
using testsupport::TempDir;

namespace {

// Views the string's bytes without copying, so the string must outlive the span.
std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string plist(std::string_view body) {
    return std::string(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
               "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
               "<plist version=\"1.0\">\n") +
           std::string(body) + "\n</plist>\n";
}

// Name and Locked take raw XML fragments for their values; an empty argument leaves that key out.
std::string volumeXML(std::string_view name, std::string_view locked) {
    std::string xml = "<dict><key>APFSVolumeUUID</key><string>6C1B7F0E-0000-4000-8000-000000000001</string>";
    if (!name.empty()) xml += "<key>Name</key>" + std::string(name);
    if (!locked.empty()) xml += "<key>Locked</key>" + std::string(locked);
    return xml + "<key>FileVault</key><true/></dict>";
}

// The shape of "diskutil apfs list -plist": two containers, the second with a
// locked volume that has no name.
const std::string twoContainers = plist(
    "<dict><key>Containers</key><array>"
    "<dict><key>ContainerReference</key><string>disk3</string><key>Volumes</key><array>" +
    volumeXML("<string>Macintosh HD</string>", "<false/>") + volumeXML("<string>Photos Archive</string>", "<true/>") +
    volumeXML("<string>No Lock Key</string>", "") + volumeXML("<string>Number</string>", "<integer>1</integer>") +
    volumeXML("<string>Text</string>", "<string>true</string>") + volumeXML("<integer>7</integer>", "<true/>") +
    "</array></dict>"
    "<dict><key>ContainerReference</key><string>disk5</string><key>Volumes</key><array>" +
    volumeXML("", "<true/>") + volumeXML("<string>Photos Archive</string>", "<true/>") +
    "</array></dict>"
    "</array></dict>");

}  // namespace

TEST(LockedVolumes, NamesOfLockedVolumesInListingOrder) {
    // Trace: only a Locked value of exactly true counts. The first container gives "Photos
    // Archive" and its integer-named volume as "Unnamed volume"; the second gives its nameless
    // volume, then "Photos Archive", for four names in all.
    EXPECT_EQ(LockedVolumes::lockedNames(bytes(twoContainers)),
              (std::vector<std::string>{"Photos Archive", "Unnamed volume", "Unnamed volume", "Photos Archive"}));
}

TEST(LockedVolumes, UnexpectedListingsGiveNoNames) {
    // An unreadable top level, a missing Containers key, or a Containers value that is not an
    // array holding only dictionaries all give no names.
    const std::string cases[] = {
        "not a property list",
        "",
        plist("<array><string>Containers</string></array>"),
        plist("<dict><key>Containers</key><dict/></dict>"),
        plist("<dict><key>Containers</key><array><dict/><string>odd</string></array></dict>"),
        plist("<dict><key>Other</key><array/></dict>"),
        plist("<dict><key>Containers</key><array><dict><key>Volumes</key>" + volumeXML("<string>A</string>", "<true/>") +
              "</dict></array></dict>"),  // "Volumes" is a dictionary, not an array
    };
    for (const auto& listing : cases) EXPECT_TRUE(LockedVolumes::lockedNames(bytes(listing)).empty()) << listing;
}

TEST(LockedVolumes, AContainerWithOddVolumesIsSkippedAlone) {
    const std::string listing = plist(
        "<dict><key>Containers</key><array>"
        "<dict><key>Volumes</key><array>" + volumeXML("<string>A</string>", "<true/>") +
        "<string>odd</string></array></dict>"
        "<dict><key>Volumes</key><array>" + volumeXML("<string>B</string>", "<true/>") + "</array></dict>"
        "<dict><key>NoVolumes</key><true/></dict>"
        "</array></dict>");
    // The first container's Volumes array holds a string, so that container is dropped together
    // with "A"; the third has no Volumes and adds nothing.
    EXPECT_EQ(LockedVolumes::lockedNames(bytes(listing)), (std::vector<std::string>{"B"}));
}

TEST(LockedVolumes, RunnerWithNothingGivesNoNames) {
    double askedFor = 0;
    // The runner receives the time limit in seconds, and an empty result gives no names.
    const auto none = LockedVolumes::names(10, [&](double seconds) -> std::optional<LockedVolumes::Bytes> {
        askedFor = seconds;
        return std::nullopt;
    });
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(askedFor, 10);

    const auto recorded = LockedVolumes::names(10, [](double) -> std::optional<LockedVolumes::Bytes> {
        return LockedVolumes::Bytes(twoContainers.begin(), twoContainers.end());
    });
    EXPECT_EQ(recorded.size(), 4u);
    // An empty runner function gives no names instead of being called.
    EXPECT_TRUE(LockedVolumes::names(10, {}).empty());
}

TEST(LockedVolumes, WithoutTheDiskToolNothingIsLocked) {
    if (fs::exists(LockedVolumes::diskutilPath)) GTEST_SKIP() << "this machine has the disk tool";
    // Without the tool, diskutil returns an empty result.
    EXPECT_FALSE(LockedVolumes::diskutil(1.0));
    EXPECT_TRUE(LockedVolumes::names(1.0, LockedVolumes::diskutil).empty());
}

TEST(LockedVolumes, ListingProgramOutputStatusAndTimeLimit) {
    TempDir dir("tool");
    const auto script = [&](const std::string& name, const std::string& body) {
        const fs::path path = dir / name;
        testsupport::writeFile(path, "#!/bin/sh\n" + body);
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        return path.string();
    };
    // printf '%s' prints the listing unchanged inside single quotes, which works because the
    // listing contains no single quote.
    const auto good = script("good", "printf '%s' '" + twoContainers + "'\n");
    const auto output = LockedVolumes::runListing({good, "apfs", "list", "-plist"}, 10);
    ASSERT_TRUE(output);
    EXPECT_EQ(LockedVolumes::lockedNames(*output).size(), 4u);

    // A nonzero exit discards output even when some was printed; a missing program or an empty
    // argument list also gives nothing.
    EXPECT_FALSE(LockedVolumes::runListing({script("fails", "echo '<plist/>'\nexit 3\n")}, 10));
    EXPECT_FALSE(LockedVolumes::runListing({(dir / "absent").string()}, 10));
    EXPECT_FALSE(LockedVolumes::runListing({}, 10));

    const auto started = std::chrono::steady_clock::now();
    // exec replaces the shell with sleep, so a single process runs past the 0.2 s limit; the 20 s
    // bound shows runListing did not wait out the 30 s sleep.
    EXPECT_FALSE(LockedVolumes::runListing({script("hangs", "exec sleep 30\n")}, 0.2));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST(LockedVolumes, BinaryListingsReadLikeXMLOnes) {
    namespace pl = testsupport::plist;
    // Name and Locked may be any property-list value, so odd types can be tested in binary form
    // too.
    const auto vol = [](pl::Value name, pl::Value locked) {
        return pl::dict({{"APFSVolumeUUID", pl::str("6C1B7F0E-0000-4000-8000-000000000001")},
                         {"Name", std::move(name)},
                         {"Locked", std::move(locked)},
                         {"CapacityInUse", pl::integer(123456789)}});
    };
    const pl::Value listing = pl::dict({{"Containers",
        pl::array({pl::dict({{"ContainerReference", pl::str("disk3")},
                             {"Volumes", pl::array({vol(pl::str("Macintosh HD"), pl::boolean(false)),
                                                    vol(pl::str("Fotos \xC3\xA4lter"), pl::boolean(true)),
                                                    vol(pl::str("One"), pl::integer(1))})}}),
                   pl::dict({{"Volumes", pl::array({vol(pl::data("raw"), pl::boolean(true))})}})})}});

    // Locked as integer 1 is not counted, and a name stored as data is reported as "Unnamed
    // volume".
    const std::vector<std::string> expected{"Fotos \xC3\xA4lter", "Unnamed volume"};
    const std::string binary = pl::toBinaryPlist(listing);
    // The "bplist00" header shows the listing really is in binary form.
    ASSERT_EQ(binary.rfind("bplist00", 0), 0u);
    EXPECT_EQ(LockedVolumes::lockedNames(bytes(binary)), expected);
    EXPECT_EQ(LockedVolumes::lockedNames(bytes(pl::toXMLPlist(listing))), expected);

    // A listing cut short is unreadable, not half read.
    EXPECT_TRUE(LockedVolumes::lockedNames(bytes(std::string_view(binary).substr(0, binary.size() - 10))).empty());
    // A listing whose top level is an array instead of a dictionary gives no names.
    EXPECT_TRUE(LockedVolumes::lockedNames(bytes(pl::toBinaryPlist(pl::array({listing})))).empty());
}
