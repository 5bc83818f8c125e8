/*
 * Writes a test backup folder. Specs collected by add, addFile, addFolder and addCatalogueRows
 * become files only when write() runs. Each spec becomes a stored data file under a path derived
 * from its file ID, plus one row in a SQLite catalogue. That catalogue is then copied or encrypted
 * into Manifest.db, and Manifest.plist, Info.plist and Status.plist are written beside it. With
 * options.encrypted, each file gets a fresh random key wrapped with its class key from the lazily
 * built key bag, and the catalogue uses one cached manifest key. Many Options and spec flags
 * produce unusual layouts so a reader's error paths can be exercised.
 */
#include "support/BackupBuilder.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "support/PlistWriter.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace testsupport {

namespace pl = testsupport::plist;

namespace {

// EVP_Digest stores the digest length in n (20 bytes for SHA-1), and toHex encodes only those
// bytes.
std::string sha1Hex(const std::string& text) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, EVP_sha1(), nullptr);
    return toHex(Bytes(d, d + n));
}

// ASCII-only upper-casing, so the result does not depend on the locale.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// SQLITE_DONE and SQLITE_ROW also count as success, so the same helper can wrap sqlite3_step as
// well as open, prepare and exec.
void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// Streams `from` into `to`, AES-CBC encrypted with a zero IV and PKCS#7
// padding when a key is given, copied as it is otherwise.
void storeStream(const fs::path& from, const fs::path& to, const Bytes* key) {
    std::ifstream in(from, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + from.string());
    fs::create_directories(to.parent_path());
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    // Input is read 1 MiB at a time. The cipher buffer is 32 bytes larger because
    // EVP_EncryptUpdate can emit more bytes than it was given when earlier input was carried over.
    std::vector<char> buffer(1 << 20), cipherBuffer((1 << 20) + 32);
    EVP_CIPHER_CTX* ctx = nullptr;
    if (key) {
        ctx = EVP_CIPHER_CTX_new();
        const unsigned char iv[16] = {};
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key->data(), iv);
    }
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto n = static_cast<int>(in.gcount());
        // After the final short read the stream fails, but its bytes are still written before the
        // loop ends; a read that gets 0 bytes stops it here.
        if (n <= 0) break;
        if (ctx) {
            int produced = 0;
            EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipherBuffer.data()), &produced,
                              reinterpret_cast<unsigned char*>(buffer.data()), n);
            out.write(cipherBuffer.data(), produced);
        } else {
            out.write(buffer.data(), n);
        }
    }
    // EVP_EncryptFinal_ex pads the final block, so the output is the input length rounded up to
    // the next multiple of 16, adding a full block when already aligned: 32 bytes become 48.
    if (ctx) {
        int produced = 0;
        EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipherBuffer.data()), &produced);
        out.write(cipherBuffer.data(), produced);
        EVP_CIPHER_CTX_free(ctx);
    }
    // Only the output stream's state is checked, once at the end; a failed write anywhere leaves
    // it failed.
    if (!out) throw std::runtime_error("cannot write " + to.string());
}

void writeBytes(const fs::path& path, const Bytes& bytes) {
    writeFile(path, std::string(bytes.begin(), bytes.end()));
}

}  // namespace

// The ID is the SHA-1 hex of domain, a hyphen and the relative path; bulk rows use the same
// formula.
std::string BackupBuilder::fileIDOf(const std::string& domain, const std::string& relativePath) {
    return sha1Hex(domain + "-" + relativePath);
}

BackupBuilder& BackupBuilder::add(BackupFileSpec spec) {
    files_.push_back(std::move(spec));
    return *this;
}

// Returns a reference into files_ so the caller can set further spec fields. Any later add call
// that grows the vector can invalidate it.
BackupFileSpec& BackupBuilder::addFile(const std::string& domain, const std::string& relativePath,
                                       const Bytes& contents) {
    BackupFileSpec spec;
    spec.domain = domain;
    spec.relativePath = relativePath;
    spec.contents = contents;
    files_.push_back(std::move(spec));
    return files_.back();
}

BackupFileSpec& BackupBuilder::addFile(const std::string& domain, const std::string& relativePath,
                                       std::string_view contents) {
    return addFile(domain, relativePath, bytesOf(contents));
}

// Contents stay empty; write() streams sourceFile instead and takes the recorded size from that
// file.
BackupFileSpec& BackupBuilder::addFileFrom(const std::string& domain, const std::string& relativePath,
                                           const fs::path& source) {
    BackupFileSpec& spec = addFile(domain, relativePath, Bytes{});
    spec.sourceFile = source;
    return spec;
}

