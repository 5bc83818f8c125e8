/*
 * Exercises HandleIdentity, which turns phone numbers and address-like handles into comparable
 * forms. normalize strips a scheme prefix, format characters and separators. candidateKeys and
 * international derive the keys and full forms under which two writings of one number can meet,
 * and matches compares two handles, optionally with a default calling code. Index files values
 * under those keys, and Canonicalizer picks one representative key per handle. Table cases pin
 * exact outputs, and a seeded random test checks that matches is symmetric and that index lookups
 * return each value once and only for matching handles.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "exhibit-engine/model/HandleIdentity.h"
#include "platform/Text.h"

using courtleaf::HandleIdentity;
using Strings = std::vector<std::string>;

namespace {

const std::string N = "7700900123";  // a national number that does not begin with 0

TEST(HandleIdentityTest, NormalizeTable) {
    struct Case {
        std::string input, expected;
    } cases[] = {
        {" TEL:+1 (555) 123-4567 ", "+15551234567"},
        {"MailTo:Jane.Doe@Example.COM", "jane.doe@example.com"},
        {"0044 " + N.substr(0, 4) + " " + N.substr(4), "+44" + N},
        {"0044", "0044"},  // fewer than 5 characters: no "+"
        {"12+34", "1234"},
        {"+", "+"},
        {"+1 555 123 4567 Ext5", "+1 555 123 4567 ext5"},
        {"+44\u200E7700\u200D900123", "+44" + N},   // LRM and ZWJ between digits
        {"", ""},
        {"  \t ", ""},
        {"+44\u00A07700 900123", "+44" + N},        // no-break space
        {"07700\u2011900123", "0" + N},             // non-breaking hyphen
        {"07700\u2013900\u2014123/", "0" + N},      // en and em dash, solidus
        {"\u0660\u0667\u0667\u0660\u0660", "\u0660\u0667\u0667\u0660\u0660"},  // Arabic-Indic digits end the reading
        {"tel:e:x", "e:x"},                          // one prefix only: not idempotent
        {"e:John@X.com", "john@x.com"},
        {"p:+44 7700 900123", "+44" + N},
        {"SMS:0044", "0044"},
        {"imessage:Ann", "ann"},
        {"00447", "+447"},                           // five characters
        {"\uFEFF+44 7700 900123\u200F", "+44" + N},
        {"call me", "call me"},
    };
    // The rows show several rules. One scheme prefix such as tel:, mailto:, e:, p:, sms: or
    // imessage: is dropped whatever its case, and letters are lowercased. A leading 00 becomes +
    // only when the string has at least five characters. Spaces, dashes, a solidus, no-break
    // spaces and format characters between digits are removed, while text containing letters keeps
    // its spaces.
    for (const Case& c : cases) EXPECT_EQ(HandleIdentity::normalize(c.input), c.expected) << c.input;
    // Each call strips one prefix only, so a second pass removes the e: that the first pass left.
    EXPECT_EQ(HandleIdentity::normalize(HandleIdentity::normalize("tel:e:x")), "x");
}

TEST(HandleIdentityTest, PhoneTestsAndCallingCodes) {
    EXPECT_TRUE(HandleIdentity::isPhoneNumber("+44" + N));
    EXPECT_TRUE(HandleIdentity::isPhoneNumber("0" + N));
    // A lone plus, an empty string and a doubled plus are not phone numbers, while a number with a
    // leading 0 is.
    EXPECT_FALSE(HandleIdentity::isPhoneNumber("+"));
    EXPECT_FALSE(HandleIdentity::isPhoneNumber(""));
    EXPECT_FALSE(HandleIdentity::isPhoneNumber("++44"));
    // Only a leading + counts as international, and 00 is not read as one.
    EXPECT_FALSE(HandleIdentity::isInternational("0044"));
    // callingCodeLength reads leading digits without a plus: 1 and 7 give one digit, 44 two and
    // 353 three. A lone 4 or an empty string has no code.
    EXPECT_EQ(HandleIdentity::callingCodeLength(""), std::nullopt);
    EXPECT_EQ(HandleIdentity::callingCodeLength("1555"), 1u);
    EXPECT_EQ(HandleIdentity::callingCodeLength("7916"), 1u);
    EXPECT_EQ(HandleIdentity::callingCodeLength("4"), std::nullopt);
    EXPECT_EQ(HandleIdentity::callingCodeLength("4477"), 2u);
    EXPECT_EQ(HandleIdentity::callingCodeLength("3531"), 3u);
    EXPECT_EQ(HandleIdentity::callingCode("+44" + N), "44");
    EXPECT_EQ(HandleIdentity::callingCode("+44"), std::nullopt);  // nothing after the code
    // The sizes of the built-in code tables are pinned, so adding or removing an entry fails here.
    EXPECT_EQ(HandleIdentity::twoDigitCallingCodes().size(), 44u);
    EXPECT_EQ(HandleIdentity::regionCallingCodes().size(), 68u);
    // A 0 kept after the code gives two national forms, with the 0 and without it.
    EXPECT_EQ(HandleIdentity::nationalNumbers("+440" + N), (Strings{"0" + N, N}));
    // localDigits drops the leading 0 of a local number and gives nothing for an international
    // one.
    EXPECT_EQ(HandleIdentity::localDigits("0" + N), N);
    EXPECT_EQ(HandleIdentity::localDigits("+44" + N), std::nullopt);
}

TEST(HandleIdentityTest, CandidateKeys) {
    struct Case {
        std::string handle;
        Strings keys;
    } cases[] = {
        {"+44" + N, {"n:" + N}},
        {"+440" + N, {"n:0" + N, "n:" + N}},
        {"15551234567", {"n:15551234567", "n:5551234567"}},
        // 077 read as a three-digit calling code gives the last two keys
        {"0" + N, {"n:0" + N, "n:" + N, "n:00900123", "n:0900123"}},
        {"0630123456", {"n:0630123456", "n:630123456", "n:30123456", "n:0123456", "n:123456"}},
        {"jane@example.com", {}},
    };
    // Keys are n: plus digits, starting with the whole digits. Shorter tails follow, made by
    // dropping a leading 0 or a leading run that could be a calling code, as the 0 + N row shows.
    // An address yields no keys.
    for (const Case& c : cases) EXPECT_EQ(HandleIdentity::candidateKeys(c.handle), c.keys) << c.handle;
}

TEST(HandleIdentityTest, InternationalForms) {
    struct Case {
        std::string handle, code;
        std::optional<std::string> expected;
    } cases[] = {
        {"07700 900123", "44", "+44" + N},
        {"(555) 123-4567", "1", "+15551234567"},
        {"1 555 123 4567", "1", "+15551234567"},
        {"8 916 123-45-67", "7", "+79161234567"},
        {"06 30 123 4567", "36", "+36301234567"},
        {"12345", "44", std::nullopt},
        {"+33 6 12 34 56 78", "44", "+33612345678"},
        {"ann@example.com", "44", std::nullopt},
    };
    // The given code replaces a national prefix, such as 0, the 8 before code 7 or the 06 before
    // code 36, or is added in front, or is taken as already written. A number that starts with +
    // keeps its own code even when another is given. Too-short numbers and addresses give nothing.
    for (const Case& c : cases) EXPECT_EQ(HandleIdentity::international(c.handle, c.code), c.expected) << c.handle;
}

TEST(HandleIdentityTest, MatchesTable) {
    struct Case {
        std::string a, b;
        std::optional<std::string> code;
        bool expected;
    } cases[] = {
        {"", "", std::nullopt, false},
        {"+44 7700 900123", "tel:+447700900123", std::nullopt, true},
        {"+44" + N, "+440" + N, std::nullopt, false},
        {"+44" + N, "07700 900123", std::nullopt, true},
        {"+44" + N, "07700 900123", "1", true},
        {"07700 900123", "+44" + N, "44", true},
        {"0" + N, N, std::nullopt, true},
        {"012345", "12345", std::nullopt, false},
        {"0" + N, "07700 900123", "44", true},
        {"Ann@Example.com", "mailto:ann@example.com", std::nullopt, true},
        {"ann@example.com", "bob@example.com", std::nullopt, false},
        {"+1 555 123 4567", "(555) 123-4567", std::nullopt, true},
        {"+1 555 123 4567", "1 555 123 4567", std::nullopt, true},
        {"+79161234567", "8 916 123 45 67", std::nullopt, true},
        {"5551234567", "15551234567", "1", true},
        {"5551234567", "15551234567", std::nullopt, false},
    };
    // Every row is checked in both orders, so matches must be symmetric. 5551234567 meets
    // 15551234567 only when code 1 is given, and a 0 kept after +44 makes a different number. An
    // international number meets its local form even when the given code is another one.
    for (const Case& c : cases) {
        EXPECT_EQ(HandleIdentity::matches(c.a, c.b, c.code), c.expected) << c.a << " / " << c.b;
        EXPECT_EQ(HandleIdentity::matches(c.b, c.a, c.code), c.expected) << c.b << " / " << c.a;
    }
}

TEST(HandleIdentityTest, CallingCodeChoice) {
    // An international handle decides the code ahead of the locale, while a handle that is not a
    // phone number, or no handle, falls back to the locale's region. An unknown region or an empty
    // locale gives nothing.
    EXPECT_EQ(HandleIdentity::callingCode(std::optional<std::string>("+44" + N), "en_US"), "44");
    EXPECT_EQ(HandleIdentity::callingCode(std::nullopt, "en_US"), "1");
    EXPECT_EQ(HandleIdentity::callingCode(std::nullopt, "fr_CM"), std::nullopt);
    EXPECT_EQ(HandleIdentity::callingCode(std::nullopt, ""), std::nullopt);
    EXPECT_EQ(HandleIdentity::callingCode(std::optional<std::string>("ann@example.com"), "de_DE"), "49");
    EXPECT_EQ(HandleIdentity::callingCodeForRegion("gb"), "44");
    EXPECT_EQ(HandleIdentity::callingCodeForRegion("ZZ"), std::nullopt);

    // Sets or unsets the three variables and reads currentLocale. The rows show LC_ALL taking
    // precedence over LC_MESSAGES and LANG, the encoding suffix being dropped, and C or POSIX
    // giving an empty locale.
    const auto withEnv = [](const char* all, const char* messages, const char* lang) {
        const auto set = [](const char* name, const char* value) {
            if (value) setenv(name, value, 1);
            else unsetenv(name);
        };
        set("LC_ALL", all), set("LC_MESSAGES", messages), set("LANG", lang);
        return HandleIdentity::currentLocale();
    };
    // The old values are copied into strings before any change, because pointers from getenv may
    // not stay valid once setenv or unsetenv runs.
    const char* saved[3] = {getenv("LC_ALL"), getenv("LC_MESSAGES"), getenv("LANG")};
    const std::string s0 = saved[0] ? saved[0] : "", s1 = saved[1] ? saved[1] : "", s2 = saved[2] ? saved[2] : "";
    EXPECT_EQ(withEnv(nullptr, nullptr, "en_GB.UTF-8"), "en_GB");
    EXPECT_EQ(withEnv(nullptr, "de_AT.UTF-8", "en_GB.UTF-8"), "de_AT");
    EXPECT_EQ(withEnv("C", "de_AT", "en_GB"), "");
    EXPECT_EQ(withEnv(nullptr, nullptr, "POSIX"), "");
    EXPECT_EQ(HandleIdentity::callingCode(std::nullopt, withEnv(nullptr, nullptr, "C.UTF-8")), std::nullopt);
    // Puts back the saved values, unsetting those that were unset, and runs even after a failed
    // expectation because only EXPECT checks come first.
    withEnv(saved[0] ? s0.c_str() : nullptr, saved[1] ? s1.c_str() : nullptr, saved[2] ? s2.c_str() : nullptr);
}

TEST(HandleIdentityTest, IndexLookups) {
    HandleIdentity::Index<std::string> index;
    index.insert("Jane", "+44" + N);
    // A value filed under an international number is found from its local writing.
    EXPECT_EQ(index.values("0" + N), Strings{"Jane"});
    const std::size_t before = index.filingCount();
    // Filing the same value under another writing of the same number adds no filings.
    index.insert("Jane", "+44 7700 900123");
    EXPECT_EQ(index.filingCount(), before);
    EXPECT_EQ(index.size(), 1u);
    EXPECT_EQ(index.handleCount(), 1u);
    index.insert("Janet", "0" + N);
    // value answers only when a lookup finds exactly one value, and with two it gives nothing
    // while values lists both.
    EXPECT_EQ(index.value("+44" + N), std::nullopt);
    EXPECT_EQ(index.values("+44" + N), (Strings{"Jane", "Janet"}));
    // A blank handle normalizes to empty and is not filed, so size stays at two.
    index.insert("Nobody", "   ");
    EXPECT_FALSE(index.hasHandle(""));
    EXPECT_EQ(index.size(), 2u);

    // A copy answers as the original did and misses later filings; a move keeps everything.
    HandleIdentity::Index<std::string> copy = index;
    index.insert("Late", "late@example.com");
    EXPECT_EQ(copy.values("late@example.com"), Strings{});
    HandleIdentity::Index<std::string> moved = std::move(index);
    // Lookups normalize first, so a differently cased address still finds its value.
    EXPECT_EQ(moved.values("LATE@example.com"), Strings{"Late"});
    EXPECT_EQ(moved.values("0" + N), (Strings{"Janet", "Jane"}));
    EXPECT_EQ(copy.values("+44" + N), (Strings{"Jane", "Janet"}));

    // With a calling code, a local number files an "x:" entry and finds the
    // values of its international form.
    HandleIdentity::Index<std::string> gb(std::vector<std::pair<std::string, std::string>>{
                                              {"07700 900123", "Ann"}, {"+447700900999", "Bob"}},
                                          "44");
    // The x: key holds the international form built with the index's code.
    EXPECT_TRUE(gb.hasCandidateKey("x:+44" + N));
    EXPECT_FALSE(gb.hasCandidateKey("x:+447700900999"));  // already international
    EXPECT_EQ(gb.values("+44" + N), Strings{"Ann"});
    // The match works in the other direction too, so a local writing finds a value filed under an
    // international number.
    EXPECT_EQ(gb.values("07700 900999"), Strings{"Bob"});
    EXPECT_EQ(gb.values("ann@example.com"), Strings{});
}

TEST(HandleIdentityTest, Canonicalizer) {
    HandleIdentity::Canonicalizer c({"+44" + N, "0" + N, "Ann@Example.com"});
    EXPECT_EQ(c.key("0" + N), "+44" + N);
    EXPECT_EQ(c.key("ann@example.com"), "ann@example.com");
    EXPECT_EQ(HandleIdentity::Canonicalizer({"0" + N}, "44").key("0" + N), "+44" + N);
    // Without a known international form or a code, a local number keys as its digits without the
    // leading 0.
    EXPECT_EQ(HandleIdentity::Canonicalizer({"0" + N}).key("0" + N), N);
    // Two international numbers match the local one: not resolved through the index.
    HandleIdentity::Canonicalizer two({"0" + N, "+44" + N, "+440" + N});
    EXPECT_EQ(two.key("0" + N), N);
    HandleIdentity::Canonicalizer twoGB({"0" + N, "+44" + N, "+440" + N}, "44");
    // A calling code settles the ambiguity by building the international form directly.
    EXPECT_EQ(twoGB.key("0" + N), "+44" + N);
    // Handles outside the list.
    EXPECT_EQ(c.key("+33612345678"), "+33612345678");
    EXPECT_EQ(c.key("12345"), "12345");
    // A handle outside the list still loses a leading 0.
    EXPECT_EQ(c.key("012345678"), "12345678");
}

// Generated handles in many writings: matches is symmetric and every value
// an index returns matches the looked-up handle, once.
TEST(HandleIdentityTest, GeneratedHandleProperties) {
    // A fixed seed makes every run generate the same handles, so a failure can be reproduced.
    std::mt19937 rng(20261212);
    const auto digits = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + rng() % 10));
        return s;
    };
    const auto writing = [&](const std::string& number) {
        // The prefixes mix schemes, plus signs, 00, single leading digits and +44, so the same
        // digits appear as local, international or code-prefixed writings.
        static const char* prefixes[] = {"", "tel:", "+", "00", "0", "1", "8", "p:", "+44", "0044 "};
        std::string out = prefixes[rng() % 10];
        for (char c : number) {
            out.push_back(c);
            // Four of the nine outcomes add a separator, so about 4 in 9 digits are followed by a
            // space, dash, left-to-right mark or no-break space.
            switch (rng() % 9) {
                case 0: out += " "; break;
                case 1: out += "-"; break;
                case 2: out += "\u200E"; break;
                case 3: out += "\u00A0"; break;
                default: break;
            }
        }
        return out;
    };
    std::vector<std::string> handles;
    // The loop makes 150 numbers of 4 to 12 digits, and the two lines after it add one address in
    // two casings.
    for (int i = 0; i < 150; ++i) handles.push_back(writing(digits(4 + static_cast<int>(rng() % 9))));
    handles.push_back("Ann@Example.com");
    handles.push_back("ann@example.com");
    // Each property is checked with no code, with 44 and with 1.
    for (const std::optional<std::string>& code : {std::optional<std::string>(), std::optional<std::string>("44"),
                                                   std::optional<std::string>("1")}) {
        HandleIdentity::Index<int> index(code);
        for (std::size_t i = 0; i < handles.size(); ++i) index.insert(static_cast<int>(i), handles[i]);
        for (std::size_t i = 0; i < handles.size(); ++i) {
            // Stepping by seven samples the pairs: 152 handles give about 1,660 checked pairs
            // instead of about 11,600 for all i ≤ j.
            for (std::size_t j = i; j < handles.size(); j += 7)
                ASSERT_EQ(HandleIdentity::matches(handles[i], handles[j], code),
                          HandleIdentity::matches(handles[j], handles[i], code))
                    << handles[i] << " / " << handles[j];
            const std::vector<int> found = index.values(handles[i]);
            std::set<int> unique(found.begin(), found.end());
            // No value may come back twice.
            EXPECT_EQ(unique.size(), found.size());
            for (int v : found) {
                const std::string n = HandleIdentity::normalize(handles[static_cast<std::size_t>(v)]);
                // Every returned value's handle must match the looked-up one or normalize to the
                // same string.
                EXPECT_TRUE(HandleIdentity::matches(n, handles[i], code) ||
                            HandleIdentity::normalize(handles[i]) == n)
                    << handles[i] << " found " << handles[static_cast<std::size_t>(v)];
            }
            // A handle with a nonempty normal form must find its own value, while empty ones are
            // never filed.
            if (!HandleIdentity::normalize(handles[i]).empty()) {
                EXPECT_TRUE(unique.count(static_cast<int>(i))) << handles[i];
            }
        }
    }
}

TEST(HandleIdentityTest, FormatCharacterRemoval) {
    namespace t = platform::text;
    EXPECT_EQ(t::removingFormatCharacters(""), "");
    // Bidi marks, embedding and isolate controls, the byte-order mark and the soft hyphen are
    // removed, and the letters between them stay.
    EXPECT_EQ(t::removingFormatCharacters("\u200Ea\u200Fb\u202Ac\u202Ed\u2066e\u2069\uFEFF\u00AD"), "abcde");
    // Accented letters and emoji are not format characters and pass through unchanged.
    EXPECT_EQ(t::removingFormatCharacters("caf\u00E9 \U0001F600"), "caf\u00E9 \U0001F600");
}

}  // namespace
