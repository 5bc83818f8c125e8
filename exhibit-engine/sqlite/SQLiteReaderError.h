#pragma once

#include <exception>
#include <string>

namespace courtleaf {

// Why a database could not be found, copied, opened, prepared or stepped.
// `message()` is the text the user reads, unchanged.
class SQLiteReaderError : public std::exception {
public:
    enum class Case { fileNotFound, copyFailed, openFailed, prepareFailed, stepFailed };

    static SQLiteReaderError fileNotFound(std::string path);
    static SQLiteReaderError copyFailed(std::string message);
    static SQLiteReaderError openFailed(std::string message);
    static SQLiteReaderError prepareFailed(std::string sql, std::string message);
    static SQLiteReaderError stepFailed(std::string message);

    Case kind() const { return case_; }
    // The path of fileNotFound, else the payload's message.
    const std::string& detail() const { return detail_; }
    // The SQL text of prepareFailed; empty otherwise.
    const std::string& sql() const { return sql_; }

    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    SQLiteReaderError(Case c, std::string detail, std::string sql, std::string message);

    Case case_;
    std::string detail_;
    std::string sql_;
    std::string message_;
};

const char* toString(SQLiteReaderError::Case c);

}  // namespace courtleaf
