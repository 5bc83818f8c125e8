/*
 * Tests the handoff builder, which turns an app id, the list of written files and a reminders flag
 * into a target app, the subset of files to hand to it, user steps and cautions. One table of
 * cases checks targets and handed files, and separate checks count steps and cautions per app and
 * the round trip of target names.
 */
#include "recovery-engine/recovery/RecoveryHandoff.h"

#include <gtest/gtest.h>

namespace vantor {
namespace {

namespace fs = std::filesystem;
using Target = RecoveryHandoff::Target;

TEST(RecoveryHandoffTest, TargetsAndFiles) {
    // Each case gives make()'s inputs (app, written files, reminders flag) and the target and
    // handed files it must return.
    struct Case {
        VantorAppID app;
        std::vector<fs::path> written;
        bool reminders;
        Target target;
        std::vector<fs::path> handed;
    };
    // For contacts only the combined file is handed, not the single cards or X.VCF; the Safari
    // case hands no files. For calendar only the two "Calendar - " files with lower-case .ics are
    // handed; reminders alone give Target::none. For voice memos .m4a in any case, .wav and .qta
    // are handed but .opus and the index are not.
    const Case cases[] = {
        {VantorAppID::contacts,
         {"/d/Recovered Contacts 2024-05-17.vcf", "/d/Single cards/Ann.vcf", "/d/Single cards/Bob.vcf", "/d/X.VCF"},
         false, Target::contacts, {"/d/Recovered Contacts 2024-05-17.vcf"}},
        {VantorAppID::safari, {"/d/Safari Bookmarks.html", "/d/Tab group URLs/Work.txt"}, false, Target::safari, {}},
        {VantorAppID::calendarReminders,
         {"/d/Calendar - Home.ics", "/d/Calendar -.ics", "/d/Reminders.csv", "/d/Reminders.md", "/d/Calendar - X.ICS",
          "/d/Other.ics"},
         true, Target::calendar, {"/d/Calendar - Home.ics", "/d/Calendar -.ics"}},
        {VantorAppID::calendarReminders, {"/d/Reminders.csv", "/d/Reminders.md"}, true, Target::none, {}},
        {VantorAppID::voiceMemos,
         {"/d/a.m4a", "/d/b.M4A", "/d/c.wav", "/d/d.opus", "/d/Voice Memos index.csv", "/d/e.qta"}, false,
         Target::voiceMemos, {"/d/a.m4a", "/d/b.M4A", "/d/c.wav", "/d/e.qta"}},
        {VantorAppID::voiceMemos, {"/d/Voice Memos index.csv"}, false, Target::voiceMemos, {}},
    };
    for (const Case& c : cases) {
        const RecoveryHandoff handoff = RecoveryHandoff::make(c.app, c.written, c.reminders);
        EXPECT_EQ(handoff.app, c.app);
        EXPECT_EQ(handoff.target, c.target) << toString(c.app);
        EXPECT_EQ(handoff.files, c.handed) << toString(c.app);
        // Every handoff, whatever its target, starts its cautions with iCloudCaution.
        ASSERT_FALSE(handoff.cautions.empty());
        EXPECT_EQ(handoff.cautions[0], RecoveryHandoff::iCloudCaution);
    }
}

TEST(RecoveryHandoffTest, StepsAndCautions) {
    const auto contacts = RecoveryHandoff::make(VantorAppID::contacts, {}, false);
    ASSERT_EQ(contacts.steps.size(), 4u);
    EXPECT_EQ(contacts.steps[0], "Click \"Open in Contacts\". Contacts asks whether to import the cards.");
    EXPECT_EQ(contacts.steps[3],
              "Import the combined file or the single cards, never both: both together add every contact twice.");
    EXPECT_EQ(contacts.cautions.size(), 1u);

    const auto safari = RecoveryHandoff::make(VantorAppID::safari, {}, false);
    ASSERT_EQ(safari.steps.size(), 3u);
    EXPECT_EQ(safari.steps[0],
              "In Safari, choose File > Import Browsing Data from File or Folder\u2026 (older macOS: File > Import From > "
              "Bookmarks HTML File)");
    EXPECT_EQ(safari.cautions.size(), 2u);

    const auto eventsOnly = RecoveryHandoff::make(VantorAppID::calendarReminders, {"/d/Calendar - Home.ics"}, false);
    EXPECT_EQ(eventsOnly.steps.size(), 3u);
    EXPECT_EQ(eventsOnly.cautions, std::vector<std::string>{RecoveryHandoff::iCloudCaution});
    // With reminders but no calendar file there is no target, a single step saying reminders
    // cannot be restored automatically, and a second caution; with a calendar file as well there
    // are four steps.
    const auto remindersOnly = RecoveryHandoff::make(VantorAppID::calendarReminders, {"/d/Reminders.md"}, true);
    EXPECT_EQ(remindersOnly.target, Target::none);
    ASSERT_EQ(remindersOnly.steps.size(), 1u);
    EXPECT_TRUE(remindersOnly.steps[0].starts_with("Reminders cannot be put back automatically."));
    EXPECT_EQ(remindersOnly.cautions.size(), 2u);
    const auto both = RecoveryHandoff::make(VantorAppID::calendarReminders, {"/d/Calendar - Home.ics"}, true);
    EXPECT_EQ(both.steps.size(), 4u);

    const auto memos = RecoveryHandoff::make(VantorAppID::voiceMemos, {}, false);
    EXPECT_EQ(memos.steps.size(), 3u);
    EXPECT_EQ(memos.cautions.size(), 2u);
    // Voice memo steps stay the same whether or not files were written.
    EXPECT_EQ(RecoveryHandoff::make(VantorAppID::voiceMemos, {"/d/a.m4a"}, false).steps, memos.steps);
}

TEST(RecoveryHandoffTest, TargetTexts) {
    // Every target name round-trips; names are matched in exact letter case and an empty name is
    // rejected.
    for (Target t : {Target::contacts, Target::calendar, Target::safari, Target::voiceMemos, Target::none})
        EXPECT_EQ(handoffTargetFromString(toString(t)), t);
    EXPECT_FALSE(handoffTargetFromString("Contacts"));
    EXPECT_FALSE(handoffTargetFromString(""));
}

}  // namespace
}  // namespace vantor
