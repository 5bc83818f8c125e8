/*
 * Tests VCardWriter, which turns Contact records into vCard 3.0 or 4.0 lines, joins cards into
 * file data, and writes recovered contacts into a recovery folder. The first two tests pin exact
 * lines for each version: property order, escaping of commas, semicolons and newlines, TYPE
 * parameters, custom labels as grouped itemN lines with X-ABLabel, birthdays without a year, and
 * photo encodings. A round-trip test writes awkward contacts and reads them back with python's
 * vobject through a script that prints JSON; it compares values and the SHA-256 digests of the
 * photos. The last test checks file naming, per-contact notes, journal entries and cancellation.
 */
#include "recovery-engine/recovery/VCardWriter.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unicode/timezone.h>

#include <nlohmann/json.hpp>
#include <random>

#include "recovery-engine/recovery/RecoveryError.h"
#include "recovery-engine/recovery/RecoveryJournal.h"
#include "recovery-engine/sources/VantorError.h"
#include "support/RecoveryPython.h"
#include "support/TempDir.h"

namespace vantor {
namespace {

namespace fs = std::filesystem;
using Contact = VCardWriter::Contact;
using Lines = std::vector<std::string>;

// Hex SHA-256 of the bytes from OpenSSL's one-shot digest, in the same lowercase form that
// python's hexdigest prints, so photo digests compare as strings.
std::string sha256(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Filler of the given size that starts with the magic prefix; the fixed seed gives the same bytes
// on every run. If magic is already at least size long, it is returned as it is.
std::string noise(std::size_t size, std::string_view magic, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(magic);
    while (out.size() < size) out += static_cast<char>(random() & 0xFF);
    return out;
}

// Sets ICU's default zone for a test.
class ScopedZone {
public:
    // Keeps a copy of the current default zone and installs the named one. adoptDefault takes
    // ownership of the zone it is given, so the saved zone goes back to ICU in the destructor
    // instead of being deleted.
    explicit ScopedZone(const char* id) : saved_(icu::TimeZone::createDefault()) {
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(id));
    }
    ~ScopedZone() { icu::TimeZone::adoptDefault(saved_); }

private:
    // Owned by this object until the destructor hands it back to ICU.
    icu::TimeZone* saved_;
};

// N escapes the comma in the last name. ORG escapes the semicolon inside the organisation but
// keeps the one before the department. TEL values are written raw. The iPhone label becomes two
// TYPE parameters, while Boat is a custom label and takes group item1. A related name without a
// label gets group item2 with the label "other".
TEST(VCardWriterTest, FullCardInOrder) {
    Contact c;
    c.uid = "ABC-1";
    c.prefix = "Dr.";
    c.first = "Ann";
    c.middle = "B";
    c.last = "Smith, Jr";
    c.suffix = "PhD";
    c.nickname = "Annie";
    c.organization = "Acme; Inc";
    c.department = "R&D";
    c.jobTitle = "Chief";
    c.birthday = "1980-05-17";
    c.note = "Line one\nline two";
    // The third phone has neither a label nor a value and yields no line.
    c.phones = {{"iPhone", "+1 (555) 010,2;3"}, {"Boat", "555"}, {"", ""}};
    c.emails = {{"home", "ann@example.com"}};
    c.addresses = {{"work", "1 Main St", "Town", "ST", "12345", "Land"}};
    c.urls = {{"", "https://example.com/a,b"}};
    c.related = {{"", "Bob"}};
    c.photo = std::string("\x89PNG\r\n\x1a\n", 8);
    c.displayName = "Dr. Ann B Smith";
    // The second constructor argument decides whether UID is written: true here, while the v4
    // writer below gets false and has no UID line.
    const Lines v3 = VCardWriter(VCardWriter::Version::v3, true).card(c);
    const Lines expected = {
        "BEGIN:VCARD",
        "VERSION:3.0",
        "N:Smith\\, Jr;Ann;B;Dr.;PhD",
        "FN:Dr. Ann B Smith",
        "NICKNAME:Annie",
        "ORG:Acme\\; Inc;R&D",
        "TITLE:Chief",
        "BDAY:1980-05-17",
        "TEL;TYPE=CELL;TYPE=IPHONE:+1 (555) 010,2;3",
        "item1.TEL:555",
        "item1.X-ABLabel:Boat",
        "EMAIL;TYPE=INTERNET;TYPE=HOME:ann@example.com",
        "ADR;TYPE=WORK:;;1 Main St;Town;ST;12345;Land",
        "URL:https://example.com/a\\,b",
        "item2.X-ABRELATEDNAMES:Bob",
        "item2.X-ABLabel:other",
        "NOTE:Line one\\nline two",
        "UID:ABC-1",
        "PHOTO;ENCODING=b;TYPE=PNG:iVBORw0KGgo=",
        "END:VCARD",
    };
    EXPECT_EQ(v3, expected);
    // 4.0 drops the dashes from BDAY, writes TYPE as one quoted lowercase list, leaves INTERNET
    // off emails and puts the photo in a data URI. Without UID, the photo moves up from index 18
    // to 17.
    const Lines v4 = VCardWriter(VCardWriter::Version::v4, false).card(c);
    EXPECT_EQ(v4[1], "VERSION:4.0");
    EXPECT_EQ(v4[7], "BDAY:19800517");
    EXPECT_EQ(v4[8], "TEL;TYPE=\"cell,iphone\":+1 (555) 010,2;3");
    EXPECT_EQ(v4[11], "EMAIL;TYPE=\"home\":ann@example.com");
    EXPECT_EQ(v4[17], "PHOTO:data:image/png;base64,iVBORw0KGgo=");
    for (const std::string& line : v4) EXPECT_FALSE(line.starts_with("UID")) << line;
}

// With an organisation and no first or last name, the card is marked X-ABShowAs:COMPANY, and the
// prefix still lands in N.
TEST(VCardWriterTest, EdgeCases) {
    const VCardWriter v3(VCardWriter::Version::v3, true), v4(VCardWriter::Version::v4, true);
    Contact company;
    company.organization = "Acme";
    company.prefix = "Mr";
    company.displayName = "Acme";
    EXPECT_EQ(v3.card(company), (Lines{"BEGIN:VCARD", "VERSION:3.0", "N:;;;Mr;", "FN:Acme", "X-ABShowAs:COMPANY",
                                       "ORG:Acme", "END:VCARD"}));
    Contact empty;
    // An empty contact still gets a full N with empty fields and the "(no name)" FN.
    EXPECT_EQ(v3.card(empty), (Lines{"BEGIN:VCARD", "VERSION:3.0", "N:;;;;", "FN:(no name)", "END:VCARD"}));
    Contact department;
    department.department = "Sales";
    EXPECT_EQ(v3.card(department)[4], "ORG:;Sales");

    // A birthday with no year is written in 3.0 as year 1604 plus X-APPLE-OMIT-YEAR, and in 4.0 as
    // --MMDD.
    Contact birthday;
    birthday.birthday = "--05-17";
    EXPECT_EQ(v3.card(birthday)[4], "BDAY;X-APPLE-OMIT-YEAR=1604:1604-05-17");
    EXPECT_EQ(v4.card(birthday)[4], "BDAY:--0517");

    // An unlabelled email carries only INTERNET in 3.0 and no type in 4.0. A custom label moves it
    // into an item group with an X-ABLabel line.
    Contact mail;
    mail.emails = {{"", "a@b.c"}};
    EXPECT_EQ(v3.card(mail)[4], "EMAIL;TYPE=INTERNET:a@b.c");
    EXPECT_EQ(v4.card(mail)[4], "EMAIL:a@b.c");
    mail.emails = {{"Custom", "a@b.c"}};
    EXPECT_EQ(v3.card(mail)[4], "item1.EMAIL;TYPE=INTERNET:a@b.c");
    EXPECT_EQ(v3.card(mail)[5], "item1.X-ABLabel:Custom");

    // An address with every field empty still gives an ADR line with all its separators.
    Contact address;
    address.addresses = {{"", "", "", "", "", ""}};
    EXPECT_EQ(v3.card(address)[4], "ADR:;;;;;;");

    // Each photo's bytes are base64-encoded into the line, and the TYPE in the expected line
    // follows from the leading bytes.
    Contact photos;
    for (const auto& [bytes, line] : std::vector<std::pair<std::string, std::string>>{
             {"GIF89a", "PHOTO;ENCODING=b;TYPE=JPEG:R0lGODlh"}, {"\xff\xd8\xff", "PHOTO;ENCODING=b;TYPE=JPEG:/9j/"}}) {
        photos.photo = bytes;
        EXPECT_EQ(v3.card(photos)[4], line);
    }
    // An empty photo adds no line, so the card keeps just its five base lines: BEGIN, VERSION, N,
    // FN, END.
    photos.photo = "";
    EXPECT_EQ(v3.card(photos).size(), 5u);

    // An empty uid is still written when UID output is on, and dropped when it is off.
    Contact uid;
    uid.uid = "";
    EXPECT_EQ(v3.card(uid)[4], "UID:");
    EXPECT_EQ(VCardWriter(VCardWriter::Version::v3, false).card(uid).size(), 5u);

    // Only known version strings parse; "2.1" gives an empty result.
    EXPECT_EQ(vCardVersionFromString("3.0"), VCardWriter::Version::v3);
    EXPECT_FALSE(vCardVersionFromString("2.1"));
    EXPECT_EQ(v3.data({}), "");
}

// Cards with awkward names and values, read back by python's vobject.
std::vector<Contact> awkwardContacts() {
    // Contact a puts the characters vCard must escape (comma, quote, semicolon, backslash,
    // newline) into its names. Its note is longer than one vCard line and mixes multi-byte text
    // with joined emoji sequences.
    Contact a;
    a.first = "Ann, \"The\"; Second";
    a.last = "O\\Brien\nSmith";
    a.displayName = "Ann O\\Brien; Smith, Jr";
    a.note = std::string(200, 'x') + " \u5c71\u7530\u592a\u90ce\u306f\u6771\u4eac\u306b\u4f4f\u3093\u3067\u3044\u307e\u3059 " +
             "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466 \U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F"
             " end";
    // Twenty phones cycle through thirteen labels: phone i gets label i % 13 and a number ending
    // in 10 + i. Index 9 has no label; indexes 10 to 12 are the custom labels.
    for (int i = 0; i < 20; ++i) {
        static const char* labels[] = {"mobile", "iPhone", "home", "work", "home fax", "work fax", "other fax", "fax",
                                       "pager", "", "Boat", "Summer, house", "\u5bb6"};
        a.phones.push_back({labels[i % 13], "+1 555 01" + std::to_string(10 + i)});
    }
    a.emails = {{"home", "ann@example.com"}, {"Club", "ann@club.example"}};
    a.addresses = {{"home", "1 Main St\nFlat 2", "Town", "ST", "12345", "Land"}};
    a.urls = {{"Blog", "https://example.com/?a=1,b=2"}};
    a.related = {{"mother", "Mary"}, {"", "Bob"}};
    a.birthday = "1980-05-17";
    a.uid = "UID-1";
    // Each photo is megabytes of seeded noise after a format's leading bytes, so the round trip
    // checks large base64 values by digest.
    a.photo = noise(2 * 1024 * 1024, "\x89PNG\r\n\x1a\n", 1);
    Contact b;
    b.organization = "\u6771\u4eac\u682a\u5f0f\u4f1a\u793e";
    b.displayName = b.organization.value();
    // Card b has only an organisation and a birthday with no year, which tests the 1604 form and
    // the --MMDD form on a company card.
    b.birthday = "--12-31";
    b.photo = noise(1024 * 1024, "\xff\xd8\xff\xe0", 2);
    Contact c;
    c.first = "Gif";
    c.displayName = "Gif";
    c.photo = noise(512 * 1024, "GIF89a", 3);
    return {a, b, c};
}

// For each card the script prints the name fields, phones and emails with their groups and types,
// labels and related names keyed by group, the birthday with any omit-year parameter, the note,
// the address, and a photo digest with its TYPE. A data: URI photo is read from the raw PHOTO
// lines, picked by how many earlier cards had a photo.
const char* readCardsScript = R"PY(
import base64, hashlib, io, json, sys, vobject
from vobject.base import getLogicalLines, textLineToContentLine
text = open(sys.argv[1], encoding='utf-8').read()
# vobject reads vCard 4.0 with 3.0 rules, which cut a data: URI at its comma:
# the raw lines give the whole value.
rawPhotos = [l.value for l in (textLineToContentLine(t, n) for t, n in getLogicalLines(io.StringIO(text)))
             if l.name.upper() == 'PHOTO']
out = []
for card in vobject.readComponents(text):
    d = {'fn': card.fn.value, 'tel': [], 'email': [], 'labels': {}, 'related': {}}
    n = card.n.value
    d['n'] = [n.family, n.given, n.additional, n.prefix, n.suffix]
    for line in card.lines():
        name = line.name.upper()
        group = line.group or ''
        if name in ('TEL', 'EMAIL'):
            types = line.params.get('TYPE', [])
            d[name.lower()].append([group, types, line.value])
        elif name == 'X-ABLABEL':
            d['labels'][group] = line.value
        elif name == 'X-ABRELATEDNAMES':
            d['related'][group] = line.value
        elif name == 'BDAY':
            d['bday'] = [line.value, line.params.get('X-APPLE-OMIT-YEAR', [])]
        elif name == 'NOTE':
            d['note'] = line.value
        elif name == 'ADR':
            a = line.value
            d['adr'] = [a.street, a.city, a.region, a.code, a.country]
        elif name == 'PHOTO':
            v = line.value
            if isinstance(v, str):
                v = base64.b64decode(rawPhotos[len([c for c in out if 'photo' in c])].split('base64,', 1)[1])
            d['photo'] = [hashlib.sha256(v).hexdigest(), line.params.get('TYPE', [])]
    out.append(d)
print(json.dumps(out))
)PY";

// Each version is written once and parsed by vobject. Item groups are numbered in card order
// across phones, emails, URLs and related names: Boat, "Summer, house" and the CJK label take
// item1 to item3, Club item4, Blog item5, and the two related names item6 and item7.
TEST(VCardWriterTest, VobjectReadsBothVersions) {
    const auto contacts = awkwardContacts();
    for (const auto version : {VCardWriter::Version::v3, VCardWriter::Version::v4}) {
        SCOPED_TRACE(std::string(toString(version)));
        const bool v3 = version == VCardWriter::Version::v3;
        testsupport::TempDir dir("vcards");
        testsupport::writeFile(dir / "all.vcf", VCardWriter(version, true).data(contacts));
        const auto run = testsupport::runDebianPython(readCardsScript, {(dir / "all.vcf").string()});
        // A failed python run stops the test here and shows its stderr.
        ASSERT_TRUE(run.exited && run.exitStatus == 0) << run.err;
        const auto cards = nlohmann::json::parse(run.out);
        ASSERT_EQ(cards.size(), 3u);
        const auto& a = cards[0];
        EXPECT_EQ(a["fn"], contacts[0].displayName);
        EXPECT_EQ(a["n"][0], *contacts[0].last);
        EXPECT_EQ(a["n"][1], *contacts[0].first);
        EXPECT_EQ(a["note"], *contacts[0].note);
        ASSERT_EQ(a["tel"].size(), 20u);
        for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(a["tel"][i][2], contacts[0].phones[i].value);
        const auto types = [&](std::size_t i) { return a["tel"][i][1].get<std::vector<std::string>>(); };
        // 3.0 repeats TYPE once per value in upper case. 4.0 writes a single quoted lowercase
        // list, which vobject keeps as one string.
        EXPECT_EQ(types(1), v3 ? (std::vector<std::string>{"CELL", "IPHONE"}) : std::vector<std::string>{"cell,iphone"});
        EXPECT_EQ(types(4), v3 ? (std::vector<std::string>{"HOME", "FAX"}) : std::vector<std::string>{"home,fax"});
        EXPECT_TRUE(types(9).empty());
        // Custom labels: Boat, "Summer, house" and a CJK label, with their groups.
        EXPECT_EQ(a["tel"][10][0], "item1");
        EXPECT_EQ(a["labels"]["item1"], "Boat");
        EXPECT_EQ(a["labels"]["item2"], "Summer, house");
        EXPECT_EQ(a["labels"]["item3"], "\u5bb6");
        EXPECT_EQ(a["email"][0][1], v3 ? (nlohmann::json{"INTERNET", "HOME"}) : nlohmann::json{"home"});
        EXPECT_EQ(a["email"][1][0], "item4");
        EXPECT_EQ(a["labels"]["item4"], "Club");
        EXPECT_EQ(a["labels"]["item5"], "Blog");
        EXPECT_EQ(a["related"]["item6"], "Mary");
        EXPECT_EQ(a["labels"]["item6"], "mother");
        EXPECT_EQ(a["related"]["item7"], "Bob");
        EXPECT_EQ(a["labels"]["item7"], "other");
        EXPECT_EQ(a["adr"], (nlohmann::json{"1 Main St\nFlat 2", "Town", "ST", "12345", "Land"}));
        EXPECT_EQ(a["bday"][0], v3 ? "1980-05-17" : "19800517");
        // Card b's birthday with no year reads back as 1604-12-31 in 3.0 and --1231 in 4.0; only
        // 3.0 carries the 1604 omit-year parameter.
        EXPECT_EQ(cards[1]["bday"][0], v3 ? "1604-12-31" : "--1231");
        if (v3) {
            EXPECT_EQ(cards[1]["bday"][1], nlohmann::json{"1604"});
        }
        // Matching digests show that every photo byte survived base64 in both versions.
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(cards[i]["photo"][0], sha256(*contacts[i].photo)) << i;
        if (v3) {
            EXPECT_EQ(cards[0]["photo"][1], nlohmann::json{"PNG"});
            EXPECT_EQ(cards[2]["photo"][1], nlohmann::json{"JPEG"});
        }
    }
}

// The combined file's name is already taken, so the writer uses the next free name with " 2".
// Single cards go into a "Single cards" folder named after each display name: Ann 2 for the twin
// and Contact for the contact with no name.
TEST(VCardWriterTest, RecoverContactsFilesAndNotes) {
    // The day stamp has to fall on the Auckland day, so ICU's default zone is set for this test
    // only.
    ScopedZone zone("Pacific/Auckland");
    testsupport::TempDir dir("recover-contacts");
    // The journal records what the recovery creates and is finished at the end of the test.
    RecoveryJournal::begin(dir / "journal");
    const RecoveryFolder folder(dir / "out", dir / "home");
    // 2024-05-16 13:00 UTC is already the 17th in Auckland.
    const platform::Date when = platform::Date::fromUnix(1715864400.0);
    EXPECT_EQ(recoveryDayStamp(when), "2024-05-17");
    testsupport::writeFile(dir / "out/Recovered Contacts 2024-05-17.vcf", "taken");

    Contact ann;
    ann.displayName = "Ann";
    ann.unsupported = {{"Skype", "ann.s"}, {"Anniversary", "2001-02-03"}};
    // Ann has two unsupported fields and an unreadable birthday, and each one gives a note; twin
    // is a copy without them.
    ann.unreadableBirthday = "0x7fff";
    Contact twin = ann;
    twin.unsupported.clear();
    twin.unreadableBirthday.reset();
    Contact nameless;
    RunControl control;
    const VCardWriter writer(VCardWriter::Version::v3, true);
    // The fourth argument asks for single cards as well as the combined file, which gives four
    // files and the note against importing both.
    const auto result =
        writer.recoverContacts({ann, twin, nameless}, folder, "Recovered Contacts " + recoveryDayStamp(when), true, control);
    ASSERT_EQ(result.files.size(), 4u);
    EXPECT_EQ(result.files[0], dir / "out/Recovered Contacts 2024-05-17 2.vcf");
    EXPECT_EQ(result.files[1], dir / "out/Single cards/Ann.vcf");
    EXPECT_EQ(result.files[2], dir / "out/Single cards/Ann 2.vcf");
    EXPECT_EQ(result.files[3], dir / "out/Single cards/Contact.vcf");
    // itemCount counts contacts, not files.
    EXPECT_EQ(result.itemCount, 3);
    ASSERT_EQ(result.notes.size(), 5u);
    // Notes run in order: the dropped fields, then the birthday warning, then the two general
    // notes.
    EXPECT_EQ(result.notes[0], (RecoveryNote{RecoveryNote::Severity::dropped, "Ann",
                                             "Skype (ann.s) is not written to this card by Quillkeep, so it was left out."}));
    EXPECT_EQ(result.notes[2],
              (RecoveryNote{RecoveryNote::Severity::warning, "Ann",
                            "The birthday could not be read, so it is not on the card. The backup stores it as \"0x7fff\"."}));
    EXPECT_EQ(result.notes[3].message,
              "Import the combined file or the single cards, not both: importing both adds every contact twice.");
    EXPECT_EQ(result.notes[4].message,
              "Open the .vcf file with Contacts. If iCloud Contacts is on, Contacts may sync the restored cards to your "
              "other devices, and cards that iCloud removed can be removed again.");
    EXPECT_EQ(testsupport::readFile(result.files[3]), writer.data({nameless}));
    // Every file and the new folder are in the journal.
    EXPECT_EQ(RecoveryJournal::currentEntries().size(), 1u + 1u + 4u);

    // Without single cards there is one file and one note.
    const auto single = writer.recoverContacts({twin}, folder, "Only", false, control);
    EXPECT_EQ(single.files.size(), 1u);
    EXPECT_EQ(single.notes.size(), 1u);
    // An empty contact list is refused with RecoveryError.
    EXPECT_THROW(writer.recoverContacts({}, folder, "x", true, control), RecoveryError);
    // After cancel, the next call must throw a VantorError of kind cancelled; a return counts as a
    // failure.
    control.cancel();
    try {
        writer.recoverContacts({twin}, folder, "Cancelled", true, control);
        ADD_FAILURE() << "not cancelled";
    } catch (const VantorError& error) {
        EXPECT_EQ(error.kind(), VantorError::Kind::cancelled);
    }
    EXPECT_TRUE(fs::exists(dir / "out/Cancelled.vcf"));  // written before the check; the run's undo takes it
    RecoveryJournal::finish();
}

}  // namespace
}  // namespace vantor
