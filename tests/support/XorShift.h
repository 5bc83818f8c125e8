#pragma once

#include <cstddef>
#include <cstdint>

namespace testsupport {

// A small, fast, repeatable source of numbers for generated test inputs
// (xorshift64): next() for the whole number, next(n) for one below n.
struct XorShift {
    std::uint64_t state;

    std::uint64_t operator()() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    std::size_t operator()(std::size_t n) { return static_cast<std::size_t>((*this)() % n); }
};

}  // namespace testsupport
