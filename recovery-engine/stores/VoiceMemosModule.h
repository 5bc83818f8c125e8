#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/Date.h"
#include "recovery-engine/sources/VantorModule.h"

namespace courtleaf {
class SQLiteReader;
}

namespace vantor {

// One recording of Voice Memos.
struct VoiceMemoRecord {
    std::optional<std::string> uid;
    std::string title;  // the custom label, or one made by the reader
    std::optional<platform::Date> date;
    std::optional<double> duration;  // seconds, 0 ... 2,678,400
    std::optional<std::string> folder;
    std::optional<std::string> audioName;  // the audio file beside the database
    bool audioEvicted = false;             // the audio is kept in iCloud only
    bool titleIsAutomatic = false;
    std::optional<StoreFile> store;  // the database it was read from; never stored in JSON

    // "memo:" + the uid in lower case, or "memofp:" + a hash of audio name,
    // whole seconds since 1970 and title.
    std::string itemKey() const;

    friend bool operator==(const VoiceMemoRecord&, const VoiceMemoRecord&) = default;
};

void to_json(nlohmann::json& j, const VoiceMemoRecord& value);
void from_json(const nlohmann::json& j, VoiceMemoRecord& value);

// The store reader of Voice Memos: "CloudRecordings.db" (or the older
// "Recordings.db") with the audio files beside it.
class VoiceMemosModule final : public VantorModule {
public:
    VantorAppID app() const override { return VantorAppID::voiceMemos; }
    StoreLocation storeLocation() const override;
    std::vector<StoreItem> items(const SourceAccess& source, const std::vector<StoreFile>& files,
                                 RunControl& control) const override;

    // Every file as a recordings database; the first record of a key wins, and
    // remembers its file. Throws VantorError or SQLiteReaderError.
    std::vector<VoiceMemoRecord> read(const SourceAccess& source, const std::vector<StoreFile>& files,
                                      RunControl& control) const;

    static std::vector<StoreItem> items(const std::vector<VoiceMemoRecord>& records,
                                        const std::function<bool(const VoiceMemoRecord&)>& audioPresent);
    // Whether the source holds a non-empty audio file beside the record's database.
    static bool audioPresent(const VoiceMemoRecord& record, const SourceAccess& source);
    // "4:05", "1:02:03" (halves round away from zero).
    static std::string durationText(double seconds);

    // Automatic titles use the current zone (platform::calendar::currentZone()).
    static std::vector<VoiceMemoRecord> readRecordings(courtleaf::SQLiteReader& reader, RunControl& control);

    static constexpr double longestDuration = 2678400.0;
};

}  // namespace vantor
