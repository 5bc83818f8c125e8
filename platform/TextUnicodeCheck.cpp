#include "platform/TextUnicodeCheck.h"

#include <cstdint>
#include <cstring>

#include "platform/Text.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PLATFORM_TEXT_CHECK_AVX2 1
#endif

namespace platform::text {

namespace {

bool checkPlain(std::string_view bytes) {
    return std::memchr(bytes.data(), 0, bytes.size()) == nullptr && isValidUTF8Bulk(bytes);
}

#ifdef PLATFORM_TEXT_CHECK_AVX2

// Each byte is checked against the one, two and three bytes before it, by
// table look-ups on the high and low halves of the byte before and the high
// half of the byte itself. Every ill-formed pair sets a bit that all three
// tables agree on; the third and fourth bytes of long sequences are matched
// against the leads two and three bytes back.
enum : std::uint8_t {
    tooShort = 1 << 0,     // a lead followed by a lead or ASCII
    tooLong = 1 << 1,      // ASCII followed by a continuation
    overlong3 = 1 << 2,    // E0 80..9F
    tooLarge = 1 << 3,     // F4 90..BF, F5..FF
    surrogate = 1 << 4,    // ED A0..BF
    overlong2 = 1 << 5,    // C0, C1
    tooLarge1000 = 1 << 6, // F5..FF with 80..8F
    overlong4 = 1 << 6,    // F0 80..8F
    twoConts = 1 << 7,     // two continuations in a row (fine in a long sequence)
    carry = tooShort | tooLong | twoConts,
};

__attribute__((target("avx2"))) inline __m256i table16(std::uint8_t a0, std::uint8_t a1, std::uint8_t a2,
                                                        std::uint8_t a3, std::uint8_t a4, std::uint8_t a5,
                                                        std::uint8_t a6, std::uint8_t a7, std::uint8_t a8,
                                                        std::uint8_t a9, std::uint8_t a10, std::uint8_t a11,
                                                        std::uint8_t a12, std::uint8_t a13, std::uint8_t a14,
                                                        std::uint8_t a15) {
    return _mm256_setr_epi8(static_cast<char>(a0), static_cast<char>(a1), static_cast<char>(a2), static_cast<char>(a3),
                            static_cast<char>(a4), static_cast<char>(a5), static_cast<char>(a6), static_cast<char>(a7),
                            static_cast<char>(a8), static_cast<char>(a9), static_cast<char>(a10),
                            static_cast<char>(a11), static_cast<char>(a12), static_cast<char>(a13),
                            static_cast<char>(a14), static_cast<char>(a15), static_cast<char>(a0),
                            static_cast<char>(a1), static_cast<char>(a2), static_cast<char>(a3), static_cast<char>(a4),
                            static_cast<char>(a5), static_cast<char>(a6), static_cast<char>(a7), static_cast<char>(a8),
                            static_cast<char>(a9), static_cast<char>(a10), static_cast<char>(a11),
                            static_cast<char>(a12), static_cast<char>(a13), static_cast<char>(a14),
                            static_cast<char>(a15));
}

// The bytes of `input` moved up by N places, the last N bytes of `before` in front.
template <int N>
__attribute__((target("avx2"))) inline __m256i earlier(__m256i input, __m256i before) {
    const __m256i joined = _mm256_permute2x128_si256(before, input, 0x21);
    return _mm256_alignr_epi8(input, joined, 16 - N);
}

// The length of the sequence a lead byte starts (1 for any other byte).
std::size_t leadLength(std::uint8_t b) { return b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1; }

__attribute__((target("avx2"))) bool checkAVX2(std::string_view bytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t blocks = bytes.size() / 32;
    if (blocks == 0) return checkPlain(bytes);
    const __m256i firstHigh = table16(tooLong, tooLong, tooLong, tooLong, tooLong, tooLong, tooLong, tooLong,
                                      twoConts, twoConts, twoConts, twoConts, tooShort | overlong2, tooShort,
                                      tooShort | overlong3 | surrogate, tooShort | tooLarge | tooLarge1000 | overlong4);
    const __m256i firstLow =
        table16(carry | overlong3 | overlong2 | overlong4, carry | overlong2, carry, carry, carry | tooLarge,
                carry | tooLarge | tooLarge1000, carry | tooLarge | tooLarge1000, carry | tooLarge | tooLarge1000,
                carry | tooLarge | tooLarge1000, carry | tooLarge | tooLarge1000, carry | tooLarge | tooLarge1000,
                carry | tooLarge | tooLarge1000, carry | tooLarge | tooLarge1000,
                carry | tooLarge | tooLarge1000 | surrogate, carry | tooLarge | tooLarge1000,
                carry | tooLarge | tooLarge1000);
    const __m256i secondHigh =
        table16(tooShort, tooShort, tooShort, tooShort, tooShort, tooShort, tooShort, tooShort,
                tooLong | overlong2 | twoConts | overlong3 | tooLarge1000 | overlong4,
                tooLong | overlong2 | twoConts | overlong3 | tooLarge,
                tooLong | overlong2 | twoConts | surrogate | tooLarge,
                tooLong | overlong2 | twoConts | surrogate | tooLarge, tooShort, tooShort, tooShort, tooShort);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i third = _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80));
    const __m256i fourth = _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80));
    const __m256i top = _mm256_set1_epi8(static_cast<char>(0x80));
    __m256i before = zero, error = zero, nul = zero;
    for (std::size_t k = 0; k < blocks; ++k) {
        const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
        nul = _mm256_or_si256(nul, _mm256_cmpeq_epi8(input, zero));
        const __m256i prev1 = earlier<1>(input, before);
        const __m256i b1High = _mm256_shuffle_epi8(firstHigh, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble));
        const __m256i b1Low = _mm256_shuffle_epi8(firstLow, _mm256_and_si256(prev1, nibble));
        const __m256i b2High = _mm256_shuffle_epi8(secondHigh, _mm256_and_si256(_mm256_srli_epi16(input, 4), nibble));
        const __m256i special = _mm256_and_si256(_mm256_and_si256(b1High, b1Low), b2High);
        const __m256i prev2 = earlier<2>(input, before), prev3 = earlier<3>(input, before);
        const __m256i longTail = _mm256_and_si256(
            _mm256_or_si256(_mm256_subs_epu8(prev2, third), _mm256_subs_epu8(prev3, fourth)), top);
        error = _mm256_or_si256(error, _mm256_xor_si256(longTail, special));
        before = input;
    }
    if (!_mm256_testz_si256(error, error) || !_mm256_testz_si256(nul, nul)) return false;
    // The rest from the start of the last character begun in the blocks that
    // runs past them (its pairs with later bytes were not seen).
    std::size_t restart = blocks * 32;
    for (std::size_t back = 1; back <= 3; ++back) {
        const std::size_t at = blocks * 32 - back;
        if (p[at] >= 0xC0) {
            if (at + leadLength(p[at]) > blocks * 32) restart = at;
            break;
        }
        if (p[at] < 0x80) break;
    }
    return checkPlain(bytes.substr(restart));
}

#endif

}  // namespace

bool isValidUTF8WithoutNUL(std::string_view bytes) {
#ifdef PLATFORM_TEXT_CHECK_AVX2
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return checkAVX2(bytes);
#endif
    return checkPlain(bytes);
}

}  // namespace platform::text
