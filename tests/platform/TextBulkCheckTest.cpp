#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/Text.h"
#include "support/XorShift.h"

using platform::text::isValidUTF8;
using platform::text::isValidUTF8Bulk;

namespace {

// Every string of one, two and three bytes gets the byte-wise check's answer.
TEST(TextBulkCheck, AgreesOnEveryShortString) {
    std::string s;
    for (int a = 0; a < 256; ++a) {
        s.assign(1, static_cast<char>(a));
        ASSERT_EQ(isValidUTF8Bulk(s), isValidUTF8(s)) << a;
        for (int b = 0; b < 256; ++b) {
            s.assign({static_cast<char>(a), static_cast<char>(b)});
            ASSERT_EQ(isValidUTF8Bulk(s), isValidUTF8(s)) << a << ' ' << b;
            for (int c = 0; c < 256; ++c) {
                s.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
                ASSERT_EQ(isValidUTF8Bulk(s), isValidUTF8(s)) << a << ' ' << b << ' ' << c;
            }
        }
    }
}

// Four-byte sequences at every place in and around a sixteen-byte block, cut
// at the end of the text or not, with ASCII and multi-byte text around them.
TEST(TextBulkCheck, AgreesAroundBlockEdgesAndAtTheEnd) {
    const std::uint8_t interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                        0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    testsupport::XorShift next{0x9E3779B97F4A7C15ull};
    for (const std::string prefix : {"", "abc", "0123456789abcde", "0123456789abcdef0", "\xD0\x96", "x\xE4\xB8\xAD"})
        for (const std::string suffix : {"", "z", "0123456789abcdefghij", "\xF0\x9F\x99\x82"})
            for (int round = 0; round < 20000; ++round) {
                std::string s = prefix;
                const std::size_t n = 1 + next() % 4;
                for (std::size_t k = 0; k < n; ++k) s += static_cast<char>(interesting[next() % sizeof interesting]);
                if (round % 2) s += suffix;
                ASSERT_EQ(isValidUTF8Bulk(s), isValidUTF8(s)) << round;
            }
    // Valid mixed text of every length up to 70 bytes, and the same with its last byte cut.
    const std::string text = "Grüße, привет 你好 🙂 ok \xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF done, and more ascii";
    for (std::size_t skip = 0; skip < 20; ++skip)
        for (std::size_t length = 0; skip + length <= text.size(); ++length) {
            const std::string s = std::string(skip % 17, 'a') + text.substr(0, length);
            ASSERT_EQ(isValidUTF8Bulk(s), isValidUTF8(s)) << skip << ' ' << length;
        }
}

}  // namespace
