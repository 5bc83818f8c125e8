/*
 * Turns contacts into vCard text, version 3.0 or 4.0, and writes them as recovery files. card
 * builds the unfolded lines of one contact, with CardBuilder adding the labeled properties either
 * with standard TYPE parameters or as numbered item groups carrying a custom label. data and
 * recoverContacts pass the lines through RecoveryText::contentLines. recoverContacts writes a
 * combined file, and optionally one file per contact in a "Single cards" folder, then adds notes
 * about values left out. The date helpers at the end format dates through ICU in a fixed locale.
 */
#include "recovery-engine/recovery/VCardWriter.h"

#include <openssl/evp.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <map>
#include <memory>

#include "platform/Text.h"
#include "recovery-engine/recovery/RecoveryError.h"
#include "recovery-engine/recovery/RecoveryText.h"

namespace vantor {

namespace {

using Contact = VCardWriter::Contact;

// Keys are lowercased labels. A label found here becomes TYPE parameters; the empty label maps to
// no types, so its value is written bare. Any other label goes into an item group.
const std::map<std::string, std::vector<std::string>>& typeParameters() {
    static const std::map<std::string, std::vector<std::string>> table = {
        {"mobile", {"CELL"}}, {"iphone", {"CELL", "IPHONE"}}, {"home", {"HOME"}},       {"work", {"WORK"}},
        {"home fax", {"HOME", "FAX"}}, {"work fax", {"WORK", "FAX"}}, {"other fax", {"FAX"}}, {"fax", {"FAX"}},
        {"pager", {"PAGER"}}, {"", {}},
    };
    return table;
}

// Absent and empty values are treated alike from here on.
std::string text(const std::optional<std::string>& value) { return value.value_or(std::string()); }

std::string escaped(const std::optional<std::string>& value) { return RecoveryText::escape(text(value), true); }

// EVP_EncodeBlock writes four characters per three input bytes, padded, without newlines, plus a
// terminating NUL; 5 bytes need 8 characters and 1 NUL. The resize drops the NUL, or empties the
// string on a negative count.
std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
    return out;
}

// Used for 4.0 dates: "1990-05-17" becomes "19900517".
std::string withoutDashes(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c != '-') out += c;
    }
    return out;
}

// Appends to the caller's lines. counter_ numbers item groups across one card, so using one
// builder per card keeps the group names unique.
class CardBuilder {
public:
    CardBuilder(VCardWriter::Version version, std::vector<std::string>& lines) : version_(version), lines_(lines) {}

    void labeled(const std::string& property, const std::string& label, const std::string& value,
                 const std::vector<std::string>& extraTypes) {
        const auto& table = typeParameters();
        // Label lookup ignores case. Extra types come first, then the table's: 3.0 gives
        // TEL;TYPE=CELL;TYPE=IPHONE, while 4.0 gives TEL;TYPE="cell,iphone".
        const auto known = table.find(platform::text::lowercased(label));
        if (known != table.end()) {
            std::vector<std::string> types = extraTypes;
            types.insert(types.end(), known->second.begin(), known->second.end());
            std::string line = property;
            if (!types.empty()) {
                if (version_ == VCardWriter::Version::v3) {
                    for (const std::string& type : types) line += ";TYPE=" + type;
                } else {
                    std::vector<std::string> lower;
                    for (const std::string& type : types) lower.push_back(platform::text::lowercased(type));
                    line += ";TYPE=\"" + platform::text::joined(lower, ",") + "\"";
                }
            }
            lines_.push_back(line + ":" + value);
            return;
        }
        // For a custom label, the property and an X-ABLabel line share one prefix; a second custom
        // value, for example, yields item2.TEL and item2.X-ABLabel.
        const std::string group = "item" + std::to_string(++counter_) + ".";
        std::string line = group + property;
        for (const std::string& type : extraTypes) line += ";TYPE=" + type;
        lines_.push_back(line + ":" + value);
        lines_.push_back(group + "X-ABLabel:" + RecoveryText::escape(label, true));
    }

    // Related names are always grouped, sharing the counter with labeled values; an empty label is
    // written as "other".
    void related(const Contact::Value& value) {
        const std::string group = "item" + std::to_string(++counter_) + ".";
        lines_.push_back(group + "X-ABRELATEDNAMES:" + RecoveryText::escape(value.value, true));
        lines_.push_back(group + "X-ABLabel:" + (value.label.empty() ? std::string("other") : RecoveryText::escape(value.label, true)));
    }

private:
    VCardWriter::Version version_;
    std::vector<std::string>& lines_;
    int counter_ = 0;
};

}  // namespace

