#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Date.h"

// Where a conversation was read from: the kind of place and what is known of
// the one source that was opened.
namespace courtleaf {

enum class SourceKind { iPhoneBackup, macMessages, whatsAppExport, whatsAppBackup, whatsAppMac };

inline constexpr std::array<SourceKind, 5> allSourceKinds = {
    SourceKind::iPhoneBackup, SourceKind::macMessages, SourceKind::whatsAppExport,
    SourceKind::whatsAppBackup, SourceKind::whatsAppMac};

std::string_view toString(SourceKind kind);                             // the case name
std::optional<SourceKind> sourceKindFromString(std::string_view text);  // exact, case matters

struct SourceInfo {
    SourceKind kind = SourceKind::macMessages;
    std::string label;
    std::string path;
    std::optional<std::string> deviceName;
    std::optional<std::string> systemVersion;
    std::optional<platform::Date> capturedAt;
    std::optional<std::string> ownerHandle;

    friend bool operator==(const SourceInfo&, const SourceInfo&) = default;
};

}  // namespace courtleaf
