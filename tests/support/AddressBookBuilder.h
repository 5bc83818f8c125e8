#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "support/SQLiteFixture.h"

// Builders of address book stores in the layouts Apple's Contacts writes:
// the Mac's Core Data store "AddressBook-v22.abcddb" and the iPhone's
// "AddressBook.sqlitedb" with its pictures in "AddressBookImages.sqlitedb".
// Both the recovery engine's and the message engine's contacts readers use them.
namespace testsupport {

// A value bound into a statement: NULL, integer, real, text or bytes.
using SQLCell = std::variant<std::nullptr_t, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

// Inserts one row; throws std::runtime_error on failure. Returns the row id.
std::int64_t insertRow(SQLiteFixture& db, const std::string& table, const std::map<std::string, SQLCell>& row);

// The Mac layout (the full store; MacAddressBookBuilder makes a small one): Z_PRIMARYKEY (ABCDContact 22, ABCDSubscribedContact 23,
// ABCDGroup 19 unless changed), ZABCDRECORD and the six value tables.
class CoreDataAddressBookBuilder {
public:
    struct Options {
        std::map<std::string, std::int64_t> entities{
            {"ABCDContact", 22}, {"ABCDSubscribedContact", 23}, {"ABCDGroup", 19}};
        std::set<std::string> omitColumns;  // ZABCDRECORD columns left out, e.g. "ZMIDDLENAME"
        std::set<std::string> omitTables;   // e.g. "ZABCDURLADDRESS"
        bool walMode = false;               // keep later rows in a -wal
    };

    explicit CoreDataAddressBookBuilder(const std::filesystem::path& path);
    CoreDataAddressBookBuilder(const std::filesystem::path& path, Options options);

    // A record row; `columns` are ZABCDRECORD columns ("ZFIRSTNAME", ...);
    // Z_ENT defaults to 22. Columns that were omitted are dropped.
    CoreDataAddressBookBuilder& record(std::int64_t pk, std::map<std::string, SQLCell> columns, std::int64_t entity = 22);
    CoreDataAddressBookBuilder& phone(std::int64_t owner, SQLCell label, SQLCell number);
    CoreDataAddressBookBuilder& email(std::int64_t owner, SQLCell label, SQLCell address);
    CoreDataAddressBookBuilder& url(std::int64_t owner, SQLCell label, SQLCell url);
    CoreDataAddressBookBuilder& postal(std::int64_t owner, SQLCell label, std::map<std::string, SQLCell> parts);
    CoreDataAddressBookBuilder& messaging(std::int64_t owner, SQLCell label, SQLCell service, SQLCell address);
    CoreDataAddressBookBuilder& date(std::int64_t owner, SQLCell label, SQLCell date);

    SQLiteFixture& db() { return *db_; }
    void close(bool keepWal = false);

private:
    CoreDataAddressBookBuilder& value(const std::string& table, std::map<std::string, SQLCell> row);

    std::unique_ptr<SQLiteFixture> db_;
    Options options_;
    std::int64_t nextValuePK_ = 1;
};

// The iPhone layout: ABPerson, ABMultiValue, ABMultiValueLabel, ABMultiValueEntry,
// ABMultiValueEntryKey. Labels and entry keys are kept in their tables as used.
class IPhoneAddressBookBuilder {
public:
    struct Options {
        std::set<std::string> omitColumns;  // ABPerson columns left out, e.g. "Nickname"
        std::set<std::string> omitTables;   // e.g. "ABMultiValueEntry"
        bool walMode = false;
    };

    explicit IPhoneAddressBookBuilder(const std::filesystem::path& path);
    IPhoneAddressBookBuilder(const std::filesystem::path& path, Options options);

    // A person; `columns` are ABPerson columns ("First", "Birthday", ...). Returns its ROWID.
    std::int64_t person(std::map<std::string, SQLCell> columns, std::optional<std::int64_t> rowID = std::nullopt);
    // A labelled value (label text as stored, markers included; none for no
    // label). Returns the value's UID.
    std::int64_t value(std::int64_t person, std::int64_t property, std::optional<std::string> label, SQLCell value);
    // One part of a composite value, e.g. entry(uid, "Street", "1 Main St").
    IPhoneAddressBookBuilder& entry(std::int64_t valueUID, const std::string& key, SQLCell value);

    SQLiteFixture& db() { return *db_; }
    void close(bool keepWal = false);

private:
    std::int64_t labelID(const std::string& label);
    std::int64_t keyID(const std::string& key);

    std::unique_ptr<SQLiteFixture> db_;
    Options options_;
    std::map<std::string, std::int64_t> labels_, keys_;
};

// The pictures database beside an iPhone address book.
class IPhoneImagesBuilder {
public:
    explicit IPhoneImagesBuilder(const std::filesystem::path& path, bool withThumbnails = true);
    IPhoneImagesBuilder& fullSize(std::int64_t person, const std::vector<std::uint8_t>& bytes);
    IPhoneImagesBuilder& thumbnail(std::int64_t person, const std::vector<std::uint8_t>& bytes);
    SQLiteFixture& db() { return *db_; }
    void close() { db_->close(); }

private:
    std::unique_ptr<SQLiteFixture> db_;
};

// Small image byte strings: a JPEG or PNG signature followed by `size` bytes in
// all; a GIF header for a picture that must be refused.
std::vector<std::uint8_t> jpegBytes(std::size_t size, std::uint8_t fill = 0x11);
std::vector<std::uint8_t> pngBytes(std::size_t size, std::uint8_t fill = 0x22);
std::vector<std::uint8_t> gifBytes(std::size_t size);

}  // namespace testsupport