// Any version other than v3 prints as 4.0.
std::string_view toString(VCardWriter::Version version) { return version == VCardWriter::Version::v3 ? "3.0" : "4.0"; }

std::optional<VCardWriter::Version> vCardVersionFromString(std::string_view value) {
    if (value == "3.0") return VCardWriter::Version::v3;
    if (value == "4.0") return VCardWriter::Version::v4;
    return std::nullopt;
}

// N always carries five components, last;first;middle;prefix;suffix, even when they are empty; FN
// falls back to "(no name)".
std::vector<std::string> VCardWriter::card(const Contact& c) const {
    const bool v3 = version == Version::v3;
    std::vector<std::string> lines;
    lines.push_back("BEGIN:VCARD");
    lines.push_back("VERSION:" + std::string(toString(version)));
    lines.push_back("N:" + escaped(c.last) + ";" + escaped(c.first) + ";" + escaped(c.middle) + ";" + escaped(c.prefix) +
                    ";" + escaped(c.suffix));
    lines.push_back("FN:" + (c.displayName.empty() ? std::string("(no name)") : RecoveryText::escape(c.displayName, true)));
    // The card is marked as a company when there is no personal name but there is an organization.
    if (text(c.first).empty() && text(c.last).empty() && text(c.middle).empty() && !text(c.organization).empty())
        lines.push_back("X-ABShowAs:COMPANY");
    if (!text(c.nickname).empty()) lines.push_back("NICKNAME:" + escaped(c.nickname));
    if (!text(c.organization).empty() || !text(c.department).empty()) {
        std::string line = "ORG:" + escaped(c.organization);
        if (!text(c.department).empty()) line += ";" + escaped(c.department);
        lines.push_back(line);
    }
    if (!text(c.jobTitle).empty()) lines.push_back("TITLE:" + escaped(c.jobTitle));
    if (c.birthday) {
        const std::string& b = *c.birthday;
        // A birthday starting with "--" has no year. "--05-17" becomes
        // "BDAY;X-APPLE-OMIT-YEAR=1604:1604-05-17" in 3.0 and "BDAY:--0517" in 4.0; a full date is
        // kept as is in 3.0 and loses its dashes in 4.0.
        if (b.starts_with("--")) {
            lines.push_back(v3 ? "BDAY;X-APPLE-OMIT-YEAR=1604:1604-" + b.substr(2) : "BDAY:--" + withoutDashes(b.substr(2)));
        } else {
            lines.push_back("BDAY:" + (v3 ? b : withoutDashes(b)));
        }
    }
    CardBuilder builder(version, lines);
    for (const auto& phone : c.phones) {
        // Empty phones, emails, URLs and related names are skipped; addresses below are written
        // even when every part is empty.
        if (!phone.value.empty()) builder.labeled("TEL", phone.label, RecoveryText::escape(phone.value, false), {});
    }
    for (const auto& email : c.emails) {
        if (!email.value.empty())
            builder.labeled("EMAIL", email.label, RecoveryText::escape(email.value, false),
                            v3 ? std::vector<std::string>{"INTERNET"} : std::vector<std::string>{});
    }
    for (const auto& a : c.addresses) {
        // The first two ADR components, post office box and extended address, are always left
        // empty.
        const std::string value = ";;" + RecoveryText::escape(a.street, true) + ";" + RecoveryText::escape(a.city, true) +
                                  ";" + RecoveryText::escape(a.state, true) + ";" + RecoveryText::escape(a.zip, true) +
                                  ";" + RecoveryText::escape(a.country, true);
        builder.labeled("ADR", a.label, value, {});
    }
    for (const auto& url : c.urls) {
        if (!url.value.empty()) builder.labeled("URL", url.label, RecoveryText::escape(url.value, true), {});
    }
    for (const auto& name : c.related) {
        if (!name.value.empty()) builder.related(name);
    }
    if (!text(c.note).empty()) lines.push_back("NOTE:" + escaped(c.note));
    // The UID is written only when preserveUID is set.
    if (c.uid && preserveUID) lines.push_back("UID:" + RecoveryText::escape(*c.uid, false));
    if (c.photo && !c.photo->empty()) {
        // Only the four-byte PNG signature is checked; any other photo is labeled JPEG.
        const bool png = c.photo->size() >= 4 && c.photo->compare(0, 4, "\x89PNG") == 0;
        const std::string encoded = base64(*c.photo);
        if (v3)
            lines.push_back(std::string("PHOTO;ENCODING=b;TYPE=") + (png ? "PNG" : "JPEG") + ":" + encoded);
        else
            lines.push_back(std::string("PHOTO:data:image/") + (png ? "png" : "jpeg") + ";base64," + encoded);
    }
    lines.push_back("END:VCARD");
    return lines;
}

