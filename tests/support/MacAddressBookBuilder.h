#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/SQLiteFixture.h"

// This Mac's address-book databases (AddressBook-v22.abcddb, Core Data) for
// tests: records with first, last and organization names, and their phone
// numbers and e-mail addresses.
//
//   MacAddressBookBuilder book(folder / "AddressBook-v22.abcddb");
//   auto ann = book.addRecord("Ann", "Lee", std::nullopt);
//   book.addPhone(ann, "+44 7700 900123");
//   book.addEmail(ann, "ann@example.com");
//
// Options drop the organization column or the e-mail address column.
namespace testsupport {

class MacAddressBookBuilder {
public:
    struct Options {
        bool organizationColumn = true;
        bool emailAddressColumn = true;
    };
    explicit MacAddressBookBuilder(const std::filesystem::path& path);
    MacAddressBookBuilder(const std::filesystem::path& path, Options options);

    std::int64_t addRecord(const std::optional<std::string>& first, const std::optional<std::string>& last,
                           const std::optional<std::string>& organization);
    void addPhone(std::int64_t owner, const std::string& number);
    void addEmail(std::int64_t owner, const std::string& address);
    SQLiteFixture& fixture() { return db_; }

private:
    void insert(const std::string& sql, const std::vector<std::optional<std::string>>& texts, std::int64_t owner);
    Options options_;
    SQLiteFixture db_;
    std::int64_t nextPK_ = 1;
};

}  // namespace testsupport
