#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "support/AddressBookBuilder.h"

// Builds Voice Memos recordings databases: "CloudRecordings.db" (table
// ZCLOUDRECORDING) or the older "Recordings.db" (ZRECORDING), with ZFOLDER,
// and the audio files beside them.
namespace testsupport {

class VoiceMemosBuilder {
public:
    struct Options {
        std::set<std::string> tables{"ZCLOUDRECORDING"};  // ZCLOUDRECORDING and/or ZRECORDING
        std::set<std::string> omitColumns;                // recording columns left out, e.g. "ZPATH"
        std::optional<std::string> folderNameColumn = "ZNAME";  // "ZENCRYPTEDNAME", or none: no ZFOLDER
        bool folderTable = true;
    };

    explicit VoiceMemosBuilder(const std::filesystem::path& path);
    VoiceMemosBuilder(const std::filesystem::path& path, Options options);

    // A recording row of `table` (the first of the options' tables by default);
    // columns such as "ZPATH", "ZDATE", "ZCUSTOMLABEL".
    VoiceMemosBuilder& recording(std::map<std::string, SQLCell> columns, std::optional<std::string> table = std::nullopt);
    VoiceMemosBuilder& folder(std::int64_t pk, SQLCell name);
    // An audio file beside the database.
    VoiceMemosBuilder& audio(const std::string& name, const std::string& bytes = "m4a audio");

    SQLiteFixture& db() { return *db_; }
    void close() { db_->close(); }

private:
    std::filesystem::path folder_;
    std::unique_ptr<SQLiteFixture> db_;
    Options options_;
};

}  // namespace testsupport
