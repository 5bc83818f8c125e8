/*
 * Reads contacts from the two address book layouts into ContactRecord values and turns them into
 * comparable items. read opens each file, reads it as the iPhone layout (readPersonTables) when
 * ABPerson exists and as the Mac layout (readCoreDataStore) when ZABCDRECORD does, then gives
 * every record a key unique across all files before the key filter is applied. Both layouts first
 * gather every value row into a map keyed by its owner's id, then walk the person rows in id
 * order, building the name, key and birthday through ContactRules. Only iPhone records carry row
 * ids, so only they can get photos, which readPhotos fetches in chunks from the images database
 * beside the store.
 */
#include "recovery-engine/stores/ContactsModule.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "exhibit-engine/sqlite/AppleTimestamp.h"
#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "platform/Text.h"
#include "recovery-engine/sources/VantorError.h"
#include "recovery-engine/sources/VantorHash.h"
#include "recovery-engine/stores/CachedColumns.h"

namespace vantor {

namespace {

// Closes a reader however the scope is left.
struct ClosingReader {
    // Shared ownership of the reader; an empty pointer, as when opening the images database
    // failed, makes the destructor do nothing.
    std::shared_ptr<courtleaf::SQLiteReader> reader;
    ~ClosingReader() {
        if (reader) reader->close();
    }
};


}  // namespace

StoreLocation ContactsModule::storeLocation() const { return StandardLocations::contacts(); }

std::vector<StoreItem> ContactsModule::items(const SourceAccess& source, const std::vector<StoreFile>& files,
                                             RunControl& control) const {
    // Every contact without pictures and without a key filter, so the keys match those a later
    // filtered read hands out.
    const auto records = read(source, files, control, false, std::nullopt);
    std::vector<StoreItem> out;
    out.reserve(records.size());
    for (const ContactRecord& record : records) out.push_back(item(record));
    return out;
}

std::vector<ContactRecord> ContactsModule::read(const SourceAccess& source, const std::vector<StoreFile>& files,
                                                RunControl& control, bool includePhotos,
                                                const std::optional<std::set<std::string>>& only) const {
    std::vector<ContactRecord> result;
    // Keys handed out so far across every file of this read, so a key repeated in a later file
    // also gets a suffix.
    std::set<std::string> handedOut;
    for (const StoreFile& file : files) {
        control.checkCancelled();
        // Closes the store even when a layout check or query below throws; the exception still
        // leaves read, and the records gathered so far are dropped.
        ClosingReader store{file.openReader()};

        std::vector<ContactRecord> records;
        std::vector<std::int64_t> rowIDs;
        // ABPerson is checked first, so a file holding both tables is read as the iPhone layout.
        if (store.reader->tableExists("ABPerson")) {
            auto read = readPersonTables(*store.reader, control);
            records = std::move(read.first);
            rowIDs = std::move(read.second);
        } else if (store.reader->tableExists("ZABCDRECORD")) {
            // This path returns no row ids, so its records get none below and never receive
            // photos.
            records = readCoreDataStore(*store.reader, control);
        } else {
            throw VantorError::missingTables(VantorAppID::contacts, {"ABPerson", "ZABCDRECORD"});
        }

        // Unique keys within the read, given before the filter so that a
        // filtered read hands out the same keys as a full one.
        std::vector<ContactRecord> kept;
        std::vector<std::optional<std::int64_t>> keptRowIDs;
        kept.reserve(records.size());
        keptRowIDs.reserve(records.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            ContactRecord& record = records[i];
            // Example: three records keyed k come out as k, k#2 and k#3; if k#2 was already taken
            // by some other record, the second k becomes k#3 and the third k#4.
            if (handedOut.count(record.key) != 0) {
                for (std::int64_t n = 2;; ++n) {
                    std::string candidate = record.key + "#" + std::to_string(n);
                    if (handedOut.count(candidate) == 0) {
                        record.key = std::move(candidate);
                        break;
                    }
                }
            }
            handedOut.insert(record.key);
            // Records outside `only` are dropped only after their key is settled; with no `only`
            // every record is kept.
            if (only && only->count(record.key) == 0) continue;
            // Row ids stay aligned with kept records by index; a record past the end of rowIDs,
            // which is every Mac record, gets none.
            keptRowIDs.push_back(i < rowIDs.size() ? std::optional<std::int64_t>(rowIDs[i]) : std::nullopt);
            kept.push_back(std::move(record));
        }

        if (includePhotos) {
            std::set<std::int64_t> wanted;
            for (const auto& id : keptRowIDs)
                if (id) wanted.insert(*id);
            // Only the row ids of kept records are wanted, so a filtered read fetches just its own
            // pictures, and with none wanted the images database is never opened.
            if (!wanted.empty()) {
                // The images database is looked up beside this store file; when there is none the
                // records are kept without pictures.
                if (const auto images = source.companionFile("AddressBookImages.sqlitedb", file)) {
                    ClosingReader imageReader;
                    try {
                        imageReader.reader = images->openReader();
                    } catch (const std::exception&) {
                        // No pictures, but the contacts are still read.
                    }
                    if (imageReader.reader) {
                        // Row ids belong to the current file, which is why pictures are matched
                        // here before these records join those of other files.
                        const auto photos = readPhotos(*imageReader.reader, wanted);
                        for (std::size_t i = 0; i < kept.size(); ++i) {
                            if (!keptRowIDs[i]) continue;
                            const auto found = photos.find(*keptRowIDs[i]);
                            if (found != photos.end()) kept[i].photo = found->second;
                        }
                    }
                }
            }
        }
        // The first file's records are moved in whole; later files are appended after them,
        // keeping file order.
        if (result.empty()) {
            result = std::move(kept);
        } else {
            result.reserve(result.size() + kept.size());
            for (ContactRecord& record : kept) result.push_back(std::move(record));
        }
    }
    return result;
}

StoreItem ContactsModule::item(const ContactRecord& record) {
    // The hashed parts are the name fields and birthday in a fixed order, then each phone, e-mail,
    // URL and address tagged with its kind and label; note, related and unsupported values, photo,
    // uid and creation date are not among them, so changes there leave the hash unchanged.
    std::vector<std::optional<std::string>> parts = {record.first,        record.last,     record.middle,
                                                     record.organization, record.department, record.jobTitle,
                                                     record.nickname,     record.prefix,   record.suffix,
                                                     record.birthday};
    for (const auto& v : record.phones) parts.emplace_back("phone|" + v.label + "|" + v.value);
    for (const auto& v : record.emails) parts.emplace_back("email|" + v.label + "|" + v.value);
    for (const auto& v : record.urls) parts.emplace_back("url|" + v.label + "|" + v.value);
    for (const auto& a : record.addresses) parts.emplace_back("address|" + a.label + "|" + a.singleLine());

    std::vector<std::string> shown;
    // The subtitle is the first phone and the first e-mail, each only when non-empty: a phone
    // "555" with an empty first e-mail gives "555", and neither gives no subtitle.
    if (!record.phones.empty() && !record.phones.front().value.empty()) shown.push_back(record.phones.front().value);
    if (!record.emails.empty() && !record.emails.front().value.empty()) shown.push_back(record.emails.front().value);
    std::optional<std::string> subtitle;
    if (!shown.empty()) subtitle = platform::text::joined(shown, ", ");

    // An empty display name shows as "(no name)"; the last three fields are left unset.
    return StoreItem(record.key, VantorHash::contentHash(parts), "contact",
                     record.displayName.empty() ? "(no name)" : record.displayName, subtitle, record.created,
                     std::nullopt, std::nullopt, std::nullopt);
}

// --- Helpers shared by both layouts -----------------------------------------

namespace {

// The column itself when the table has it, else "NULL AS" the column.
std::string columnList(const std::set<std::string>& columns, std::initializer_list<const char*> names) {
    // Names are matched lower-cased against the table's columns, so the query never names an
    // absent column yet still returns a column under that name; e.g. a table lacking ZNICKNAME
    // yields "ZFIRSTNAME, NULL AS ZNICKNAME".
    std::string out;
    bool first = true;
    for (const char* name : names) {
        if (!first) out += ", ";
        first = false;
        if (columns.count(courtleaf::SQLiteRow::lowercased(name)) != 0) {
            out += name;
        } else {
            out += "NULL AS ";
            out += name;
        }
    }
    return out;
}

// Comma-separated ids for an IN list, e.g. {3, 7} gives "3,7"; both callers pass only non-empty
// lists.
std::string joinedIDs(const std::vector<std::int64_t>& ids) {
    std::string out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) out += ",";
        out += std::to_string(ids[i]);
    }
    return out;
}

}  // namespace

