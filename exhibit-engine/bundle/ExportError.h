#pragma once

#include <exception>
#include <string>

namespace courtleaf {

// The failure of an export writer (the ZIP writers, the workbook, the bundle
// folder). Each case carries its detail and answers the fixed English text the
// user reads.
class ExportError : public std::exception {
public:
    enum class Case { invalidEntryName, cannotCreateFolder, fileNotWritten, archiveTooLarge, tooManyEntries };

    static ExportError invalidEntryName(std::string name);
    static ExportError cannotCreateFolder(std::string path);
    // The detail is a file path, an entry name or the word "deflate".
    static ExportError fileNotWritten(std::string detail);
    static ExportError archiveTooLarge();
    static ExportError tooManyEntries();

    Case kind() const { return case_; }
    // The entry name, folder path or detail; empty for the cases without one.
    const std::string& detail() const { return detail_; }
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    friend bool operator==(const ExportError& a, const ExportError& b) {
        return a.case_ == b.case_ && a.detail_ == b.detail_;
    }

private:
    ExportError(Case c, std::string detail);

    Case case_;
    std::string detail_;
    std::string message_;
};

}  // namespace courtleaf
