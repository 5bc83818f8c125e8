#pragma once

// Small builders shared by the library's edge-case tests: merged messages
// and events for the export run, a home folder with the real Messages
// database and a backup holding the real WhatsApp store, and a way to run
// the tools people read exports with.

#include <filesystem>
#include <string>
#include <vector>

#include "exhibit-engine/library/LibraryExport.h"
#include "platform/ChildProcess.h"
#include "support/BackupBuilder.h"
#include "support/TempDir.h"

namespace libraryedge {

inline courtleaf::Message message(std::string id, double seconds, std::string text = "hello") {
    courtleaf::Message m;
    m.id = std::move(id);
    m.date = platform::Date{seconds};
    m.text = std::move(text);
    m.sender = courtleaf::Participant{"+447700900123", "Ann", false};
    m.evidenceID = "id:" + m.id;
    m.mergedIDs = {m.id};
    return m;
}

// n messages "m0" … "m<n-1>", ten seconds apart from 1000.
inline courtleaf::MergedMessages mergedOf(int n) {
    courtleaf::MergedMessages merged;
    for (int i = 0; i < n; ++i)
        merged.messages.push_back(message("m" + std::to_string(i), 1000.0 + 10 * i, "text " + std::to_string(i)));
    return merged;
}

inline courtleaf::ConversationEvent event(std::string id, double seconds) {
    courtleaf::ConversationEvent e;
    e.id = std::move(id);
    e.date = platform::Date{seconds};
    e.kind = courtleaf::ConversationEvent::Kind::renamed;
    e.newTitle = "T";
    return e;
}

inline std::vector<std::string> ids(const std::vector<courtleaf::Message>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.id);
    return out;
}

inline std::vector<std::string> eventIDs(const std::vector<courtleaf::ConversationEvent>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.id);
    return out;
}

// A program found on PATH, run to its end, its output kept.
inline platform::RunResult runTool(std::vector<std::string> argv) {
    platform::RunOptions options;
    options.argv = std::move(argv);
    options.searchPath = true;
    options.captureStderr = true;
    return platform::runProgram(options);
}

inline bool succeeded(const platform::RunResult& r) { return r.started && r.exited && r.exitStatus == 0; }

// A plain iPhone backup in `folder` whose Messages database is `sms` and, when
// given, whose WhatsApp group container holds `whatsApp`.
inline std::filesystem::path writePlainBackup(const std::filesystem::path& folder, const std::filesystem::path& sms,
                                              const std::filesystem::path& whatsApp = {}) {
    testsupport::BackupBuilder b;
    b.options.lastBackupDate = 754876800;
    b.addDatabaseFrom("HomeDomain", "Library/SMS/sms.db", sms);
    if (!whatsApp.empty())
        b.addDatabaseFrom("AppDomainGroup-group.net.whatsapp.WhatsApp.shared", "ChatStorage.sqlite", whatsApp);
    return b.write(folder);
}

}  // namespace libraryedge