// --- Mac layout ----------------------------------------------------------------

namespace {

// One row of a Mac value table: kind names the table it came from, value is its non-empty columns
// joined by spaces, and address is set only for postal rows.
struct MacValue {
    std::string kind;
    std::string label;
    std::string value;
    std::optional<ContactRecord::Address> address;
};

using OwnerMap = std::map<std::int64_t, std::vector<MacValue>>;

// Appends each row of an optional value table to its owner's list. A table that is absent, or
// whose existence check throws, adds nothing, as does one without ZOWNER or without any of the
// wanted value columns; only the wanted columns that are present are selected.
void readMultiValueTable(const std::string& table, const std::string& kind, const std::vector<std::string>& columns,
                         courtleaf::SQLiteReader& reader, OwnerMap& into) {
    bool exists = false;
    try {
        exists = reader.hasTable(table);
    } catch (const courtleaf::SQLiteReaderError&) {
        exists = false;
    }
    if (!exists) return;
    const auto present = reader.columns(table);
    std::vector<std::string> kept;
    for (const auto& column : columns)
        if (present.count(courtleaf::SQLiteRow::lowercased(column)) != 0) kept.push_back(column);
    if (present.count("zowner") == 0 || kept.empty()) return;
    // Without ZLABEL the label is selected as NULL, which cleanLabel turns into "".
    const std::string label = present.count("zlabel") != 0 ? "ZLABEL" : "NULL";
    // Ordering by owner then Z_PK keeps each owner's values in primary-key order, so the first
    // phone a record sees is the one with the lowest Z_PK.
    const std::string sql = "SELECT ZOWNER AS owner, " + label + " AS label, " + platform::text::joined(kept, ", ") +
                            " FROM " + table + " ORDER BY ZOWNER, Z_PK";
    const bool isAddress = kind == "address";
    ColumnCache cache;
    reader.query(sql, {}, [&](const courtleaf::SQLiteRow& sqlRow) {
        const CachedRow row(sqlRow, cache);
        const auto owner = row.int64("owner");
        if (!owner) return;
        std::vector<std::string> texts;
        for (const auto& column : kept) {
            auto text = row.string(column.c_str());
            if (text && !text->empty()) texts.push_back(std::move(*text));
        }
        // Empty and null columns are skipped before joining, so a row with two wanted columns,
        // only one of them filled, gives just that one's text.
        MacValue value{kind, ContactRules::cleanLabel(row.string("label")), platform::text::joined(texts, " "),
                       std::nullopt};
        // Postal rows also keep their parts separately; ZSUBLOCALITY enters the joined value but
        // not the Address.
        if (isAddress) {
            auto part = [&](const char* column) { return row.string(column).value_or(""); };
            value.address = ContactRecord::Address{value.label, part("ZSTREET"), part("ZCITY"), part("ZSTATE"),
                                                   part("ZZIPCODE"), part("ZCOUNTRYNAME")};
        }
        into[*owner].push_back(std::move(value));
    });
}

}  // namespace

