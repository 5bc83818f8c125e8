#pragma once

#include <exception>
#include <string>
#include <vector>

#include "recovery-engine/sources/VantorSource.h"

namespace vantor {

// The address the user is asked to write to about store layouts Quillkeep
// does not know yet.
inline constexpr const char* supportEmailAddress = "support@quillkeep.example";

// The errors the engine's operations throw, each with the sentence the user
// reads. Two errors are equal when they are the same case with equal details.
class VantorError : public std::exception {
public:
    enum class Kind { passwordRequired, wrongPassword, permissionDenied, unreadable, missingTables, cancelled };

    static VantorError passwordRequired(std::string sourceID);
    static VantorError wrongPassword(std::string sourceID);
    static VantorError permissionDenied(std::string path);
    static VantorError unreadable(std::string path, std::string reason);
    static VantorError missingTables(VantorAppID app, std::vector<std::string> tables);
    static VantorError cancelled();

    Kind kind() const { return kind_; }
    const std::string& sourceID() const { return sourceID_; }  // passwordRequired, wrongPassword
    const std::string& path() const { return path_; }          // permissionDenied, unreadable
    const std::string& reason() const { return reason_; }      // unreadable
    VantorAppID app() const { return app_; }                   // missingTables
    const std::vector<std::string>& tables() const { return tables_; }  // missingTables

    // The text the user reads (the missing table names are not part of it).
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    friend bool operator==(const VantorError& a, const VantorError& b) {
        return a.kind_ == b.kind_ && a.sourceID_ == b.sourceID_ && a.path_ == b.path_ &&
               a.reason_ == b.reason_ && a.app_ == b.app_ && a.tables_ == b.tables_;
    }

private:
    explicit VantorError(Kind kind) : kind_(kind) {}
    void compose();

    Kind kind_;
    std::string sourceID_, path_, reason_;
    VantorAppID app_ = VantorAppID::notes;
    std::vector<std::string> tables_;
    std::string message_;
};

}  // namespace vantor
