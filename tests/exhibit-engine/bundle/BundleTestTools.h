#pragma once

// Helpers shared by the export writer tests: wall-clock instants, running the
// clients that read our files, and a small reader of ZIP records.

#include <gtest/gtest.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/Date.h"
#include "support/TempDir.h"

namespace bundletest {

// The instant at which the wall clock of `zone` shows the given time.
inline platform::Date wallClock(const char* zone, int y, int mo, int d, int h, int mi, int s) {
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(icu::TimeZone::createTimeZone(zone), status);
    calendar.setGregorianChange(-INFINITY, status);
    calendar.clear();
    calendar.set(y, mo - 1, d, h, mi, s);
    double ms = calendar.getTime(status);
    EXPECT_TRUE(U_SUCCESS(status));
    return platform::Date::fromUnix(ms / 1000.0);
}

inline platform::RunResult run(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt,
                               int seconds = 120) {
    platform::RunOptions options;
    options.argv = std::move(argv);
    options.searchPath = true;
    options.input = std::move(input);
    options.captureStderr = true;
    options.timeout = std::chrono::seconds(seconds);
    return platform::runProgram(options);
}

// Runs a Python program with the given arguments; its output is the answer.
inline platform::RunResult python(const std::string& program, std::vector<std::string> args = {}) {
    // Debian's own interpreter, which has the python3-* client modules.
    std::vector<std::string> argv{"/usr/bin/python3", "-c", program};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(std::move(argv));
}

inline bool succeeded(const platform::RunResult& r) { return r.started && r.exited && r.exitStatus == 0; }

inline std::uint16_t le16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
inline std::uint32_t le32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(le16(b, at)) | (static_cast<std::uint32_t>(le16(b, at + 2)) << 16);
}

// One entry as both of its headers describe it.
struct ZipRecord {
    std::string name;
    std::uint16_t madeBy = 0, neededCentral = 0, neededLocal = 0, flagsCentral = 0, flagsLocal = 0;
    std::uint16_t methodCentral = 0, methodLocal = 0, timeCentral = 0, timeLocal = 0, dateCentral = 0, dateLocal = 0;
    std::uint32_t crcCentral = 0, crcLocal = 0, compressedCentral = 0, compressedLocal = 0;
    std::uint32_t sizeCentral = 0, sizeLocal = 0, externalAttributes = 0, offset = 0;
    std::uint16_t extraLocal = 0, extraCentral = 0, commentCentral = 0;
};

struct ZipDirectory {
    std::uint16_t countOnDisk = 0, countTotal = 0;
    std::uint32_t directorySize = 0, directoryOffset = 0;
    std::vector<ZipRecord> records;
};

// Reads the end record, the central directory and each local header.
inline ZipDirectory readZip(const std::string& b) {
    ZipDirectory z;
    if (b.size() < 22) {
        ADD_FAILURE() << "archive shorter than an end record";
        return z;
    }
    std::size_t end = b.size() - 22;
    EXPECT_EQ(le32(b, end), 0x06054B50u);
    z.countOnDisk = le16(b, end + 8);
    z.countTotal = le16(b, end + 10);
    z.directorySize = le32(b, end + 12);
    z.directoryOffset = le32(b, end + 16);
    EXPECT_EQ(le16(b, end + 20), 0);
    std::size_t p = z.directoryOffset;
    for (unsigned i = 0; i < z.countTotal; ++i) {
        ZipRecord r;
        EXPECT_EQ(le32(b, p), 0x02014B50u);
        r.madeBy = le16(b, p + 4);
        r.neededCentral = le16(b, p + 6);
        r.flagsCentral = le16(b, p + 8);
        r.methodCentral = le16(b, p + 10);
        r.timeCentral = le16(b, p + 12);
        r.dateCentral = le16(b, p + 14);
        r.crcCentral = le32(b, p + 16);
        r.compressedCentral = le32(b, p + 20);
        r.sizeCentral = le32(b, p + 24);
        std::uint16_t nameLength = le16(b, p + 28);
        r.extraCentral = le16(b, p + 30);
        r.commentCentral = le16(b, p + 32);
        r.externalAttributes = le32(b, p + 38);
        r.offset = le32(b, p + 42);
        r.name = b.substr(p + 46, nameLength);
        p += 46 + nameLength + r.extraCentral + r.commentCentral;
        std::size_t l = r.offset;
        EXPECT_EQ(le32(b, l), 0x04034B50u);
        r.neededLocal = le16(b, l + 4);
        r.flagsLocal = le16(b, l + 6);
        r.methodLocal = le16(b, l + 8);
        r.timeLocal = le16(b, l + 10);
        r.dateLocal = le16(b, l + 12);
        r.crcLocal = le32(b, l + 14);
        r.compressedLocal = le32(b, l + 18);
        r.sizeLocal = le32(b, l + 22);
        EXPECT_EQ(le16(b, l + 26), nameLength);
        r.extraLocal = le16(b, l + 28);
        EXPECT_EQ(b.substr(l + 30, nameLength), r.name);
        z.records.push_back(std::move(r));
    }
    EXPECT_EQ(p, std::size_t(z.directoryOffset) + z.directorySize);
    return z;
}

// The folder of the real ChatStorage.sqlite sample: the build's own path, else
// the shared data folder found at run time; empty when neither has it.
inline std::filesystem::path whatsAppDatabaseSample() {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path sample = fs::path(SNAPWARDEN_SHARED_DATA) / "whatsapp";
    if (fs::is_regular_file(sample / "ChatStorage.sqlite", ec)) return sample;
    const fs::path shared = testsupport::sharedDataDir();
    return shared.empty() ? fs::path() : shared / "whatsapp";
}

}  // namespace bundletest