std::vector<ContactRecord> ContactsModule::readCoreDataStore(courtleaf::SQLiteReader& reader, RunControl& control) {
    // These four tables are required; the URL, postal, messaging and date tables are read only
    // when present.
    const auto missing = reader.missingTables({"ZABCDRECORD", "Z_PRIMARYKEY", "ZABCDPHONENUMBER", "ZABCDEMAILADDRESS"});
    if (!missing.empty()) throw VantorError::missingTables(VantorAppID::contacts, missing);

    // Z_PRIMARYKEY gives the entity numbers of contact rows, so the record query keeps only those
    // entities of ZABCDRECORD; with none found the store is refused.
    std::vector<std::int64_t> entities;
    reader.query("SELECT Z_ENT AS e FROM Z_PRIMARYKEY WHERE Z_NAME IN ('ABCDContact', 'ABCDSubscribedContact')", {},
                 [&](const courtleaf::SQLiteRow& row) {
                     if (const auto e = row.int64("e")) entities.push_back(*e);
                 });
    if (entities.empty()) throw VantorError::missingTables(VantorAppID::contacts, {"ABCDContact"});

    // Every value table is read into memory before the records, so each record looks up its values
    // by primary key instead of running a query per contact.
    OwnerMap owners;
    readMultiValueTable("ZABCDPHONENUMBER", "phone", {"ZFULLNUMBER"}, reader, owners);
    readMultiValueTable("ZABCDEMAILADDRESS", "email", {"ZADDRESS"}, reader, owners);
    readMultiValueTable("ZABCDURLADDRESS", "url", {"ZURL"}, reader, owners);
    readMultiValueTable("ZABCDPOSTALADDRESS", "address",
                        {"ZSTREET", "ZSUBLOCALITY", "ZCITY", "ZSTATE", "ZZIPCODE", "ZCOUNTRYNAME"}, reader, owners);
    readMultiValueTable("ZABCDMESSAGINGADDRESS", "im", {"ZSERVICE", "ZADDRESS"}, reader, owners);
    readMultiValueTable("ZABCDCONTACTDATE", "date", {"ZDATE"}, reader, owners);

    const auto columns = reader.columns("ZABCDRECORD");
    const std::string sql =
        "SELECT Z_PK AS pk, " +
        columnList(columns, {"ZFIRSTNAME", "ZLASTNAME", "ZMIDDLENAME", "ZORGANIZATION", "ZDEPARTMENT", "ZJOBTITLE",
                             "ZNICKNAME", "ZTITLE", "ZSUFFIX", "ZBIRTHDAY", "ZCREATIONDATE", "ZUNIQUEID",
                             "ZEXTERNALUUID"}) +
        " FROM ZABCDRECORD WHERE Z_ENT IN (" + joinedIDs(entities) + ") ORDER BY Z_PK";

    std::vector<ContactRecord> records;
    records.reserve(owners.size());
    std::int64_t unreadable = 0;
    // One empty list for records without values, so `values` can be a reference in both cases.
    const std::vector<MacValue> none;
    ColumnCache cache;
    reader.query(sql, {}, [&](const courtleaf::SQLiteRow& sqlRow) {
        const CachedRow row(sqlRow, cache);
        const auto pk = row.int64("pk");
        if (!pk) return;
        // Cancellation is checked every 256 records, including before the first.
        if (records.size() % 256 == 0) control.checkCancelled();
        const auto found = owners.find(*pk);
        const std::vector<MacValue>& values = found == owners.end() ? none : found->second;
        std::optional<std::string> firstPhone, firstEmail;
        for (const MacValue& v : values) {
            // The first phone and e-mail in primary-key order feed both the display name and the
            // fingerprint key.
            if (!firstPhone && v.kind == "phone") firstPhone = v.value;
            if (!firstEmail && v.kind == "email") firstEmail = v.value;
        }
        const auto prefix = row.string("ZTITLE"), first = row.string("ZFIRSTNAME"),
                   middle = row.string("ZMIDDLENAME"), last = row.string("ZLASTNAME"),
                   suffix = row.string("ZSUFFIX"), nickname = row.string("ZNICKNAME"),
                   organization = row.string("ZORGANIZATION");
        const std::string display = ContactRules::displayName(prefix, first, middle, last, suffix, organization,
                                                              nickname, firstPhone, firstEmail);
        // ZEXTERNALUUID is preferred; ZUNIQUEID is used only when ZEXTERNALUUID is NULL, which
        // includes a table without that column, since it is then selected as NULL.
        std::optional<std::string> identifier = row.string("ZEXTERNALUUID");
        if (row.isNull("ZEXTERNALUUID")) identifier = row.string("ZUNIQUEID");
        auto key = ContactRules::recordKey(identifier, display, firstPhone, firstEmail);

        ContactRecord record(std::move(key.key), display);
        record.uid = std::move(key.uid);
        record.prefix = prefix;
        record.first = first;
        record.middle = middle;
        record.last = last;
        record.suffix = suffix;
        record.nickname = nickname;
        record.organization = organization;
        record.department = row.string("ZDEPARTMENT");
        record.jobTitle = row.string("ZJOBTITLE");

        // The birthday is read as seconds; when no birthday text results but the column is not
        // NULL, the stored value is kept in unreadableBirthday and counted, while a NULL birthday
        // leaves both fields unset.
        const auto birthday = row.real("ZBIRTHDAY");
        std::optional<std::string> text;
        if (birthday) text = ContactRules::birthdayFromSeconds(*birthday);
        if (text) {
            record.birthday = std::move(text);
        } else if (!row.isNull("ZBIRTHDAY")) {
            record.unreadableBirthday = row.string("ZBIRTHDAY");
            ++unreadable;
        }
        record.created = courtleaf::AppleTimestamp::date(row.real("ZCREATIONDATE"));

        // Values fan out by kind; empty addresses are dropped, and messaging and date values go to
        // unsupported with a kind word before their label.
        for (const MacValue& v : values) {
            if (v.kind == "phone") {
                record.phones.push_back({v.label, v.value});
            } else if (v.kind == "email") {
                record.emails.push_back({v.label, v.value});
            } else if (v.kind == "url") {
                record.urls.push_back({v.label, v.value});
            } else if (v.kind == "address") {
                if (v.address && !v.address->isEmpty()) record.addresses.push_back(*v.address);
            } else if (v.kind == "im") {
                record.unsupported.push_back({"instant message " + v.label, v.value});
            } else if (v.kind == "date") {
                record.unsupported.push_back({"date " + v.label, v.value});
            }
        }
        records.push_back(std::move(record));
    });
    // A last check after the query, then one warning counts every unreadable birthday of this
    // store.
    control.checkCancelled();
    if (unreadable > 0) control.warn(ContactRules::unreadableBirthdayWarning(unreadable));
    return records;
}