// flags 2 marks a folder: write() gives it a zero-size record with class 0 and stores no data.
BackupFileSpec& BackupBuilder::addFolder(const std::string& domain, const std::string& relativePath) {
    BackupFileSpec spec;
    spec.domain = domain;
    spec.relativePath = relativePath;
    spec.flags = 2;
    files_.push_back(std::move(spec));
    return files_.back();
}

// Also adds the -wal and -shm files next to source when they exist, under relativePath with the
// same suffix, so a database in WAL mode is stored together with its companion files.
void BackupBuilder::addDatabaseFrom(const std::string& domain, const std::string& relativePath, const fs::path& source) {
    addFileFrom(domain, relativePath, source);
    for (const char* suffix : {"-wal", "-shm"}) {
        fs::path companion = source;
        companion += suffix;
        if (fs::exists(companion)) addFileFrom(domain, relativePath + suffix, companion);
    }
}

// Only records the request. write() later adds count catalogue rows with no stored data, each with
// the path from pathOf(i), flags 1 and protection class 3.
BackupBuilder& BackupBuilder::addCatalogueRows(const std::string& domain, std::size_t count,
                                               std::string (*pathOf)(std::size_t), std::int64_t size) {
    bulk_.push_back({domain, count, pathOf, size});
    return *this;
}

// Built once on first use from the current options. Password and iteration counts must be set
// before the first keyBag() or write() call; later changes are ignored.
const KeyBagSpec& BackupBuilder::keyBag() {
    if (!keyBag_) {
        keyBag_ = KeyBagSpec::standard(options.password, options.otherWrap);
        keyBag_->iterations = options.iterations;
        keyBag_->dpIterations = options.dpIterations;
    }
    return *keyBag_;
}

// A random 32-byte key made once and reused, so the encrypted Manifest.db and the ManifestKey
// entry in Manifest.plist use the same key.
const Bytes& BackupBuilder::manifestKey() {
    if (manifestKey_.empty()) manifestKey_ = randomBytes(32);
    return manifestKey_;
}

