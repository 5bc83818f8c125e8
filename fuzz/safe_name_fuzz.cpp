// libFuzzer target for the bundle's safe file names: any bytes, under any
// limits, give either the fallback or an NFC name within both limits (at
// least 8 each) without "/" or NUL, never "." or "..", never a device name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "exhibit-engine/bundle/ExportNames.h"
#include "platform/TextUnicode.h"
#include "platform/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t maxBytes = data[0], maxUnits = data[1];
    const std::string name = platform::text::repairUTF8(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));
    const std::string fallback = "/fallback";  // never a safe name
    const std::string safe = courtleaf::BundleExporter::safeFileName(name, fallback, maxBytes, maxUnits);
    if (safe == fallback) return 0;
    if (safe.empty() || safe == "." || safe == "..") std::abort();
    if (safe.find('/') != std::string::npos || safe.find('\0') != std::string::npos) std::abort();
    if (platform::text::nfc(safe) != safe) std::abort();
    if (safe.size() > std::max<std::size_t>(maxBytes, 8)) std::abort();
    if (static_cast<std::size_t>(platform::text::utf16Length(safe)) > std::max<std::size_t>(maxUnits, 8)) std::abort();
    const std::size_t dot = safe.find('.');
    const std::string head = platform::text::uppercased(safe.substr(0, dot == std::string::npos ? safe.size() : dot));
    if (courtleaf::BundleExporter::reservedNames().count(head) != 0) std::abort();
    return 0;
}