// --- iPhone layout -------------------------------------------------------------

namespace {

// One ABMultiValue row; parts points into partsByValue, which outlives every PhoneValue within
// readPersonTables, and stays null when the value has no entries.
struct PhoneValue {
    std::int64_t property = 0;
    std::string label;
    std::string value;
    const std::map<std::string, std::string>* parts = nullptr;
};

}  // namespace

std::pair<std::vector<ContactRecord>, std::vector<std::int64_t>> ContactsModule::readPersonTables(
    courtleaf::SQLiteReader& reader, RunControl& control) {
    const auto missing = reader.missingTables({"ABPerson", "ABMultiValue", "ABMultiValueLabel"});
    if (!missing.empty()) throw VantorError::missingTables(VantorAppID::contacts, missing);
    const auto columns = reader.columns("ABPerson");

    // Entry parts by multi-value id, then by key text; a key repeated within one value keeps its
    // last row in e.key order. Unless both entry tables exist no value has parts, so no address is
    // read.
    std::map<std::int64_t, std::map<std::string, std::string>> partsByValue;
    if (reader.tableExists("ABMultiValueEntry") && reader.tableExists("ABMultiValueEntryKey")) {
        reader.query(
            "SELECT e.parent_id AS pid, k.value AS k, e.value AS v FROM ABMultiValueEntry e JOIN "
            "ABMultiValueEntryKey k ON k.ROWID = e.key ORDER BY e.parent_id, e.key",
            {}, [&](const courtleaf::SQLiteRow& row) {
                const auto pid = row.int64("pid");
                if (!pid) return;
                partsByValue[*pid][row.string("k").value_or("")] = row.string("v").value_or("");
            });
    }

    std::unordered_map<std::int64_t, std::vector<PhoneValue>> values;
    reader.query(
        "SELECT m.UID AS uid, m.record_id AS rid, m.property AS prop, l.value AS label, m.value AS value FROM "
        "ABMultiValue m LEFT JOIN ABMultiValueLabel l ON l.ROWID = m.label ORDER BY m.record_id, m.UID",
        {}, [&, cache = ColumnCache()](const courtleaf::SQLiteRow& sqlRow) mutable {
            const CachedRow row(sqlRow, cache);
            const auto rid = row.int64("rid");
            if (!rid) return;
            PhoneValue v;
            v.property = row.int64("prop").value_or(0);
            v.label = ContactRules::cleanLabel(row.string("label"));
            v.value = row.string("value").value_or("");
            if (const auto uid = row.int64("uid")) {
                const auto found = partsByValue.find(*uid);
                if (found != partsByValue.end()) v.parts = &found->second;
            }
            // Each person's list keeps the UID order of the query.
            values[*rid].push_back(std::move(v));
        });

    const std::string sql = "SELECT ROWID AS rid, " +
                            columnList(columns, {"First", "Last", "Middle", "Organization", "Department", "JobTitle",
                                                 "Nickname", "Prefix", "Suffix", "Birthday", "Note", "CreationDate",
                                                 "ExternalUUID"}) +
                            " FROM ABPerson ORDER BY ROWID";

    std::vector<ContactRecord> records;
    std::vector<std::int64_t> rowIDs;
    records.reserve(values.size());  // most persons have a value: few moves of whole records
    rowIDs.reserve(values.size());
    std::int64_t unreadable = 0;
    ColumnCache cache;
    reader.query(sql, {}, [&](const courtleaf::SQLiteRow& sqlRow) {
        const CachedRow row(sqlRow, cache);
        // Checked every 256 records, before the row id is read.
        if (records.size() % 256 == 0) control.checkCancelled();
        const auto rid = row.int64("rid");
        if (!rid) return;
        const auto found = values.find(*rid);
        // Each person row comes once, so its values can move into the record.
        std::vector<PhoneValue> noValues;
        std::vector<PhoneValue>& list = found == values.end() ? noValues : found->second;
        std::optional<std::string> firstPhone, firstEmail;
        for (const PhoneValue& v : list) {
            // Property 3 values become phones and property 4 values e-mails below, so the first of
            // each here matches the first entry of those lists.
            if (!firstPhone && v.property == 3) firstPhone = v.value;
            if (!firstEmail && v.property == 4) firstEmail = v.value;
        }
        auto prefix = row.string("Prefix"), first = row.string("First"), middle = row.string("Middle"),
             last = row.string("Last"), suffix = row.string("Suffix"), nickname = row.string("Nickname"),
             organization = row.string("Organization");
        const std::string display = ContactRules::displayName(prefix, first, middle, last, suffix, organization,
                                                              nickname, firstPhone, firstEmail);
        // Only ExternalUUID is tried as the identifier; without it recordKey falls back to the
        // fingerprint key.
        auto key = ContactRules::recordKey(row.string("ExternalUUID"), display, firstPhone, firstEmail);

        ContactRecord record(std::move(key.key), display);
        record.uid = std::move(key.uid);
        record.prefix = std::move(prefix);
        record.first = std::move(first);
        record.middle = std::move(middle);
        record.last = std::move(last);
        record.suffix = std::move(suffix);
        record.nickname = std::move(nickname);
        record.organization = std::move(organization);
        record.department = row.string("Department");
        record.jobTitle = row.string("JobTitle");
        record.note = row.string("Note");

        const auto stored = row.string("Birthday");
        record.birthday = ContactRules::parseBirthdayText(stored);
        // A birthday counts as unreadable only when it has a character other than space or tab;
        // blank text leaves both fields unset.
        if (!record.birthday && stored && stored->find_first_not_of(" \t") != std::string::npos) {
            record.unreadableBirthday = stored;
            ++unreadable;
        }
        record.created = courtleaf::AppleTimestamp::date(row.real("CreationDate"));

        // Properties not listed below are dropped; 12, 13 and 46 are kept as unsupported values
        // with a kind word before the label.
        for (PhoneValue& v : list) {
            switch (v.property) {
            case 3: record.phones.push_back({std::move(v.label), std::move(v.value)}); break;
            case 4: record.emails.push_back({std::move(v.label), std::move(v.value)}); break;
            case 22: record.urls.push_back({std::move(v.label), std::move(v.value)}); break;
            case 23: record.related.push_back({std::move(v.label), std::move(v.value)}); break;
            case 12: record.unsupported.push_back({"date " + v.label, std::move(v.value)}); break;
            case 13: record.unsupported.push_back({"instant message " + v.label, std::move(v.value)}); break;
            case 46: record.unsupported.push_back({"social profile " + v.label, std::move(v.value)}); break;
            case 5: {
                // An address is built only from its entry parts, not from the multi-value's own
                // text; one with no parts, or with all five parts empty, is skipped.
                if (v.parts == nullptr || v.parts->empty()) break;
                auto part = [&](const char* name) {
                    const auto it = v.parts->find(name);
                    return it == v.parts->end() ? std::string() : it->second;
                };
                ContactRecord::Address address{v.label,      part("Street"), part("City"), part("State"),
                                               part("ZIP"), part("Country")};
                if (!address.isEmpty()) record.addresses.push_back(std::move(address));
                break;
            }
            default: break;
            }
        }
        records.push_back(std::move(record));
        // rowIDs grows in step with records, so index i of each refers to the same person; rows
        // without an id are skipped in both.
        rowIDs.push_back(*rid);
    });
    control.checkCancelled();
    if (unreadable > 0) control.warn(ContactRules::unreadableBirthdayWarning(unreadable));
    return {std::move(records), std::move(rowIDs)};
}

