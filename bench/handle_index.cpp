// A HandleIdentity.Index of many contacts, looked up in mixed writings: µs
// per lookup and the ratio to one normalize of the same handle (target: 10x).
//
//   SNAPWARDEN_BENCH_CONTACTS  contacts (default 10,000)
//   SNAPWARDEN_BENCH_LOOKUPS   lookups (default 1,000,000)

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "exhibit-engine/model/HandleIdentity.h"

using namespace benchsupport;
using courtleaf::HandleIdentity;

int main() {
    const std::int64_t contacts = envNumber("SNAPWARDEN_BENCH_CONTACTS", 10000);
    const std::int64_t lookups = envNumber("SNAPWARDEN_BENCH_LOOKUPS", 1000000);
    std::mt19937 rng(11);
    std::vector<std::string> numbers;
    for (std::int64_t i = 0; i < contacts; ++i) {
        std::string n = "7";
        // Each contact gets a 10-digit string, "7" followed by 9 digits from the fixed seed 11.
        for (int k = 0; k < 9; ++k) n.push_back(static_cast<char>('0' + rng() % 10));
        numbers.push_back(n);
    }
    HandleIdentity::Index<std::int64_t> index(std::string("44"));
    for (std::int64_t i = 0; i < contacts; ++i) {
        const std::string& n = numbers[static_cast<std::size_t>(i)];
        // Contacts are stored in three ways by i % 3: prefixed "+44", prefixed "0", or as the
        // e-mail "contact<i>@example.com".
        index.insert(i, i % 3 == 0 ? "+44" + n : i % 3 == 1 ? "0" + n : "contact" + std::to_string(i) + "@example.com");
    }
    std::vector<std::string> queries;
    // At most 100,000 queries are built; the lookup loops reuse them in a cycle, i %
    // queries.size().
    for (std::int64_t i = 0; i < std::min<std::int64_t>(lookups, 100000); ++i) {
        const std::string& n = numbers[rng() % numbers.size()];
        switch (rng() % 5) {
            case 0: queries.push_back("+44 " + n.substr(0, 4) + " " + n.substr(4)); break;
            case 1: queries.push_back("tel:0" + n); break;
            case 2: queries.push_back("(0" + n.substr(0, 4) + ") " + n.substr(4, 3) + "-" + n.substr(7)); break;
            case 3: queries.push_back("0044" + n); break;
            default: queries.push_back("Contact" + std::to_string(rng() % contacts) + "@Example.com"); break;
        }
    }
    std::size_t found = 0;
    // The count of values found, like `length` below, is summed and printed, so each loop's work
    // has a visible result.
    const double lookupTime = bestOf(1, [&] {
        for (std::int64_t i = 0; i < lookups; ++i)
            found += index.values(queries[static_cast<std::size_t>(i) % queries.size()]).size();
    });
    std::size_t length = 0;
    const double normalizeTime = bestOf(1, [&] {
        for (std::int64_t i = 0; i < lookups; ++i)
            length += HandleIdentity::normalize(queries[static_cast<std::size_t>(i) % queries.size()]).size();
    });
    // Converts the total seconds to microseconds per call. For example, 0.5 s over 1,000,000
    // lookups is 0.5 µs.
    const double perLookup = lookupTime / static_cast<double>(lookups) * 1e6;
    const double perNormalize = normalizeTime / static_cast<double>(lookups) * 1e6;
    std::printf("%lld contacts, %lld lookups, %zu values found (%zu)\n", static_cast<long long>(contacts),
                static_cast<long long>(lookups), found, length);
    // Divides µs per lookup by µs per normalize. For example, 0.5 µs against 0.1 µs prints 5.0x,
    // within the 10x target.
    std::printf("  %.3f us per lookup, %.3f us per normalize, ratio %.1fx (target <= 10x)\n", perLookup, perNormalize,
                perLookup / perNormalize);
    return 0;
}
