#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "exhibit-engine/model/ModelHash.h"
#include "platform/Date.h"

// Where a conversation was read from: the kind of place and what is known of
// the one source that was opened; who took part; which service carried it.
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
    auto fields() const { return std::tie(kind, label, path, deviceName, systemVersion, capturedAt, ownerHandle); }
};

// A member of a conversation or the sender of a message. `handle` is kept as
// the source stores it; matching across sources is HandleIdentity's business.
struct Participant {
    std::string handle;
    std::optional<std::string> displayName;
    bool isMe = false;

    // "Me", "Me (handle)" for the owner (handle trimmed of spaces and tabs);
    // "name (handle)" with a display name (handle untrimmed); else the handle.
    std::string labelWithHandle() const;

    friend bool operator==(const Participant&, const Participant&) = default;
    auto fields() const { return std::tie(handle, displayName, isMe); }
};

enum class Service { iMessage, sms, rcs, unknown, whatsApp };

std::string_view toString(Service service);                         // "iMessage", "SMS", "RCS", "unknown", "WhatsApp"
std::optional<Service> serviceFromString(std::string_view text);    // exact, case matters

}  // namespace courtleaf

COURTLEAF_MODEL_HASH(courtleaf::SourceInfo)
COURTLEAF_MODEL_HASH(courtleaf::Participant)