// All cards' lines are gathered first and then converted in a single contentLines call.
std::string VCardWriter::data(const std::vector<Contact>& contacts) const {
    std::vector<std::string> lines;
    for (const Contact& contact : contacts) {
        std::vector<std::string> one = card(contact);
        lines.insert(lines.end(), std::make_move_iterator(one.begin()), std::make_move_iterator(one.end()));
    }
    return RecoveryText::contentLines(lines);
}

RecoveryResult VCardWriter::recoverContacts(const std::vector<Contact>& contacts, const RecoveryFolder& destination,
                                            const std::string& fileName, bool singleCards,
                                            const RunControl& control) const {
    // An empty list throws before anything is written.
    if (contacts.empty()) throw RecoveryError::nothingToWrite();
    RecoveryResult result;
    // Lines are folded one by one, so the combined file is the single cards'
    // bytes one after the other: each card is made once.
    std::vector<std::string> cardBytes;
    cardBytes.reserve(contacts.size());
    std::size_t total = 0;
    for (const Contact& contact : contacts) {
        cardBytes.push_back(RecoveryText::contentLines(card(contact)));
        total += cardBytes.back().size();
    }
    std::string combined;
    combined.reserve(total);
    for (const std::string& bytes : cardBytes) combined += bytes;
    result.files.push_back(destination.write(combined, RecoveryText::safeFileName(fileName, "Untitled", 100, 200) + ".vcf"));
    // The combined buffer is released before the single cards are written.
    combined = std::string();
    if (singleCards) {
        const RecoveryFolder cards(destination.url() / "Single cards", RecoveryFolder::currentHome());
        for (std::size_t i = 0; i < contacts.size(); ++i) {
            // Cancellation is checked before each single-card write.
            control.checkCancelled();
            result.files.push_back(cards.write(
                cardBytes[i], RecoveryText::safeFileName(contacts[i].displayName, "Contact", 100, 200) + ".vcf"));
        }
    }
    // One dropped note per unsupported value and one warning per unreadable birthday, each named
    // by the contact's display name.
    for (const Contact& contact : contacts) {
        for (const auto& value : contact.unsupported) {
            result.notes.push_back({RecoveryNote::Severity::dropped, contact.displayName,
                                    value.label + " (" + value.value +
                                        ") is not written to this card by Quillkeep, so it was left out."});
        }
        if (contact.unreadableBirthday) {
            result.notes.push_back({RecoveryNote::Severity::warning, contact.displayName,
                                    "The birthday could not be read, so it is not on the card. The backup stores it as \"" +
                                        *contact.unreadableBirthday + "\"."});
        }
    }
    if (singleCards) {
        result.notes.push_back({RecoveryNote::Severity::info, std::nullopt,
                                "Import the combined file or the single cards, not both: importing both adds every "
                                "contact twice."});
    }
    result.notes.push_back({RecoveryNote::Severity::info, std::nullopt,
                            "Open the .vcf file with Contacts. If iCloud Contacts is on, Contacts may sync the restored "
                            "cards to your other devices, and cards that iCloud removed can be removed again."});
    // itemCount counts contacts, not files written.
    result.itemCount = static_cast<int>(contacts.size());
    return result;
}

// The en_US_POSIX locale keeps pattern output the same whatever the user's locale; the zone is UTC
// or the process default. A formatter that fails to build gives an empty string. Seconds are
// scaled to ICU's milliseconds.
std::string formatRecoveryDate(platform::Date date, const char* pattern, bool utc) {
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(icu::UnicodeString(pattern), icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status)) return {};
    if (utc) format.adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
    else format.adoptTimeZone(icu::TimeZone::createDefault());
    icu::UnicodeString out;
    format.format(static_cast<UDate>(date.unixSeconds() * 1000.0), out);
    std::string text;
    out.toUTF8String(text);
    return text;
}

// Gives four-digit year, month and day joined by dashes.
std::string recoveryDayStamp(platform::Date date) { return formatRecoveryDate(date, "yyyy-MM-dd"); }

}  // namespace vantor
