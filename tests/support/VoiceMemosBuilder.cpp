/*
 * Builds a Voice Memos database for tests. The constructor creates each recording table named in
 * the options, leaving out omitted columns, and can also create a ZFOLDER table. recording and
 * folder then insert rows through insertRow, and audio writes files into the database's folder.
 */
#include "support/VoiceMemosBuilder.h"

#include "support/TempDir.h"

namespace testsupport {

VoiceMemosBuilder::VoiceMemosBuilder(const std::filesystem::path& path) : VoiceMemosBuilder(path, Options{}) {}

VoiceMemosBuilder::VoiceMemosBuilder(const std::filesystem::path& path, Options options)
    : folder_(path.parent_path()), db_(std::make_unique<SQLiteFixture>(path)), options_(std::move(options)) {
    const std::pair<const char*, const char*> columns[] = {
        {"ZPATH", "VARCHAR"},        {"ZCUSTOMLABEL", "VARCHAR"},  {"ZDATE", "TIMESTAMP"},
        {"ZDURATION", "FLOAT"},      {"ZUNIQUEID", "VARCHAR"},     {"ZFOLDER", "INTEGER"},
        {"ZEVICTIONDATE", "TIMESTAMP"}, {"ZLOCALDURATION", "FLOAT"}, {"ZENCRYPTEDTITLE", "VARCHAR"}};
    // Every table gets the same column list, so omitting a column drops it from all of them.
    for (const std::string& table : options_.tables) {
        std::string sql = "CREATE TABLE " + table + " (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER";
        for (const auto& [name, type] : columns)
            if (options_.omitColumns.count(name) == 0) sql += std::string(", ") + name + " " + type;
        db_->exec(sql + ")");
    }
    if (options_.folderTable) {
        std::string sql = "CREATE TABLE ZFOLDER (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, ZRANK INTEGER";
        if (options_.folderNameColumn) sql += ", " + *options_.folderNameColumn + " VARCHAR";
        db_->exec(sql + ")");
    }
}

VoiceMemosBuilder& VoiceMemosBuilder::recording(std::map<std::string, SQLCell> columns,
                                                std::optional<std::string> table) {
    std::map<std::string, SQLCell> row;
    // Omitted columns are dropped from the row as well, so a test can pass a full row whatever the
    // options are.
    for (auto& [name, cell] : columns)
        if (options_.omitColumns.count(name) == 0) row.emplace(name, std::move(cell));
    // std::set keeps names sorted, so with both tables present the default is ZCLOUDRECORDING.
    insertRow(*db_, table.value_or(*options_.tables.begin()), row);
    return *this;
}

VoiceMemosBuilder& VoiceMemosBuilder::folder(std::int64_t pk, SQLCell name) {
    std::map<std::string, SQLCell> row{{"Z_PK", pk}};
    // Without a name column the name is dropped and only Z_PK is written.
    if (options_.folderNameColumn) row[*options_.folderNameColumn] = std::move(name);
    insertRow(*db_, "ZFOLDER", row);
    return *this;
}

VoiceMemosBuilder& VoiceMemosBuilder::audio(const std::string& name, const std::string& bytes) {
    writeFile(folder_ / name, bytes);
    return *this;
}

}  // namespace testsupport
