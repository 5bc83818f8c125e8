#include <gtest/gtest.h>

#include <string>

#include "exhibit-engine/whatsapp/WhatsAppHeaderGrammar.h"
#include "exhibit-engine/whatsapp/WhatsAppSenderSplit.h"
#include "platform/TextUnicode.h"
#include "support/WhatsAppChatText.h"

using namespace courtleaf;
using namespace courtleaf::WhatsAppExportParser;

// Every line of the real sample exports that starts a message reads as a
// header with the right sender, and no other line does.
TEST(WhatsAppSampleHeaders, EveryMessageLineAndNoOther) {
    const auto root = testsupport::whatsAppSampleExports();
    if (root.empty()) GTEST_SKIP() << "no sample data";
    const std::string T = "\xF0\x9F\xA4\x93";  // U+1F913 in the samples
    // One sender list serves all five files, which therefore hold their headers in the same order.
    // std::nullopt marks headers where splitSender finds no sender.
    const std::vector<std::optional<std::string>> senders = {
        "John Doe", std::nullopt, "Jahn Doe", "John-John Doe", std::nullopt, std::nullopt, "John Doe " + T, T,
        "John Doe"};
    const char* files[] = {"bracketed_mmddyy_24hrs.txt", "ddmmyy_24hrs.txt", "mmddyy_24hrs.txt",
                           "mmddyyyy_12hrs.txt", "yyyymmdd_24hrs.txt"};
    for (const char* name : files) {
        SCOPED_TRACE(name);
        const std::string bytes = testsupport::readFileNoAtime(root / name);
        ASSERT_FALSE(bytes.empty());
        std::size_t start = 0, headerIndex = 0;
        int lineNumber = 0;
        while (start < bytes.size()) {
            std::size_t end = bytes.find('\n', start);
            if (end == std::string::npos) end = bytes.size();
            ++lineNumber;
            const std::string_view line = std::string_view(bytes).substr(start, end - start);
            // The window is at most 160 bytes of the line, converted to scalars; parseHeader sees
            // nothing past it.
            const auto window = platform::text::toScalars(line.substr(0, std::min<std::size_t>(160, line.size())));
            const auto header = parseHeader(window);
            const bool continuation = lineNumber == 4 || lineNumber == 11;
            EXPECT_EQ(header.has_value(), !continuation) << line;
            if (header) {
                ASSERT_LT(headerIndex, senders.size());
                // bodyScalars counts scalars in the window. Re-encoding that prefix with
                // fromScalars gives its length in bytes, which is added to the line's start.
                const auto bodyStart = static_cast<std::int64_t>(
                    start + platform::text::fromScalars(window.substr(0, header->bodyScalars)).size());
                // The split runs from the body start to the line's end, excluding '\n', with an
                // empty set as the last argument.
                const auto split = splitSender(bytes, bodyStart, static_cast<std::int64_t>(end), {});
                EXPECT_EQ(split ? std::optional(split->name) : std::nullopt, senders[headerIndex]) << line;
                // Only the file whose name starts with 'b' uses bracket headers; all the others
                // use dash headers.
                EXPECT_EQ(header->cls, name[0] == 'b' ? HeaderClass::bracket : HeaderClass::dash);
                if (std::string(name) == "mmddyyyy_12hrs.txt") {
                    EXPECT_EQ(header->ampm.kind, AMPM::Kind::period) << line;
                }
                ++headerIndex;
            }
            start = end + 1;
        }
        // Every listed sender must have been met, no more and no fewer.
        EXPECT_EQ(headerIndex, senders.size());
    }
}
