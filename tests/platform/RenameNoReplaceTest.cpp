/*
 * Tests two errno-reporting paths. The first is a rename that refuses an existing target, checked
 * on its return value and on both files' contents. The second is the plist reader, which throws
 * PlistFileError carrying errno when the file cannot be read, and some other PlistError for
 * content it cannot parse.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/Files.h"
#include "platform/Plist.h"
#include "support/TempDir.h"

using testsupport::TempDir;

TEST(RenameNoReplace, MovesToAFreeNameAndNeverReplaces) {
    TempDir dir;
    testsupport::writeFile(dir / "a", "first");
    testsupport::writeFile(dir / "b", "second");
    // The refused move must leave both files as they were, as the next two checks confirm.
    EXPECT_EQ(platform::renameNoReplace(dir / "a", dir / "b"), EEXIST);
    EXPECT_EQ(testsupport::readFile(dir / "a"), "first");
    EXPECT_EQ(testsupport::readFile(dir / "b"), "second");
    EXPECT_EQ(platform::renameNoReplace(dir / "a", dir / "c"), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));
    EXPECT_EQ(testsupport::readFile(dir / "c"), "first");
    // A missing source is reported as ENOENT by return value, not by an exception.
    EXPECT_EQ(platform::renameNoReplace(dir / "missing", dir / "d"), ENOENT);
}

TEST(PlistFileError, CarriesTheErrnoOfAFailedRead) {
    TempDir dir;
    try {
        platform::plist::parseFile(dir / "missing.plist");
        FAIL();
    } catch (const platform::plist::PlistFileError& e) {
        EXPECT_EQ(e.errorNumber(), ENOENT);
    }
    testsupport::writeFile(dir / "bad.plist", "not a list");
    // The PlistFileError handler comes before the PlistError one, so a PlistFileError thrown for
    // bad content is caught there and fails the test.
    try {
        platform::plist::parseFile(dir / "bad.plist");
        FAIL();
    } catch (const platform::plist::PlistFileError&) {
        FAIL() << "bad bytes are not a file error";
    } catch (const platform::plist::PlistError&) {
    }
}