fs::path BackupBuilder::write(const fs::path& folder) {
    fs::create_directories(folder);
    const bool encrypted = options.encrypted;
    // outside is a sibling folder that holds the data when xxFolderAsLink or storedAsLink
    // redirects it through symlinks.
    const fs::path outside = folder.parent_path() / (folder.filename().string() + "-outside");
    if (options.xxFolderAsLink) fs::create_directories(outside);

    // The stored files, and one catalogue row each.
    struct Row {
        std::string fileID, domain, relativePath;
        std::int64_t flags;
        std::optional<std::string> record;
    };
    std::vector<Row> rows;
    for (const auto& f : files_) {
        // The catalogue ID can be overridden or upper-cased, but the stored name always has
        // letters A-F lowered. So upperCaseID changes only the catalogue row, not the file's
        // location.
        const std::string id = f.fileIDOverride ? *f.fileIDOverride : fileIDOf(f.domain, f.relativePath);
        std::string storedName = id;
        for (char& c : storedName)
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        Row row{f.upperCaseID ? upper(id) : id, f.domain, f.relativePath, f.flags, std::nullopt};
        MBFileSpec record;
        // Any spec whose flags are not 1, such as a folder, gets a zero-size, class-0 record and
        // no stored data.
        if (f.flags != 1) {
            record.size = 0;
            record.protectionClass = 0;
        } else {
            std::int64_t plainSize = static_cast<std::int64_t>(f.contents.size());
            if (f.sourceFile) plainSize = static_cast<std::int64_t>(fs::file_size(*f.sourceFile));
            // recordedSize lets a test record a size that differs from the real one; noSize leaves
            // the size out of the record.
            if (!f.noSize) record.size = f.recordedSize.value_or(plainSize);
            if (!f.recordClassInKeyOnly) record.protectionClass = f.protectionClass;
            Bytes key;
            // Each file gets its own random key, kept in fileKeys_ under domain/path. When the key
            // bag has no key for the protection class, 40 random bytes are recorded instead of a
            // real wrap.
            if (encrypted) {
                key = randomBytes(32);
                fileKeys_[f.domain + "/" + f.relativePath] = key;
                const auto* cls = keyBag().find(f.protectionClass);
                Bytes wrapped = cls ? backupcrypto::wrapKey(cls->key, key) : randomBytes(40);
                // Flips one bit so the recorded wrap no longer matches the one wrapKey produced.
                if (f.corruptFileKey) wrapped[5] ^= 0x40;
                if (!f.noEncryptionKey) record.encryptionKey = withClassPrefix(f.protectionClass, wrapped);
            }
            if (!f.omitStoredData) {
                // Data goes under a subfolder named by the first two characters of the stored
                // name, or straight into folder when flat is set.
                const std::string sub = storedName.substr(0, 2);
                fs::path stored = f.flat ? folder / storedName : folder / sub / storedName;
                // With xxFolderAsLink, the data is written under outside, and the subfolder inside
                // the backup becomes a symlink to it, created once per prefix.
                if (options.xxFolderAsLink && !f.flat) {
                    stored = outside / sub / storedName;
                    if (!fs::is_symlink(folder / sub)) fs::create_symlink(outside / sub, folder / sub);
                }
                fs::path target = stored;
                // storedAsLink writes the data in a file next to the backup folder and puts a
                // symlink to it at the stored path.
                if (f.storedAsLink) target = outside.parent_path() / (folder.filename().string() + "-link-" + storedName);
                // A source file is streamed in chunks; in-memory contents are encrypted in one
                // call when the backup is encrypted.
                if (f.sourceFile) {
                    storeStream(*f.sourceFile, target, encrypted ? &key : nullptr);
                } else {
                    fs::create_directories(target.parent_path());
                    writeBytes(target, encrypted ? backupcrypto::encryptCBC(key, f.contents, true) : f.contents);
                }
                if (f.storedAsLink) {
                    fs::create_directories(stored.parent_path());
                    fs::create_symlink(target, stored);
                }
            }
        }
        // noRecord leaves the catalogue's file column NULL.
        if (!f.noRecord) row.record = mbFileArchive(record);
        rows.push_back(std::move(row));
    }

    // The catalogue, written plain beside the folder, then stored.
    const fs::path plainCatalogue = folder.parent_path() / (folder.filename().string() + "-Manifest.plain.db");
    // Removes a plain catalogue left over from an earlier run; its existing tables would make the
    // CREATE TABLE statements fail.
    fs::remove(plainCatalogue);
    {
        sqlite3* db = nullptr;
        check(sqlite3_open(plainCatalogue.c_str(), &db), db, "open catalogue");
        const char* schema =
            options.noFilesTable
                ? "CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB);"
                : "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);"
                  "CREATE INDEX FilesDomainIdx ON Files(domain);"
                  "CREATE INDEX FilesRelativePathIdx ON Files(relativePath);"
                  "CREATE INDEX FilesFlagsIdx ON Files(flags);"
                  "CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB);";
        // Rollback-journal mode and a single transaction leave one complete file with no -wal
        // companion, ready to copy.
        check(sqlite3_exec(db, "PRAGMA journal_mode = DELETE; BEGIN;", nullptr, nullptr, nullptr), db, "begin");
        check(sqlite3_exec(db, schema, nullptr, nullptr, nullptr), db, "schema");
        check(sqlite3_exec(db, "INSERT INTO Properties VALUES ('salt', x'00'), ('passwordHash', x'00');", nullptr,
                           nullptr, nullptr),
              db, "properties");
        // With noFilesTable only Properties exists, and no rows are written from files_ or bulk_.
        if (!options.noFilesTable) {
            sqlite3_stmt* insert = nullptr;
            check(sqlite3_prepare_v2(db, "INSERT INTO Files VALUES (?, ?, ?, ?, ?)", -1, &insert, nullptr), db,
                  "prepare");
            // One prepared statement serves every row; sqlite3_reset after each step lets it be
            // bound and stepped again.
            const auto put = [&](const Row& r) {
                sqlite3_bind_text(insert, 1, r.fileID.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(insert, 2, r.domain.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(insert, 3, r.relativePath.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(insert, 4, r.flags);
                if (r.record)
                    sqlite3_bind_blob(insert, 5, r.record->data(), static_cast<int>(r.record->size()), SQLITE_TRANSIENT);
                else
                    sqlite3_bind_null(insert, 5);
                check(sqlite3_step(insert), db, "insert");
                sqlite3_reset(insert);
            };
            for (const auto& r : rows) put(r);
            for (const auto& b : bulk_) {
                // All bulk rows share one record with the bulk size and class 3, and no encryption
                // key even when the backup is encrypted.
                const std::string record = mbFileArchive({.size = b.size, .protectionClass = 3});
                for (std::size_t i = 0; i < b.count; ++i) {
                    const std::string path = b.pathOf(i);
                    put(Row{fileIDOf(b.domain, path), b.domain, path, 1, record});
                }
            }
            sqlite3_finalize(insert);
        }
        check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db, "commit");
        sqlite3_close(db);
    }
    // noManifestKey stores Manifest.db unencrypted and leaves ManifestKey out of Manifest.plist,
    // even in an encrypted backup.
    const bool encryptCatalogue = encrypted && !options.noManifestKey;
    if (encryptCatalogue) {
        storeStream(plainCatalogue, folder / "Manifest.db", &manifestKey());
        // The catalogue is whole pages: stored without padding, as devices do.
        const auto size = fs::file_size(plainCatalogue);
        // Cutting back to the plain size drops the padding block: a 4096-byte catalogue encrypts
        // to 4112 bytes and is truncated to 4096.
        fs::resize_file(folder / "Manifest.db", size);
    } else {
        fs::copy_file(plainCatalogue, folder / "Manifest.db", fs::copy_options::overwrite_existing);
    }
    fs::remove(plainCatalogue);

    // Manifest.plist (binary) and Info.plist.
    std::vector<std::pair<std::string, pl::Value>> manifest;
    // The key bag is written only for encrypted backups, and not when noKeyBag is set.
    if (encrypted && !options.noKeyBag) manifest.emplace_back("BackupKeyBag", pl::data(keyBag().write()));
    manifest.emplace_back("Version", pl::str("10.0"));
    manifest.emplace_back("Date", pl::date(options.lastBackupDate));
    manifest.emplace_back("SystemDomainsVersion", pl::str("24.0"));
    if (encryptCatalogue) {
        // The key is wrapped with the manifestClass key, but the class prefix can name another
        // class through manifestKeyClass. manifestKeyLength resizes the final entry, cutting it
        // short or padding it with zero bytes.
        const auto* cls = keyBag().find(options.manifestClass);
        Bytes wrapped = backupcrypto::wrapKey(cls->key, manifestKey());
        if (options.corruptManifestKeyWrap) wrapped[3] ^= 0x01;
        Bytes mk = withClassPrefix(options.manifestKeyClass.value_or(options.manifestClass), wrapped);
        if (options.manifestKeyLength) mk.resize(*options.manifestKeyLength);
        manifest.emplace_back("ManifestKey", pl::data(mk));
    }
    manifest.emplace_back("IsEncrypted", pl::boolean(encrypted));
    // UniqueDeviceID and Target Identifier both use the folder name; Unique Identifier below is
    // its ASCII upper-case form.
    std::vector<std::pair<std::string, pl::Value>> lockdown = {
        {"ProductVersion", pl::str(options.productVersion)},
        {"ProductType", pl::str(options.productType)},
        {"BuildVersion", pl::str(options.buildVersion)},
        {"UniqueDeviceID", pl::str(folder.filename().string())}};
    if (options.deviceName) lockdown.emplace_back("DeviceName", pl::str(*options.deviceName));
    manifest.emplace_back("Lockdown", pl::dict(std::move(lockdown)));
    manifest.emplace_back("WasPasscodeSet", pl::boolean(true));
    writeFile(folder / "Manifest.plist", pl::toBinaryPlist(pl::dict(std::move(manifest))));

    std::vector<std::pair<std::string, pl::Value>> info;
    if (options.deviceName) {
        info.emplace_back("Device Name", pl::str(*options.deviceName));
        info.emplace_back("Display Name", pl::str(*options.deviceName));
    }
    info.emplace_back("Build Version", pl::str(options.buildVersion));
    info.emplace_back("Last Backup Date", pl::date(options.lastBackupDate));
    if (options.phoneNumber) info.emplace_back("Phone Number", pl::str(*options.phoneNumber));
    info.emplace_back("Product Type", pl::str(options.productType));
    info.emplace_back("Product Version", pl::str(options.productVersion));
    info.emplace_back("Target Identifier", pl::str(folder.filename().string()));
    info.emplace_back("Unique Identifier", pl::str(upper(folder.filename().string())));
    const pl::Value infoList = pl::dict(std::move(info));
    // xmlInfo selects an XML Info.plist; Manifest.plist and Status.plist are always written as
    // binary plists.
    writeFile(folder / "Info.plist", options.xmlInfo ? pl::toXMLPlist(infoList) : pl::toBinaryPlist(infoList));
    writeFile(folder / "Status.plist", pl::toBinaryPlist(pl::dict({{"IsFullBackup", pl::boolean(false)},
                                                                   {"Version", pl::str("3.3")},
                                                                   {"BackupState", pl::str("new")}})));
    return folder;
}

}  // namespace testsupport
