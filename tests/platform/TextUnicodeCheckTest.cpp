/*
 * Compares isValidUTF8WithoutNUL with a reference built from the byte-wise isValidUTF8 plus a scan
 * for NUL bytes. The first test assembles random text from valid pieces, sometimes spikes it with
 * awkward bytes and sometimes truncates it. The second places every byte pair, and many
 * lead-plus-follower sequences, at offsets around the 32-byte block edges, once with a long tail
 * and once cut short. The XorShift seed is fixed, so a failing round number reproduces the same
 * string.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/Text.h"
#include "platform/TextUnicodeCheck.h"
#include "support/XorShift.h"

using platform::text::isValidUTF8;
using platform::text::isValidUTF8WithoutNUL;

namespace {

// A string passes only with no NUL byte and valid UTF-8, so "a\0b" is rejected here even though
// isValidUTF8 accepts it.
bool expected(const std::string& s) { return s.find('\0') == std::string::npos && isValidUTF8(s); }

// Short sequences of awkward bytes at every place in and around the 32-byte
// blocks, inside valid text of every kind, against the byte-wise check.
TEST(TextUnicodeCheck, AgreesWithTheByteWiseCheck) {
    // The same byte set as the bulk-check test uses.
    const std::uint8_t interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                        0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    const std::string pieces[] = {"a", "Grüße", "привет", "你好", "🙂", "\xE0\xA0\x80", "\xED\x9F\xBF",
                                  "\xEE\x80\x80", "\xF4\x8F\xBF\xBF", "\xE2\x80\xAF", " ", "[12/3/24, 9:05:17]"};
    testsupport::XorShift next{0x9E3779B97F4A7C15ull};
    for (int round = 0; round < 200000; ++round) {
        std::string s;
        // Lengths 0 to 139 span up to five 32-byte blocks. Pieces are appended whole, so s can
        // overshoot length by up to one piece.
        const std::size_t length = next() % 140;
        while (s.size() < length) s += pieces[next() % (sizeof pieces / sizeof pieces[0])];
        // Three rounds in four get 1 to 4 awkward bytes at a random offset, which may land inside
        // a multi-byte piece. Every fourth round stays valid unless the cut below splits a
        // character.
        if (round % 4 != 0) {
            const std::size_t at = s.empty() ? 0 : next() % (s.size() + 1);
            std::string bad;
            for (std::size_t k = 0, n = 1 + next() % 4; k < n; ++k)
                bad += static_cast<char>(interesting[next() % sizeof interesting]);
            s.insert(at, bad);
        }
        // The new size is below the current one, so a non-empty string always loses at least its
        // last byte.
        if (round % 3 == 0 && !s.empty()) s.resize(next() % s.size());  // cut anywhere, even inside a character
        ASSERT_EQ(isValidUTF8WithoutNUL(s), expected(s)) << round;
    }
}

// Every two-byte pair and every lead with one or two followers, at each place
// across a block edge.
TEST(TextUnicodeCheck, AgreesOnEveryPairAcrossABlockEdge) {
    // At 31 the pair takes bytes 31 and 32, straddling the first edge; 63 does the same for the
    // second.
    for (std::size_t place : {0, 29, 30, 31, 32, 61, 62, 63})
        for (int a = 0; a < 256; ++a)
            for (int b = 0; b < 256; ++b) {
                std::string s(place, 'x');
                s += static_cast<char>(a);
                s += static_cast<char>(b);
                // Total length is place + 2 + 70 - place = 72 bytes. The resize below then makes
                // the pair the last two bytes, so an unfinished lead is judged at the end of the
                // text.
                s += std::string(70 - place, 'y');
                ASSERT_EQ(isValidUTF8WithoutNUL(s), expected(s)) << place << ' ' << a << ' ' << b;
                s.resize(place + 2);
                ASSERT_EQ(isValidUTF8WithoutNUL(s), expected(s)) << place << ' ' << a << ' ' << b;
            }
    // Every lead byte from C0 up, followed by chosen second, third and fourth bytes, placed around
    // the 32-byte edge.
    for (std::size_t place : {28, 29, 30, 31, 32, 33})
        for (int a = 0xC0; a < 256; ++a)
            for (int b : {0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0x41})
                for (int c : {0x80, 0xBF, 0x41, 0xC2})
                    for (int d : {0x80, 0xBF, 0x41}) {
                        std::string s(place, 'x');
                        s += {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
                        s += "tail of ascii text to fill a block or two, 0123456789";
                        ASSERT_EQ(isValidUTF8WithoutNUL(s), expected(s)) << place << ' ' << a << ' ' << b;
                        // Cutting to place + 3 drops the fourth byte, so four-byte leads end
                        // truncated.
                        s.resize(place + 3);
                        ASSERT_EQ(isValidUTF8WithoutNUL(s), expected(s)) << place << ' ' << a << ' ' << b;
                    }
}

}  // namespace
