#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Date.h"
#include "recovery-engine/recovery/RecoveryFolder.h"
#include "recovery-engine/recovery/RecoveryResult.h"
#include "recovery-engine/sources/RunControl.h"
#include "recovery-engine/sources/SourceAccess.h"

namespace vantor {

// Copies recovered Voice Memos recordings into the destination, named by date
// and title, and lists every chosen recording in "Voice Memos index.csv".
class VoiceMemosWriter {
public:
    // The fields of a recording that the copy and the index use (the store
    // reader's recording record maps onto it field by field).
    struct Memo {
        std::string title;
        std::optional<platform::Date> date;
        std::optional<double> duration;
        std::optional<std::string> folder;
        std::optional<std::string> audioName;
        bool audioEvicted = false;
        bool titleIsAutomatic = false;
        std::optional<StoreFile> store;
    };

    static constexpr std::array<std::string_view, 6> audioExtensions = {"m4a", "caf", "wav", "aac", "mp3", "qta"};

    // Throws RecoveryError (nothingToWrite, cannotWrite for the index) or
    // VantorError::cancelled (checked before each recording).
    RecoveryResult recoverMemos(const std::vector<Memo>& memos, const SourceAccess& source,
                                const RecoveryFolder& destination, const RunControl& control) const;

    // The name of a recording's copy, before it is made unique.
    static std::string fileName(const Memo& memo);
    // Removes the quarantine and audio-digest attributes; never fails.
    static void clearCopiedAttributes(const std::filesystem::path& copy);
    // One row of the index (without its line end).
    static std::string indexRow(const Memo& memo, const std::string& file);
};

// Why an import could not be started.
class VoiceMemosImportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Hands copied recordings to the Voice Memos app through the system's open
// tool, 20 files at a time.
class VoiceMemosImporter {
public:
    // Runs a program with arguments, waits, and answers its exit status;
    // throws when it cannot be run.
    using Launcher = std::function<int(const std::filesystem::path& program, const std::vector<std::string>& arguments)>;

    // Without a launcher, nothing is run: Linux has no Voice Memos app, and
    // Debian's /usr/bin/open is an unrelated tool. Imports then fail with
    // "Voice Memos is not available on this system."
    explicit VoiceMemosImporter(Launcher launcher = unavailableLauncher());

    Launcher launcher;

    // The number of files handed over; throws the launcher's error.
    int importFiles(const std::vector<std::filesystem::path>& files) const;
    static std::vector<std::vector<std::string>> openArguments(const std::vector<std::filesystem::path>& files,
                                                               int batchSize);
    // Starts the program with the arguments (no shell, standard streams
    // inherited, no time limit) and waits for its exit status; throws
    // std::system_error when it cannot be started.
    static int runProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments);
    static Launcher unavailableLauncher();
};

}  // namespace vantor
