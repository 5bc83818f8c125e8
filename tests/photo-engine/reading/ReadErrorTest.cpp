/*
 * Checks the exact sentence each ReadError factory produces, how a payload string or byte count is
 * placed into it, and when two errors count as equal. Both message() and what() are checked, so
 * the displayed text and the exception text have to stay the same sentence. Equality depends on
 * the factory used and on the exact payload bytes.
 */
#include <gtest/gtest.h>

#include "photo-engine/disk/ByteText.h"
#include "photo-engine/reading/ReadError.h"

using namespace snapwarden;

// Each factory is compared with a whole literal sentence, so any change of wording in a factory
// must be made here too. accessDenied returns its argument unchanged, with nothing added.
// legacyLibrary, cancelled and databaseNotAnswering take no payload and always give the same text.
TEST(ReadError, MessagesAreTheFixedTexts) {
    EXPECT_EQ(ReadError::notFound("/Volumes/Old/Photos Library.photoslibrary").message(),
              "There is no Photos library at \"/Volumes/Old/Photos Library.photoslibrary\" any more.");
    EXPECT_EQ(ReadError::accessDenied("Any text, exactly.").message(), "Any text, exactly.");
    EXPECT_EQ(ReadError::unknownSchema("no photo table").message(),
              "Snapwarden does not recognise how this library stores its data (no photo table), so it stops here "
              "instead of showing wrong albums or dates. Your library was not changed. You can still open a "
              "healthy library in Photos. Please send support@snapwarden.example your macOS version.");
    EXPECT_EQ(ReadError::volumeGone("Trip").message(),
              "\"Trip\" was disconnected. Nothing was changed on it. Connect it again and start over.");
    EXPECT_EQ(ReadError::stalled("Trip").message(),
              "The disk with \"Trip\" did not answer, even after a wait of some minutes. This says nothing about "
              "your photos: nothing suggests the library is damaged. If the drive was asleep, give it a minute. "
              "Otherwise check the cable or try another port. Then scan again.");
    EXPECT_EQ(ReadError::copyFailed("the disk is full").message(),
              "The library's database could not be copied: the disk is full.");
    EXPECT_EQ(ReadError::databaseUnreadable("its database folder leads outside the library, so it is not read").message(),
              "The disk could not give the library's database: its database folder leads outside the library, so "
              "it is not read.");
    EXPECT_EQ(ReadError::readTookTooLong("Trip").message(),
              "Reading \"Trip\" took longer than Snapwarden allows, on a very large library or a slow disk. Nothing "
              "suggests it is damaged. Try again with the library on a faster disk.");
    EXPECT_EQ(ReadError::legacyLibrary().message(),
              "This library comes from macOS 10.14 or earlier, or from iPhoto. Snapwarden reads libraries from macOS "
              "10.15 and later. Open the library once in a newer Photos to upgrade a copy of it, then scan the copy.");
    EXPECT_EQ(ReadError::cancelled().message(), "Stopped.");
    EXPECT_EQ(ReadError::databaseNotAnswering().message(),
              "The disk did not answer when the library's database was read.");
    // what() must hold the same characters as message(), so a caller that reads what() sees the
    // same sentence as the user.
    EXPECT_STREQ(ReadError::cancelled().what(), "Stopped.");
}

// The two sizes are formatted by ByteText::string, not written as literals. This test pins the
// sentence around them and stays valid if the size formatting changes. The first argument is the
// space needed and the second is the space free.
TEST(ReadError, SpaceMessageUsesTheByteTexts) {
    auto e = ReadError::notEnoughTemporarySpace(5'000'000, 1'200);
    EXPECT_EQ(e.message(), "Snapwarden needs " + ByteText::string(5'000'000) +
                               " of free space on this Mac for a private copy of the library's database, and " +
                               ByteText::string(1'200) + " is free. Free some space on this Mac and scan again.");
}

// Two errors are equal only when both the factory and the payload match. The same payload from two
// different factories differs, and so does one factory with two different payloads. For the
// two-number case, one differing count is enough: (5, 3) against (5, 4) is unequal.
TEST(ReadError, EqualityIsCaseAndExactPayload) {
    EXPECT_EQ(ReadError::cancelled(), ReadError::cancelled());
    EXPECT_NE(ReadError::stalled("A"), ReadError::stalled("B"));
    EXPECT_NE(ReadError::stalled("A"), ReadError::volumeGone("A"));
    EXPECT_EQ(ReadError::notEnoughTemporarySpace(5, 3), ReadError::notEnoughTemporarySpace(5, 3));
    EXPECT_NE(ReadError::notEnoughTemporarySpace(5, 3), ReadError::notEnoughTemporarySpace(5, 4));
    // Exact, not canonical: a decomposed name is another payload.
    EXPECT_NE(ReadError::volumeGone("Caf\xC3\xA9"), ReadError::volumeGone("Cafe\xCC\x81"));
}
