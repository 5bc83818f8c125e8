// The fixed texts of the read sequence and of the salvage step, each compared
// with the literal text the user reads (not with the code's own constants).
#include <gtest/gtest.h>

#include <string>

#include "photo-engine/reading/LibraryReader.h"

using namespace snapwarden;
using R = LibraryReader;

// Each case pairs the text the reader code produces with the sentence written out in full. A slip
// in a LibraryReader constant or text function therefore fails here instead of reaching the user.
// noAnswerMethod repeats noAnswerNote word for word and then adds more, so editing one of them
// means editing both pinned texts.
TEST(ReadTexts, TheReadSequencesSentences) {
    // Every produced value is converted to std::string. This lets the fixed constants and the
    // functions that fill in a reason or a number be compared the same way against a plain C
    // string.
    const struct {
        // For the functions, each case also fixes the argument. For example, unreadBytesLoss(4096)
        // must read as "4 KB", and unreadableCopyNote places its reason verbatim after the colon,
        // keeping the final full stop outside it.
        std::string code;
        // The literal is the exact sentence, punctuation included. Counts are not pluralised:
        // droppedRowsLoss(3) gives "3 photo rows", and the nouns stay plural whatever the number.
        const char* literal;
    } cases[] = {
        {std::string(R::timeMachineNote), "This copy has no database, as is normal for a Time Machine backup."},
        {std::string(R::noDatabaseNote), "This copy has no database."},
        {std::string(R::noAnswerNote),
         "The disk did not answer for the library's database, while the rest of the disk answered. That can be one "
         "bad spot on the disk, and nothing shows the database itself is damaged."},
        {R::unreadableCopyNote("it is locked"), "The disk could not give the library's database: it is locked."},
        {R::unknownLayoutNote("no photo table"),
         "Snapwarden does not recognise how this library's database stores its data (no photo table)."},
        {std::string(R::readErrorsNote),
         "The disk gave read errors for part of the library's database, so it could not be read as it was."},
        {std::string(R::damagedNote), "The library's database is damaged."},
        {R::journalsUnreadableMethod("they are damaged"),
         "This copy of the library has no database, and its change journals could not be read (they are damaged), so "
         "only photo files were found this time. The files in its originals folder can still be saved. If the disk "
         "recovers, scan again."},
        {std::string(R::nothingToReadMethod),
         "This copy of the library has no database and no change journals, so only photo files were found: no "
         "albums, captions or People names. The files in its originals folder can still be saved."},
        {std::string(R::noAnswerMethod),
         "The disk did not answer for the library's database, while the rest of the disk answered. That can be one "
         "bad spot on the disk, and nothing shows the database itself is damaged. So only photo files were found "
         "this time, without albums, captions or names. Scan again later: it may answer then."},
        {R::unreadableCopyMethod("it is locked"),
         "The disk could not give the library's database: it is locked. The files in its originals folder can still "
         "be saved, without albums, captions or names."},
        {R::droppedRowsLoss(3), "3 photo rows had an impossible file location and were left out."},
        {std::string(R::damagedLogLoss),
         "The newest changes to this library were in a damaged log file and are lost. Recent albums, captions or "
         "other changes can be missing, and recent photos come back only as files without details."},
        {std::string(R::unreadableLogLoss),
         "The newest changes to this library were in a log file the disk could not give. Recent albums, captions or "
         "other changes can be missing, and recent photos come back only as files without details."},
        {std::string(R::unsettledLoss),
         "Photos kept changing this library while it was read, so the newest changes may be missing, and recent "
         "photos may come back only as files without details."},
        {R::unreadBytesLoss(4096),
         "4 KB of the database could not be read from the disk. If the disk recovers, scan again: the albums may "
         "come back."},
        {std::string(R::journalsSilentLoss),
         "The disk did not answer when the change journals were read, so what they could add is not here. Scan "
         "again later: it may answer then."},
    };
    // Comparison is by content. A failure prints both texts but not the case index, so the text
    // that differs is how the failing case is found.
    for (const auto& c : cases) EXPECT_EQ(c.code, c.literal);
}

// This test follows the same pattern for the texts of the salvage step. unassignedAddition and
// linksSentence begin with a space, and that space is part of the pinned text, so trimming it
// fails here.
TEST(ReadTexts, TheSalvageStepsSentences) {
    // entriesLoss and additionsLoss take two counts and a source phrase, and the phrase is placed
    // verbatim into the sentence. For example, additionsLoss(0, 1, "the damaged database") yields
    // "0 items and 1 albums or folders were only known to the damaged database". The counts stay
    // unpluralised even at 0 and 1.
    const struct {
        std::string code;
        const char* literal;
    } cases[] = {
        {std::string(R::toolRefusedMethod),
         "The library's database needs a rebuild, and the SQLite tool on this Mac could not do one in the safe mode "
         "Snapwarden requires. This is about the Mac, not the library: the database may be fine to rebuild after a "
         "macOS update or on a newer Mac. The files in its originals folder can still be saved, without albums, "
         "captions or names."},
        {std::string(R::tooDamagedMethod),
         "The library's database is too damaged to read. The files in its originals folder can still be saved, "
         "without albums, captions or names."},
        {std::string(R::noPhotosMethod),
         "The part of the library's database that holds photos could not be read. The files in its originals folder "
         "can still be saved, without albums, captions or names."},
        {R::unassignedAddition(5),
         " 5 database rows survived, but with nothing to say which table they belong to, and Snapwarden does not "
         "guess."},
        {std::string(R::firstPageSentence),
         "The database's first page was destroyed and had to be rebuilt; everything below was read from what was "
         "left."},
        {std::string(R::rebuiltSentence), "The database was damaged and was rebuilt from what could still be read."},
        {std::string(R::linksSentence),
         " Damage can remove single album, keyword or People links without a trace, so those lists may be shorter "
         "than they were."},
        {R::holesLoss(4096),
         "4 KB of the database could not be read from the disk. What was in those places is lost; everything "
         "around them was read."},
        {std::string(R::earlyStopLoss),
         "The rebuild of the database stopped early, so more may be missing than the numbers here say."},
        {R::unassignedLoss(7), "7 damaged database rows could not be matched to a table and are lost."},
        {R::entriesLoss(2, 1, "the change journals"),
         "2 album entries in 1 albums were only known to the change journals and were added from there. A photo "
         "removed from an album shortly before the damage could be back in it."},
        {R::additionsLoss(0, 1, "the damaged database"),
         "0 items and 1 albums or folders were only known to the damaged database and were added from there, with "
         "fewer details."},
        {R::peopleNote(3),
         "3 People names were still readable in the damaged database, but this result comes from the journals, so "
         "they are not on the photos."},
    };
    // A failing case prints the produced text next to the expected one, and the rest of the cases
    // still run.
    for (const auto& c : cases) EXPECT_EQ(c.code, c.literal);
}
