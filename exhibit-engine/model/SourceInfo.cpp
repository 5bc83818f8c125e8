/*
 * Converts SourceKind and Service values to and from their fixed text names, and builds a
 * participant's display label.
 */
#include "exhibit-engine/model/SourceInfo.h"

#include "platform/TextUnicode.h"

namespace courtleaf {

std::string_view toString(SourceKind kind) {
    switch (kind) {
        case SourceKind::iPhoneBackup: return "iPhoneBackup";
        case SourceKind::macMessages: return "macMessages";
        case SourceKind::whatsAppExport: return "whatsAppExport";
        case SourceKind::whatsAppBackup: return "whatsAppBackup";
        case SourceKind::whatsAppMac: return "whatsAppMac";
    }
    // Reached only for a value outside the enumerators.
    return "macMessages";
}

// Tries each kind in allSourceKinds with an exact, case-sensitive comparison.
std::optional<SourceKind> sourceKindFromString(std::string_view text) {
    for (SourceKind kind : allSourceKinds)
        if (toString(kind) == text) return kind;
    return std::nullopt;
}

std::string Participant::labelWithHandle() const {
    if (isMe) {
        const std::string trimmed = platform::text::trimHorizontalSpace(handle);
        // A blank handle or a handle of "Me" yields just "Me". A handle " a " yields "Me (a)".
        if (trimmed.empty() || trimmed == "Me") return "Me";
        return "Me (" + trimmed + ")";
    }
    if (displayName) return *displayName + " (" + handle + ")";
    return handle;
}

std::string_view toString(Service service) {
    switch (service) {
        case Service::iMessage: return "iMessage";
        case Service::sms: return "SMS";
        case Service::rcs: return "RCS";
        case Service::unknown: return "unknown";
        case Service::whatsApp: return "WhatsApp";
    }
    // Reached only for a value outside the enumerators.
    return "unknown";
}

std::optional<Service> serviceFromString(std::string_view text) {
    // Compares each of the five services by its exact name.
    for (Service s : {Service::iMessage, Service::sms, Service::rcs, Service::unknown, Service::whatsApp})
        if (toString(s) == text) return s;
    return std::nullopt;
}

}  // namespace courtleaf
