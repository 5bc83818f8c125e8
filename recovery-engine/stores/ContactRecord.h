#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Date.h"

// One contact as read from an address book, in any of its store layouts, with
// the rules both address book readers share.
namespace vantor {

struct ContactRecord {
    struct Value {
        std::string label;  // cleaned; empty when the store has none
        std::string value;
        friend bool operator==(const Value&, const Value&) = default;
    };

    struct Address {
        std::string label, street, city, state, zip, country;

        // True when street, city, state, zip and country are all empty.
        bool isEmpty() const;
        // The non-empty parts (street, city, state, zip, country) joined with spaces.
        std::string singleLine() const;
        friend bool operator==(const Address&, const Address&) = default;
    };

    std::string key;
    std::optional<std::string> uid;  // none when the key is a fingerprint
    std::optional<std::string> prefix, first, middle, last, suffix, nickname;
    std::optional<std::string> organization, department, jobTitle;
    std::optional<std::string> birthday;            // "1987-07-14" or "--07-14"
    std::optional<std::string> unreadableBirthday;  // the stored value when it could not be read
    std::optional<std::string> note;
    std::vector<Value> phones, emails, urls, related;
    std::vector<Address> addresses;
    std::vector<Value> unsupported;  // values a card cannot carry, labelled by what they are
    std::optional<std::vector<std::uint8_t>> photo;  // JPEG or PNG, only when asked for
    std::optional<platform::Date> created;
    std::string displayName;

    ContactRecord() = default;
    ContactRecord(std::string key, std::string displayName)
        : key(std::move(key)), displayName(std::move(displayName)) {}

    friend bool operator==(const ContactRecord&, const ContactRecord&) = default;
};

// The JSON object of a record: keys are the field names; the photo is Base64
// text and `created` seconds since 2001-01-01 UTC. Reading throws
// JSONReadError when "key", "displayName" or one of the six lists is missing.
void to_json(nlohmann::json& j, const ContactRecord::Value& value);
void from_json(const nlohmann::json& j, ContactRecord::Value& value);
void to_json(nlohmann::json& j, const ContactRecord::Address& value);
void from_json(const nlohmann::json& j, ContactRecord::Address& value);
void to_json(nlohmann::json& j, const ContactRecord& value);
void from_json(const nlohmann::json& j, ContactRecord& value);

// The rules both address book readers share.
namespace ContactRules {

// A label without the standard-label markers "_$!<" ... ">!$_"; "" for none.
std::string cleanLabel(const std::optional<std::string>& label);

// Name parts, then organisation, nickname, the first phone's value, the first
// e-mail's value, else "". Nothing is trimmed.
std::string displayName(const std::optional<std::string>& prefix, const std::optional<std::string>& first,
                        const std::optional<std::string>& middle, const std::optional<std::string>& last,
                        const std::optional<std::string>& suffix, const std::optional<std::string>& organization,
                        const std::optional<std::string>& nickname, const std::optional<std::string>& firstPhone,
                        const std::optional<std::string>& firstEmail);

struct KeyAndUID {
    std::string key;
    std::optional<std::string> uid;
};

// "uid:" + the lower-cased identifier without ":abperson", or a fingerprint
// "fp:" key of the display name, the first phone's digits and the first e-mail.
KeyAndUID recordKey(const std::optional<std::string>& identifier, const std::string& displayName,
                    const std::optional<std::string>& firstPhone, const std::optional<std::string>& firstEmail);

// The birthday text of a number of seconds since 2001 (in GMT): "%04d-%02d-%02d",
// or "--%02d-%02d" for the years 1604 and 1; none when the value is not finite,
// 1e11 or more in magnitude, or has no calendar date.
std::optional<std::string> birthdayFromSeconds(double seconds);

// A stored birthday text: seconds (as strtod reads them in the C locale) or a
// text of the exact shape NNNN-NN-NN, possibly followed by more (only its first
// ten characters count); none when it cannot be read.
std::optional<std::string> parseBirthdayText(const std::optional<std::string>& text);

// The warning for `count` (at least 1) contacts whose birthdays could not be read.
std::string unreadableBirthdayWarning(std::int64_t count);

}  // namespace ContactRules
}  // namespace vantor
