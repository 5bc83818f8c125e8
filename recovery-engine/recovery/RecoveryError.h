/*
 * An exception that carries a kind, the path and system text it concerns, and a finished sentence
 * for the user. what() returns that sentence, so code that catches only std::exception still shows
 * it.
 */
#pragma once

#include <exception>
#include <string>

namespace vantor {

// Why a recovery could not write, with the fixed sentence the user reads.
class RecoveryError : public std::exception {
public:
    enum class Kind { destinationInsideAppData, destinationNotAFolder, cannotWrite, nothingToWrite, backupsGone };

    static RecoveryError destinationInsideAppData(std::string path);
    static RecoveryError destinationNotAFolder(std::string path);
    // description: the system's text for the failure (strerror).
    static RecoveryError cannotWrite(std::string path, std::string description);
    static RecoveryError cannotWrite(std::string path, int error);
    static RecoveryError nothingToWrite();
    static RecoveryError backupsGone();

    Kind kind() const { return kind_; }
    const std::string& path() const { return path_; }
    const std::string& description() const { return description_; }
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    // message_ is left out of equality because the constructor derives it entirely from the other
    // three fields.
    friend bool operator==(const RecoveryError& a, const RecoveryError& b) {
        return a.kind_ == b.kind_ && a.path_ == b.path_ && a.description_ == b.description_;
    }

private:
    // Private, so every instance comes from a factory and has its message built.
    RecoveryError(Kind kind, std::string path, std::string description);

    Kind kind_;
    // message_ is set once in the constructor. what() returns a pointer into it, which stays valid
    // while this object lives.
    std::string path_, description_, message_;
};

}  // namespace vantor
