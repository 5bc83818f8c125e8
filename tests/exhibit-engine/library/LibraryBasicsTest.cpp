/*
 * Table tests for the library's value types and error mapping. They cover SourceEntry equality and
 * hashing over every field, the ambiguous-contact sentence and the standard backup root, and the
 * conversation order: newest date first, then title, then ID, with undated conversations last.
 * They also check how LibraryError::wrapping and exportFailure turn backup, locator, platform,
 * SQLite, reader and export errors into the LibraryError a user is shown.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "exhibit-engine/backup/BackupErrors.h"
#include "exhibit-engine/bundle/ExportError.h"
#include "exhibit-engine/document/ExhibitPDFRenderer.h"
#include "exhibit-engine/library/LibraryError.h"
#include "exhibit-engine/library/LibraryTypes.h"
#include "exhibit-engine/readers/MessagesDatabase.h"
#include "exhibit-engine/sqlite/SQLiteReaderError.h"

using namespace courtleaf;
using platform::Date;

namespace {

// Sets only the id, the title and the last date, the three fields the ordering test varies.
LibraryConversation conversation(std::string id, std::string title, std::optional<Date> last) {
    LibraryConversation c;
    c.id = std::move(id);
    c.conversation.title = std::move(title);
    c.conversation.lastDate = last;
    return c;
}

// Wraps an error of any type as an exception_ptr so a single table can mix error types.
template <class E>
std::exception_ptr ptr(E e) {
    return std::make_exception_ptr(std::move(e));
}

}  // namespace

TEST(LibraryTypes, EntriesCompareEveryField) {
    SourceEntry a{"mac", SourceEntry::Kind::macMessages("/h/Library/Messages/chat.db"), "Messages on this Mac", "", false,
                  std::nullopt, {}};
    SourceEntry b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(hashValue(a), hashValue(b));
    b.warnings = {"w"};
    EXPECT_NE(a, b);
    EXPECT_NE(hashValue(a), hashValue(b));
    b = a;
    b.isLocked = true;
    EXPECT_NE(a, b);
    b = a;
    b.unreadableReason = "";
    EXPECT_NE(a, b);
    // Kinds compare their flag and their case as well as the path: equal paths with a different
    // flag, or a different kind, are unequal.
    EXPECT_NE(SourceEntry::Kind::iPhoneBackup("/b", true), SourceEntry::Kind::iPhoneBackup("/b", false));
    EXPECT_EQ(SourceEntry::Kind::iPhoneBackup("/b", true), SourceEntry::Kind::iPhoneBackup("/b", true));
    EXPECT_NE(SourceEntry::Kind::macMessages("/b"), SourceEntry::Kind::whatsAppExport("/b"));
}

TEST(LibraryTypes, AmbiguousContactAndLocations) {
    EXPECT_EQ(LibraryText::ambiguousContact("+44 1", {"Ann", "Bo"}),
              "+44 1 belongs to more than one contact in this address book (Ann / Bo), so no name is shown for it");
    EXPECT_EQ(LibraryText::ambiguousContact("x", {"Ann"}),
              "x belongs to more than one contact in this address book (Ann), so no name is shown for it");
    EXPECT_EQ(LibraryText::ambiguousContact("x", {}),
              "x belongs to more than one contact in this address book (), so no name is shown for it");
    const auto locations = LibraryLocations::standard();
    EXPECT_EQ(locations.backupRoot,
              locations.homeDirectory / "Library" / "Application Support" / "MobileSync" / "Backup");
    EXPECT_TRUE(locations.extraBackupFolders.empty());
}

TEST(ConversationOrder, NewestFirstThenTitleThenID) {
    // A negative date still sorts ahead of undated conversations, which come last and are then
    // ordered by ID (u1 before u2).
    const Date distantPast{-63113904000.0};
    std::vector<LibraryConversation> list = {
        conversation("u2", "b", std::nullopt),
        conversation("u1", "b", std::nullopt),
        conversation("p", "a", distantPast),
        conversation("old", "z", Date{10}),
        conversation("new", "z", Date{20}),
        conversation("lower", "apple", Date{15}),
        conversation("upper", "Zebra", Date{15}),
        conversation("dup2", "same", Date{12}),
        conversation("dup1", "same", Date{12}),
        conversation("nfd", "e\u0301", Date{11}),
        conversation("nfc", "\u00e9", Date{11}),
    };
    sortConversations(list);
    std::vector<std::string> ids;
    for (const auto& c : list) ids.push_back(c.id);
    // Two expectations follow from this order. "Zebra" precedes "apple", so the title comparison
    // is case sensitive. nfc precedes nfd although "e" plus a combining accent sorts before "é"
    // byte for byte, so the titles count as equal after normalization and the IDs decide.
    const std::vector<std::string> expected = {"new", "upper", "lower", "dup1", "dup2", "nfc", "nfd",
                                               "old", "p",     "u1",    "u2"};
    EXPECT_EQ(ids, expected);
    // Checks irreflexivity and asymmetry across every pair, properties std::sort needs from its
    // comparator.
    for (const auto& a : list) {
        EXPECT_FALSE(LibraryConversation::isOrderedBefore(a, a));
        for (const auto& b : list)
            EXPECT_FALSE(LibraryConversation::isOrderedBefore(a, b) && LibraryConversation::isOrderedBefore(b, a));
    }
}

TEST(LibraryError, DescriptionsAndEquality) {
    // An empty detail still leaves the space after the fixed sentence.
    EXPECT_EQ(LibraryError::exportFailed("").description(), "The export could not be finished. ");
    EXPECT_EQ(LibraryError::backupUnreadable("x"), LibraryError::backupUnreadable("x"));
    EXPECT_NE(LibraryError::backupUnreadable("x"), LibraryError::messagesUnreadable("x"));
    EXPECT_NE(LibraryError::whatsAppImport("r", std::nullopt), LibraryError::whatsAppImport("r", "t"));
    EXPECT_EQ(LibraryError::whatsAppImport("r", "t").description(), "r");
    // The NFC and NFD spellings of the same text compare equal.
    EXPECT_EQ(LibraryError::messagesUnreadable("\u00e9"), LibraryError::messagesUnreadable("e\u0301"));
    EXPECT_EQ(LibraryError::backupUnreadable("the database file is missing").description(),
              "This iPhone backup could not be read. It may be incomplete or damaged. Try making a new backup in "
              "Finder.");
    EXPECT_EQ(std::string(LibraryError::noAccess().what()),
              "Courtleaf needs Full Disk Access to read your messages and backups. Open System Settings > Privacy & "
              "Security > Full Disk Access, turn on Courtleaf, then try again.");
    EXPECT_EQ(LibraryError::nothingToExport().description(),
              "There are no messages to export. Check the date range or the messages you picked.");
}

// inBackup picks between backupUnreadable and messagesUnreadable for some errors, while others map
// the same either way. closed always becomes sourceNotFound. An EIO PlatformError wrapping EPERM
// becomes noAccess, so the inner cause is looked at. A plain runtime_error("odd") inside a backup
// becomes backupUnreadable("odd").
TEST(LibraryError, WrappingTable) {
    struct Case {
        std::exception_ptr error;
        bool inBackup;
        LibraryError expected;
    };
    const Case cases[] = {
        {ptr(IPhoneBackupError::closed()), false, LibraryError::sourceNotFound()},
        {ptr(IPhoneBackupError::closed()), true, LibraryError::sourceNotFound()},
        {ptr(IPhoneBackupError::wrongPassword()), true, LibraryError::wrongPassword()},
        {ptr(IPhoneBackupError::passwordRequired()), true, LibraryError::passwordRequired()},
        {ptr(IPhoneBackupError::missingFileData("ab")), true,
         LibraryError::backupUnreadable(IPhoneBackupError::missingFileData("ab").message())},
        {ptr(BackupLocatorError::permissionDenied("/b")), false, LibraryError::noAccess()},
        {ptr(BackupLocatorError::notABackup("/b")), false,
         LibraryError::backupUnreadable(BackupLocatorError::notABackup("/b").message())},
        {ptr(PlatformError(EACCES, "open")), false, LibraryError::noAccess()},
        {ptr(PlatformError(EIO, "read", ptr(PlatformError(EPERM, "inner")))), false, LibraryError::noAccess()},
        {ptr(std::system_error(EACCES, std::generic_category())), true, LibraryError::noAccess()},
        {ptr(SQLiteReaderError::openFailed("file is not a database")), false,
         LibraryError::messagesUnreadable("the database is damaged or not a database")},
        {ptr(SQLiteReaderError::openFailed("malformed database SCHEMA")), false,
         LibraryError::messagesUnreadable("the database has a schema Courtleaf does not read")},
        {ptr(SQLiteReaderError::fileNotFound("/x")), true, LibraryError::backupUnreadable("the database file is missing")},
        {ptr(SQLiteReaderError::copyFailed("no space")), true, LibraryError::backupUnreadable("no space")},
        {ptr(SQLiteReaderError::stepFailed("busy")), false,
         LibraryError::messagesUnreadable(SQLiteReaderError::stepFailed("busy").message())},
        {ptr(MessagesDatabaseError::notAMessagesDatabase("no message table")), false,
         LibraryError::messagesUnreadable("no message table")},
        {ptr(LibraryError::conversationNotFound()), true, LibraryError::conversationNotFound()},
        {ptr(std::runtime_error("odd")), true, LibraryError::backupUnreadable("odd")},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(LibraryError::wrapping(cases[i].error, cases[i].inBackup), cases[i].expected) << i;
}

// An ENOSPC nested under an errno-0 PlatformError is still found, and EDQUOT counts as a full
// disk. EROFS and EACCES give the folder sentence. nothingToExport passes through unchanged rather
// than being wrapped in exportFailed.
TEST(LibraryError, ExportFailureTable) {
    const std::string space = "There is not enough free space on the disk.";
    const std::string folder = "The chosen folder cannot be written to. Choose another folder.";
    struct Case {
        std::exception_ptr error;
        LibraryError expected;
    };
    const auto invalid = ExportError::invalidEntryName("a/../b");
    const Case cases[] = {
        {ptr(PlatformError(0, "write", ptr(PlatformError(ENOSPC, "full")))), LibraryError::exportFailed(space)},
        {ptr(PlatformError(0, "write", ptr(std::system_error(EROFS, std::generic_category())))),
         LibraryError::exportFailed(folder)},
        {ptr(PlatformError(ENOSPC, "full")), LibraryError::exportFailed(space)},
        {ptr(PlatformError(EDQUOT, "quota")), LibraryError::exportFailed(space)},
        {ptr(std::system_error(EACCES, std::generic_category())), LibraryError::exportFailed(folder)},
        {ptr(ExportError::cannotCreateFolder("x")),
         LibraryError::exportFailed("The export folder could not be created. Choose another folder.")},
        {ptr(invalid),
         LibraryError::exportFailed("Something went wrong while writing the files (" + invalid.message() + ").")},
        {ptr(LibraryError::nothingToExport()), LibraryError::nothingToExport()},
        {ptr(ExhibitRenderError::cannotCreatePDFContext("/x/Exhibit.pdf")),
         LibraryError::exportFailed("The PDF could not be created.")},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(LibraryError::exportFailure(cases[i].error), cases[i].expected) << i;
}
