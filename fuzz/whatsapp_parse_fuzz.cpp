// Arbitrary bytes as a chat export: decoded and scanned, then parsed with
// fixed options under each date order. No crash or hang, offsets inside the
// bytes, valid UTF-8 texts, items in file order.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "exhibit-engine/whatsapp/WhatsAppImportError.h"
#include "exhibit-engine/whatsapp/WhatsAppParse.h"
#include "platform/Text.h"

using namespace courtleaf;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    WhatsAppReadControl control;
    control.now = [] { return platform::Date::fromUnix(1749988800.0); };
    const WhatsAppRawChat raw = WhatsAppExportParser::readRawChat(bytes, control);
    const auto n = static_cast<std::int64_t>(raw.bytes.size());
    for (const auto* list : {&raw.candidates, &raw.looseCandidates}) {
        std::int64_t previous = -1;
        for (const auto& c : *list) {
            check(c.lineStart > previous && c.lineStart <= c.bodyStart && c.bodyStart <= n);
            check(c.prevLineEnd <= c.lineStart && c.line >= 1 && c.line <= raw.lineCount);
            previous = c.lineStart;
        }
    }
    for (const auto& note : raw.analysis.notes) check(platform::text::isValidUTF8(note));
    for (const auto& [name, count] : raw.analysis.senders) check(platform::text::isValidUTF8(name) && count > 0);
    for (const auto order : allDateOrders) {
        WhatsAppParseOptions options;
        options.timeZone = ZoneRef::named("Europe/Berlin");
        options.dateOrder = order;
        for (const auto& word : raw.analysis.unknownTimeMarkers)
            options.dayPeriods[word] = WhatsAppDayPeriodChoice::afterNoon;
        options.calendar = WhatsAppCalendarChoice::gregorian;
        try {
            const auto chat = WhatsAppExportParser::parse(raw, options, {"a.jpg"}, control);
            std::int64_t line = -1;
            for (const auto& item : chat.items) {
                check(item.line >= line);
                line = item.line;
                check(platform::text::isValidUTF8(item.text) && platform::text::isValidUTF8(item.writtenTime));
                if (item.sender) check(platform::text::isValidUTF8(*item.sender));
            }
            for (const auto& note : chat.notes) check(platform::text::isValidUTF8(note));
        } catch (const WhatsAppImportError&) {
        }
    }
    return 0;
}
