#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace snapwarden {

// Why a library could not be read at all. `message()` is the text the user
// reads, unchanged; two errors are equal when case and payload are exactly equal.
class ReadError : public std::exception {
public:
    enum class Case {
        notFound,
        accessDenied,
        unknownSchema,
        volumeGone,
        stalled,
        notEnoughTemporarySpace,
        copyFailed,
        databaseUnreadable,
        readTookTooLong,
        legacyLibrary,
        cancelled,
        databaseNotAnswering,
    };

    // The mailbox named in the unknown-schema message.
    static constexpr std::string_view supportAddress = "support@snapwarden.example";

    static ReadError notFound(std::string path);
    static ReadError accessDenied(std::string message);
    static ReadError unknownSchema(std::string reason);
    static ReadError volumeGone(std::string name);
    static ReadError stalled(std::string name);
    static ReadError notEnoughTemporarySpace(std::int64_t needed, std::int64_t available);
    static ReadError copyFailed(std::string detail);
    static ReadError databaseUnreadable(std::string detail);
    static ReadError readTookTooLong(std::string name);
    static ReadError legacyLibrary();
    static ReadError cancelled();
    static ReadError databaseNotAnswering();

    Case kind() const { return case_; }
    // The text payload (path, message, reason, name or detail); empty for the others.
    const std::string& payload() const { return payload_; }
    std::int64_t needed() const { return needed_; }
    std::int64_t available() const { return available_; }

    const std::string& message() const { return message_; }
    const std::string& errorDescription() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    friend bool operator==(const ReadError& a, const ReadError& b) {
        return a.case_ == b.case_ && a.payload_ == b.payload_ && a.needed_ == b.needed_ &&
               a.available_ == b.available_;
    }

private:
    ReadError(Case c, std::string payload, std::int64_t needed = 0, std::int64_t available = 0);

    Case case_;
    std::string payload_;
    std::int64_t needed_ = 0;
    std::int64_t available_ = 0;
    std::string message_;
};

std::string_view toString(ReadError::Case c);

}  // namespace snapwarden
