#include "exhibit-engine/model/SourceInfo.h"

namespace courtleaf {

std::string_view toString(SourceKind kind) {
    switch (kind) {
        case SourceKind::iPhoneBackup: return "iPhoneBackup";
        case SourceKind::macMessages: return "macMessages";
        case SourceKind::whatsAppExport: return "whatsAppExport";
        case SourceKind::whatsAppBackup: return "whatsAppBackup";
        case SourceKind::whatsAppMac: return "whatsAppMac";
    }
    return "macMessages";
}

std::optional<SourceKind> sourceKindFromString(std::string_view text) {
    for (SourceKind kind : allSourceKinds)
        if (toString(kind) == text) return kind;
    return std::nullopt;
}

}  // namespace courtleaf