std::map<std::int64_t, std::vector<std::uint8_t>> ContactsModule::readPhotos(courtleaf::SQLiteReader& reader,
                                                                             const std::set<std::int64_t>& rowIDs) {
    std::map<std::int64_t, std::vector<std::uint8_t>> photos;
    const std::vector<std::int64_t> sorted(rowIDs.begin(), rowIDs.end());  // a set is already ascending
    // Full-size images are queried first and an id already found is skipped, so a thumbnail is
    // only a fallback.
    for (const char* table : {"ABFullSizeImage", "ABThumbnailImage"}) {
        if (sorted.empty() || !reader.tableExists(table)) continue;
        const auto columns = reader.columns(table);
        // A table lacking record_id or data is passed over.
        if (columns.count("record_id") == 0 || columns.count("data") == 0) continue;
        // Ids go in chunks of photoChunk: 1000 ids with a chunk of 400 give three queries of 400,
        // 400 and 200.
        for (std::size_t start = 0; start < sorted.size(); start += photoChunk) {
            const std::vector<std::int64_t> chunk(
                sorted.begin() + static_cast<std::ptrdiff_t>(start),
                sorted.begin() + static_cast<std::ptrdiff_t>(std::min(sorted.size(), start + photoChunk)));
            const std::string sql = std::string("SELECT record_id AS rid, data AS d FROM ") + table +
                                    " WHERE record_id IN (" + joinedIDs(chunk) + ")";
            try {
                reader.query(sql, {}, [&](const courtleaf::SQLiteRow& row) {
                    const auto rid = row.int64("rid");
                    if (!rid || photos.count(*rid) != 0) return;
                    auto bytes = row.data("d");
                    // At least nine bytes lets the four-byte signature test below index safely;
                    // larger blobs are ignored.
                    if (!bytes || bytes->size() < 9 || bytes->size() > 19999999) return;
                    const auto& b = *bytes;
                    const bool jpeg = b[0] == 0xFF && b[1] == 0xD8;
                    const bool png = b[0] == 0x89 && b[1] == 0x50 && b[2] == 0x4E && b[3] == 0x47;
                    // Any other content is dropped here, and the thumbnail table may still supply
                    // a picture for that id.
                    if (jpeg || png) photos.emplace(*rid, std::move(*bytes));
                });
            } catch (const courtleaf::SQLiteReaderError&) {
                // This chunk is left out; the next one follows.
            }
        }
    }
    return photos;
}

}  // namespace vantor
