/*
 * Reads Voice Memos recordings from one or more SQLite stores, drops repeats by item key and turns
 * each recording into a memo item. read opens each file in turn, calls readRecordings and tags
 * every kept record with the file it came from, which audioPresent later uses to ask the source
 * for the audio beside it. readRecordings picks the recordings table, loads folder names from
 * ZFOLDER, then reads every row with a fixed column list. The static items takes audio presence as
 * a function, which the instance items builds from audioPresent and the source.
 */
#include "recovery-engine/stores/VoiceMemosModule.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "platform/Calendar.h"
#include "platform/Text.h"
#include "recovery-engine/sources/JSONSupport.h"
#include "recovery-engine/sources/VantorError.h"
#include "recovery-engine/sources/VantorHash.h"

namespace vantor {

namespace {

// Accepted range for ZDATE seconds; a date outside it is left empty.
constexpr double earliestStoreTime = -63113904000.0;
constexpr double latestStoreTime = 3187296000.0;

// Whole seconds toward zero, in decimal; none when they do not fit 64 bits.
std::optional<std::string> wholeSeconds(std::optional<double> seconds) {
    if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
    const double whole = std::trunc(*seconds);
    if (whole < -9.2e18 || whole > 9.2e18) return std::nullopt;
    return std::to_string(static_cast<long long>(whole));
}

// Keys and hashes use whole seconds, so dates that differ only in fractions compare equal.
std::optional<std::string> unixSeconds(const std::optional<platform::Date>& date) {
    if (!date) return std::nullopt;
    return wholeSeconds(date->unixSeconds());
}

// The last component of a stored path, trailing slashes ignored.
std::string lastComponent(const std::string& path) {
    // Examples: "/a/memo.m4a/" gives "memo.m4a", "memo.m4a" gives itself, and "///" gives an empty
    // name.
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    const std::size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
    const std::size_t begin = slash == std::string::npos || end == 0 ? 0 : slash + 1;
    return path.substr(begin, end - begin);
}

// The name without its extension, as the platform removes one.
std::string withoutExtension(const std::string& name) {
    // A leading dot is not an extension: ".m4a" stays whole, while "a.b.m4a" gives "a.b".
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

struct ClosingReader {
    std::shared_ptr<courtleaf::SQLiteReader> reader;
    ~ClosingReader() {
        if (reader) reader->close();
    }
};

}  // namespace

// Without a uid the fingerprint uses the title, and an automatic title is formatted in the current
// time zone, so such a key can differ between zones.
std::string VoiceMemoRecord::itemKey() const {
    if (uid && !uid->empty()) return "memo:" + platform::text::lowercased(*uid);
    return "memofp:" + VantorHash::contentHash({audioName, unixSeconds(date), title});
}

void to_json(nlohmann::json& j, const VoiceMemoRecord& v) {
    j = nlohmann::json::object();
    jsonform::putOptional(j, "uid", v.uid);
    j["title"] = v.title;
    jsonform::putOptional(j, "date", v.date);
    jsonform::putOptional(j, "duration", v.duration);
    jsonform::putOptional(j, "folder", v.folder);
    jsonform::putOptional(j, "audioName", v.audioName);
    j["audioEvicted"] = v.audioEvicted;
    j["titleIsAutomatic"] = v.titleIsAutomatic;
}

void from_json(const nlohmann::json& j, VoiceMemoRecord& v) {
    // The record is built in a local and moved into v at the end, so if a field read throws, v
    // keeps its earlier contents.
    VoiceMemoRecord r;
    r.uid = jsonform::optional<std::string>(j, "uid");
    r.title = jsonform::required<std::string>(j, "title");
    r.date = jsonform::optional<platform::Date>(j, "date");
    // An absent or null duration stays empty; any number is accepted here, without the range check
    // readRecordings applies.
    if (const auto* d = jsonform::find(j, "duration"); d != nullptr && !d->is_null()) {
        if (!d->is_number()) jsonform::fail("duration", "not a number");
        r.duration = d->get<double>();
    }
    r.folder = jsonform::optional<std::string>(j, "folder");
    r.audioName = jsonform::optional<std::string>(j, "audioName");
    r.audioEvicted = jsonform::required<bool>(j, "audioEvicted");
    r.titleIsAutomatic = jsonform::required<bool>(j, "titleIsAutomatic");
    v = std::move(r);
}

StoreLocation VoiceMemosModule::storeLocation() const { return StandardLocations::voiceMemos(); }

std::vector<StoreItem> VoiceMemosModule::items(const SourceAccess& source, const std::vector<StoreFile>& files,
                                               RunControl& control) const {
    const auto records = read(source, files, control);
    // The lambda captures source by reference and is used only during this call.
    return items(records, [&](const VoiceMemoRecord& record) { return audioPresent(record, source); });
}

std::vector<VoiceMemoRecord> VoiceMemosModule::read(const SourceAccess&, const std::vector<StoreFile>& files,
                                                    RunControl& control) const {
    std::vector<VoiceMemoRecord> out;
    // Item keys across all files; the first record with a key wins, and later ones from other
    // files are dropped.
    std::unordered_set<std::string> keys;
    for (const StoreFile& file : files) {
        control.checkCancelled();
        ClosingReader db{file.openReader()};
        for (VoiceMemoRecord& record : readRecordings(*db.reader, control)) {
            if (!keys.insert(record.itemKey()).second) continue;
            // store ties the record to its database file, which audioPresent needs.
            record.store = file;
            out.push_back(std::move(record));
        }
    }
    return out;
}

bool VoiceMemosModule::audioPresent(const VoiceMemoRecord& record, const SourceAccess& source) {
    if (!record.audioName || !record.store) return false;
    const std::string& name = *record.audioName;
    // Only a plain name beside the database, never a way out of its folder.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return false;
    return source.hasStore(name, *record.store);
}

std::string VoiceMemosModule::durationText(double seconds) {
    // Rounds to whole seconds first: 59.6 gives "1:00" and 3725 gives "1:02:05"; a non-finite
    // value shows "0:00".
    const double rounded = std::round(seconds);
    const long long n = std::isfinite(rounded) && std::fabs(rounded) < 9.2e18 ? static_cast<long long>(rounded) : 0;
    char text[64];
    if (n < 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld", n / 60, n % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", n / 3600, (n % 3600) / 60, n % 60);
    }
    return text;
}

std::vector<StoreItem> VoiceMemosModule::items(const std::vector<VoiceMemoRecord>& records,
                                               const std::function<bool(const VoiceMemoRecord&)>& audioPresent) {
    std::vector<StoreItem> out;
    out.reserve(records.size());
    for (const VoiceMemoRecord& record : records) {
        // The hash covers title, whole-second date and duration, audio name and folder, but not
        // the uid or eviction state; the last text is chosen by audioEvicted alone.
        out.emplace_back(record.itemKey(),
                         VantorHash::contentHash({record.title, unixSeconds(record.date), wholeSeconds(record.duration),
                                                  record.audioName, record.folder}),
                         "memo", record.title,
                         record.duration ? std::optional<std::string>(durationText(*record.duration)) : std::nullopt,
                         record.date, record.folder, audioPresent(record),
                         record.audioEvicted ? "audio in iCloud only" : "audio not in any backup");
    }
    return out;
}

std::vector<VoiceMemoRecord> VoiceMemosModule::readRecordings(courtleaf::SQLiteReader& reader, RunControl& control) {
    std::string table;
    // ZCLOUDRECORDING is preferred when both tables exist; with neither, the error names
    // ZCLOUDRECORDING.
    if (reader.tableExists("ZCLOUDRECORDING")) {
        table = "ZCLOUDRECORDING";
    } else if (reader.tableExists("ZRECORDING")) {
        table = "ZRECORDING";
    } else {
        throw VantorError::missingTables(VantorAppID::voiceMemos, {"ZCLOUDRECORDING"});
    }
    const auto columns = reader.columns(table);
    // Column sets hold lower-case names; the table must have ZPATH or ZUNIQUEID, and the error
    // names ZPATH either way.
    if (columns.count("zpath") == 0 && columns.count("zuniqueid") == 0)
        throw VantorError::missingTables(VantorAppID::voiceMemos, {table + ".ZPATH"});

    // Folder names by Z_PK; ZNAME is preferred over ZENCRYPTEDNAME, empty names are skipped, and
    // without a ZFOLDER table no record gets a folder.
    std::unordered_map<std::int64_t, std::string> folders;
    if (reader.tableExists("ZFOLDER")) {
        const auto folderColumns = reader.columns("ZFOLDER");
        std::string nameColumn;
        if (folderColumns.count("zname") != 0) {
            nameColumn = "ZNAME";
        } else if (folderColumns.count("zencryptedname") != 0) {
            nameColumn = "ZENCRYPTEDNAME";
        }
        if (!nameColumn.empty()) {
            reader.query("SELECT Z_PK AS pk, " + nameColumn + " AS n FROM ZFOLDER", {},
                         [&](const courtleaf::SQLiteRow& row) {
                             const auto pk = row.int64("pk");
                             auto name = row.string("n");
                             if (pk && name && !name->empty()) folders[*pk] = std::move(*name);
                         });
        }
    }

    std::string sql = "SELECT Z_PK AS pk";
    for (const char* column : {"ZPATH", "ZCUSTOMLABEL", "ZDATE", "ZDURATION", "ZUNIQUEID", "ZFOLDER", "ZEVICTIONDATE",
                               "ZLOCALDURATION"}) {
        sql += ", ";
        // Absent columns become NULL under the same name, so every row read below finds all nine
        // names.
        if (columns.count(courtleaf::SQLiteRow::lowercased(column)) == 0) sql += "NULL AS ";
        sql += column;
    }
    sql += " FROM " + table + " ORDER BY Z_PK";

    // The zone is read once, so every automatic title from this store uses the same zone.
    const std::string zone = platform::calendar::currentZone();
    std::vector<VoiceMemoRecord> records;
    reader.query(sql, {}, [&](const courtleaf::SQLiteRow& row) {
        if (records.size() % 256 == 0) control.checkCancelled();
        const bool evicted = !row.isNull("ZEVICTIONDATE");
        const auto localDuration = row.real("ZLOCALDURATION");
        // A row with an eviction date and a positive local duration is skipped entirely.
        if (evicted && localDuration && *localDuration > 0) return;

        std::optional<std::string> audioName;
        if (const auto path = row.string("ZPATH")) audioName = lastComponent(*path);

        VoiceMemoRecord record;
        if (const auto seconds = row.real("ZDATE");
            seconds && std::isfinite(*seconds) && *seconds >= earliestStoreTime && *seconds <= latestStoreTime)
            record.date = platform::Date{*seconds};
        // Title choice: the custom label, else "Recording " and the formatted date, else the audio
        // name without extension, else "Recording".
        const std::string label = row.string("ZCUSTOMLABEL").value_or("");
        if (!label.empty()) {
            record.title = label;
        } else if (record.date) {
            record.title = "Recording " + platform::calendar::format(*record.date, zone, "yyyy-MM-dd HH:mm:ss")
                                              .value_or("");
        } else if (audioName) {
            record.title = withoutExtension(*audioName);
        } else {
            record.title = "Recording";
        }
        record.uid = row.string("ZUNIQUEID");
        // Durations that are non-finite or outside 0 to longestDuration leave duration empty.
        if (const auto duration = row.real("ZDURATION");
            duration && std::isfinite(*duration) && *duration >= 0 && *duration <= longestDuration)
            record.duration = duration;
        if (const auto folder = row.int64("ZFOLDER")) {
            const auto found = folders.find(*folder);
            if (found != folders.end()) record.folder = found->second;
        }
        // An empty path or one made only of slashes yields an empty last component, which is not
        // kept as an audio name.
        if (audioName && !audioName->empty()) record.audioName = audioName;
        record.audioEvicted = evicted;
        // titleIsAutomatic is true whenever the label is empty, including titles taken from the
        // file name.
        record.titleIsAutomatic = label.empty();
        records.push_back(std::move(record));
    });
    // One more cancellation check after the last row, since the checks inside the query run only
    // every 256 records.
    control.checkCancelled();
    return records;
}

}  // namespace vantor
