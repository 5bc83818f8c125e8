#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/Date.h"
#include "recovery-engine/recovery/RecoveryFolder.h"
#include "recovery-engine/recovery/RecoveryResult.h"
#include "recovery-engine/sources/RunControl.h"

namespace vantor {

// Writes recovered contacts as vCards (3.0 or 4.0) with Apple's extension
// properties: one combined file and, on request, one file per contact in
// "Single cards".
class VCardWriter {
public:
    enum class Version { v3, v4 };

    // The fields of a recovered contact that a card carries (the store
    // readers' contact record maps onto it field by field).
    struct Contact {
        struct Value {
            std::string label, value;
            friend bool operator==(const Value&, const Value&) = default;
        };
        struct Address {
            std::string label, street, city, state, zip, country;
            friend bool operator==(const Address&, const Address&) = default;
        };
        std::optional<std::string> uid, prefix, first, middle, last, suffix, nickname, organization, department,
            jobTitle;
        std::optional<std::string> birthday;            // "yyyy-MM-dd" or "--MM-dd"
        std::optional<std::string> unreadableBirthday;  // as stored, when it could not be read
        std::optional<std::string> note;
        std::vector<Value> phones, emails, urls, related, unsupported;
        std::vector<Address> addresses;
        std::optional<std::string> photo;  // image bytes
        std::string displayName;
    };

    explicit VCardWriter(Version version = Version::v3, bool preserveUID = true)
        : version(version), preserveUID(preserveUID) {}

    Version version;
    bool preserveUID;

    // One card's content lines, unfolded, without line ends.
    std::vector<std::string> card(const Contact& contact) const;
    // The UTF-8 bytes of all cards, folded, every line ended by CR LF.
    std::string data(const std::vector<Contact>& contacts) const;

    // Writes "<fileName>.vcf" and, with singleCards, one card per contact in
    // "Single cards". Throws RecoveryError or VantorError::cancelled.
    RecoveryResult recoverContacts(const std::vector<Contact>& contacts, const RecoveryFolder& destination,
                                   const std::string& fileName, bool singleCards, const RunControl& control) const;
};

std::string_view toString(VCardWriter::Version version);  // "3.0", "4.0"
std::optional<VCardWriter::Version> vCardVersionFromString(std::string_view text);

// The date as "yyyy-MM-dd" in the current time zone (en_US_POSIX).
std::string recoveryDayStamp(platform::Date date);

// Formats a date with an ICU pattern in the locale en_US_POSIX, in the
// current time zone or in UTC.
std::string formatRecoveryDate(platform::Date date, const char* pattern, bool utc = false);

}  // namespace vantor
