#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exhibit-engine/model/Conversation.h"
#include "exhibit-engine/sqlite/SQLiteReader.h"

// The call history of a Mac or an iPhone backup (CallHistory.storedata, table
// ZCALLRECORD) as calls in date order. Every column but ZDATE may be missing;
// calls without a usable date are left out and counted, damaged durations
// become 0 and are counted. Call ids are "call:" and ZUNIQUE_ID, which may be
// empty ("call:" alone) and is then shared by several calls: callers that
// key calls by id must allow for that. One caller at a time.
namespace courtleaf {

class CallHistoryReaderError : public std::exception {
public:
    static CallHistoryReaderError notACallHistory(std::string reason);
    const std::string& reason() const { return reason_; }
    // "Not a readable call history: " + reason.
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }
    friend bool operator==(const CallHistoryReaderError& a, const CallHistoryReaderError& b) {
        return a.reason_ == b.reason_;
    }

private:
    explicit CallHistoryReaderError(std::string reason);
    std::string reason_;
    std::string message_;
};

class CallHistoryReader {
public:
    static constexpr double maxDuration = 2678400;  // 31 days

    using DisplayName = std::function<std::optional<std::string>(const std::string& handle)>;

    // A private copy (3 attempts). Throws SQLiteReaderError.
    static std::unique_ptr<CallHistoryReader> copying(const std::filesystem::path& database);
    // A file that is already private. Throws SQLiteReaderError.
    static std::unique_ptr<CallHistoryReader> inPlace(const std::filesystem::path& database);

    // Both bounds inclusive. Throws CallHistoryReaderError, SQLiteReaderError or Cancelled.
    std::vector<Call> calls(std::optional<platform::Date> from = std::nullopt,
                            std::optional<platform::Date> to = std::nullopt, const DisplayName& displayName = {});
    void close() { reader_->close(); }

    std::int64_t skippedRecords() const { return skippedRecords_; }
    std::int64_t invalidDurations() const { return invalidDurations_; }
    const std::shared_ptr<SQLiteReader>& reader() const { return reader_; }

private:
    explicit CallHistoryReader(std::shared_ptr<SQLiteReader> reader) : reader_(std::move(reader)) {}

    std::shared_ptr<SQLiteReader> reader_;
    std::int64_t skippedRecords_ = 0;
    std::int64_t invalidDurations_ = 0;
};

}  // namespace courtleaf
