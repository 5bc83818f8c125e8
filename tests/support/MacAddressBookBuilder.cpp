/*
 * Creates a SQLite file with a record table, a phone-number table and an e-mail table, with the
 * optional columns shaped by Options. addRecord takes its primary keys from the builder's own
 * counter, and callers pass those keys as the owner of addPhone and addEmail. Every insert goes
 * through insert, which binds the owner first and then the text values. Any column that is not
 * named in an INSERT stays NULL.
 */
#include "support/MacAddressBookBuilder.h"

#include <sqlite3.h>

#include <stdexcept>

namespace testsupport {

MacAddressBookBuilder::MacAddressBookBuilder(const std::filesystem::path& path)
    : MacAddressBookBuilder(path, Options{}) {}

// options_ is kept because addRecord and addEmail must choose their SQL by the same flags that
// decided which columns exist.
MacAddressBookBuilder::MacAddressBookBuilder(const std::filesystem::path& path, Options options)
    : options_(options), db_(path) {
    // Fixtures need no durability: no syncs, the rollback journal in memory.
    db_.exec("PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY;");
    // ZORGANIZATION and ZADDRESS are created only when their option is on, so readers can be
    // tested against databases that lack them.
    db_.exec(std::string("CREATE TABLE ZABCDRECORD (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, "
                         "ZFIRSTNAME VARCHAR, ZLASTNAME VARCHAR, ZNICKNAME VARCHAR") +
             (options.organizationColumn ? ", ZORGANIZATION VARCHAR" : "") + ");" +
             "CREATE TABLE ZABCDPHONENUMBER (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZOWNER "
             "INTEGER, ZLABEL VARCHAR, ZFULLNUMBER VARCHAR);" +
             "CREATE TABLE ZABCDEMAILADDRESS (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZOWNER "
             "INTEGER, ZLABEL VARCHAR" + (options.emailAddressColumn ? ", ZADDRESS VARCHAR" : "") + ");");
}

// Binds owner at parameter 1 when it is zero or more, then each text value in order, so every SQL
// passed in must list the owner's column first. A negative owner adds no parameter, and a nullopt
// text is bound as NULL.
void MacAddressBookBuilder::insert(const std::string& sql, const std::vector<std::optional<std::string>>& texts,
                                   std::int64_t owner) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_.handle(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db_.handle()));
    int at = 1;
    if (owner >= 0) sqlite3_bind_int64(statement, at++, owner);
    for (const auto& t : texts) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the bound strings need not outlive the
        // call.
        if (t) sqlite3_bind_text(statement, at++, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
        else sqlite3_bind_null(statement, at++);
    }
    const int rc = sqlite3_step(statement);
    // The statement is finalized before rc is checked, so a failed step still releases it before
    // the throw.
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_.handle()));
}

std::int64_t MacAddressBookBuilder::addRecord(const std::optional<std::string>& first,
                                              const std::optional<std::string>& last,
                                              const std::optional<std::string>& organization) {
    // Keys come from nextPK_, not from SQLite: the first record gets 1, the next 2, and so on. The
    // key is passed as the "owner" so it fills Z_PK, the first placeholder.
    const std::int64_t pk = nextPK_++;
    if (options_.organizationColumn)
        insert("INSERT INTO ZABCDRECORD (Z_PK, ZFIRSTNAME, ZLASTNAME, ZORGANIZATION) VALUES (?, ?, ?, ?)",
               {first, last, organization}, pk);
    else
        insert("INSERT INTO ZABCDRECORD (Z_PK, ZFIRSTNAME, ZLASTNAME) VALUES (?, ?, ?)", {first, last}, pk);
    return pk;
}

void MacAddressBookBuilder::addPhone(std::int64_t owner, const std::string& number) {
    // The phone row's own Z_PK is left out, so SQLite assigns it through INTEGER PRIMARY KEY; only
    // the owner and the number are set.
    insert("INSERT INTO ZABCDPHONENUMBER (ZOWNER, ZFULLNUMBER) VALUES (?, ?)", {number}, owner);
}

void MacAddressBookBuilder::addEmail(std::int64_t owner, const std::string& address) {
    // Without the address column, the row keeps only its owner, and the address argument is
    // dropped.
    if (options_.emailAddressColumn)
        insert("INSERT INTO ZABCDEMAILADDRESS (ZOWNER, ZADDRESS) VALUES (?, ?)", {address}, owner);
    else
        insert("INSERT INTO ZABCDEMAILADDRESS (ZOWNER) VALUES (?)", {}, owner);
}

}  // namespace testsupport
