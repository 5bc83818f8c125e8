// The deterministic chat of the WhatsApp benches (2 million messages by
// default): bracket headers with 12-hour words, a few dash headers, names and
// bodies in mixed scripts, multi-line bodies, attachments and system lines;
// one message a minute from 2019 on, or one an hour from 1990 on. And the
// process's memory figures from /proc.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench/BenchSupport.h"
#include "support/WhatsAppChatText.h"

namespace benchsupport {

// A field of /proc/self/status in KiB ("VmHWM:", "VmRSS:"); the peak from
// getrusage when the field is missing.
inline long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == field) {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 16, '\n');
    }
    return peakKiB();
}

inline long vmHWM() { return statusKiB("VmHWM:"); }

inline std::string whatsAppBenchChat(std::int64_t messages, std::int64_t stepSeconds = 60) {
    static const char* const kNames[] = {"Anna", "Jürgen Weiß", "Алексей", "محمد", "李雷", "さくら", "Νίκος", "דנה", "Somchai"};
    static const char* const kWords[] = {"hello", "ok", "see you at the station", "привет, как дела?", "مرحبا كيف حالك",
                                         "好的，明天见", "ありがとう", "καλημέρα", "שלום", "สวัสดีครับ", "🙂👍"};
    testsupport::ChatTextBuilder chat;
    std::uint64_t state = 0x2545F4914F6CDD1Dull;
    const auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    std::int64_t t = stepSeconds >= 3600 ? 631152000 : 1546300800;  // 1990 or 2019, UTC
    char date[32], time[32];
    for (std::int64_t i = 0; i < messages; ++i, t += stepSeconds) {
        const std::int64_t days = t / 86400, secs = t % 86400;
        // Civil date from days since 1970.
        const std::int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
        const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        const std::int64_t mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1, m = mp + (mp < 10 ? 3 : -9);
        const std::int64_t y = yoe + era * 400 + (m <= 2);
        const int hour = static_cast<int>(secs / 3600), minute = static_cast<int>(secs % 3600 / 60);
        const std::uint64_t r = next();
        const std::string name = kNames[r % 9];
        std::snprintf(date, sizeof date, "%d/%d/%02d", static_cast<int>(d), static_cast<int>(m),
                      static_cast<int>(y % 100));
        std::string header;
        if (r % 1000 == 7) {
            std::snprintf(time, sizeof time, "%02d:%02d", hour, minute);
            header = testsupport::ChatTextBuilder::dash(date, time);
        } else {
            std::snprintf(time, sizeof time, "%d:%02d:%02d\u202F%s", hour % 12 == 0 ? 12 : hour % 12, minute,
                          static_cast<int>(r % 60), hour < 12 ? "AM" : "PM");
            header = testsupport::ChatTextBuilder::bracket(date, time);
        }
        switch (r >> 20 & 31) {
            case 0: chat.message(header, "", "\u200E" + name + " added " + kNames[(r >> 8) % 9]); break;
            case 1: chat.message(header, name, "\u200E<attached: 000" + std::to_string(i) + "-PHOTO-2019.jpg>"); break;
            case 2: chat.message(header, name, "\u200Eimage omitted"); break;
            default: {
                std::string text = std::string(kWords[(r >> 12) % 11]) + " " + kWords[(r >> 16) % 11] + " " +
                                   std::to_string(r % 100000) + " " + kWords[(r >> 32) % 11];
                if ((r >> 24) % 8 == 0) text += "\n" + std::string(kWords[(r >> 28) % 11]) + " and a second line of text";
                chat.message(header, name, text);
            }
        }
    }
    return chat.take();
}

}  // namespace benchsupport
