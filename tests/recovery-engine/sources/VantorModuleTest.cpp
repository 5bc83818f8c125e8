/*
 * Runs a minimal VantorModule through a MacTreeAccess built over a temporary folder: the access
 * finds the files for the module's storeLocation, and items turns each file into one StoreItem.
 * The audio check goes back through the source with hasStore, and the RunControl is checked before
 * each file, so a cancelled control makes items throw VantorError.
 */
#include <gtest/gtest.h>

#include <memory>

#include "recovery-engine/sources/MacTreeAccess.h"
#include "recovery-engine/sources/VantorError.h"
#include "recovery-engine/sources/VantorHash.h"
#include "recovery-engine/sources/VantorModule.h"
#include "support/TempDir.h"

using namespace vantor;

namespace {

// A reader of the smallest kind: one item per located file, the companion
// check asked through the source, the control checked between files.
class FileListModule final : public VantorModule {
public:
    VantorAppID app() const override { return VantorAppID::voiceMemos; }
    StoreLocation storeLocation() const override { return StandardLocations::voiceMemos(); }
    std::vector<StoreItem> items(const SourceAccess& source, const std::vector<StoreFile>& files,
                                 RunControl& control) const override {
        std::vector<StoreItem> out;
        for (const StoreFile& file : files) {
            control.checkCancelled();
            // Asks the source whether the companion "a.m4a" exists for this file; payloadPresent
            // follows the answer, and a reason text is given only when it is false.
            const bool audio = source.hasStore("a.m4a", file);
            // The "memo:" prefix is not a fallback prefix, so keyIsFallback stays false.
            out.emplace_back("memo:" + file.name, VantorHash::contentHash({file.name}), "memo", file.name,
                             std::nullopt, std::nullopt, std::nullopt, audio,
                             audio ? std::nullopt : std::optional<std::string>("audio not in any backup"));
        }
        return out;
    }
};

}  // namespace

TEST(VantorModule, ReadsThroughAnySourceAccess) {
    testsupport::TempDir dir;
    const std::string recordings = "Library/Group Containers/group.com.apple.VoiceMemos.shared/Recordings";
    testsupport::writeFile(dir / recordings / "CloudRecordings.db", "db");
    testsupport::writeFile(dir / recordings / "a.m4a", "audio");

    const std::shared_ptr<SourceAccess> source = std::make_shared<MacTreeAccess>(
        VantorSource{"live", VantorSourceKind::liveMac, "This Mac (today)", std::nullopt, dir.path().native(), false,
                     std::nullopt},
        dir.path(), 10, false);
    const std::unique_ptr<VantorModule> module = std::make_unique<FileListModule>();
    // Two files are written, and exactly one store file must be located for the voice-memo
    // location.
    const auto files = source->storeFiles(module->storeLocation());
    ASSERT_EQ(files.size(), 1u);

    RunControl control;
    const auto items = module->items(*source, files, control);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].payloadPresent, true);
    EXPECT_FALSE(items[0].keyIsFallback);

    control.cancel();
    // After cancel, checkCancelled throws on the first file.
    EXPECT_THROW(module->items(*source, files, control), VantorError);
}
