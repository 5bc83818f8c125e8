#!/usr/bin/python3
"""Writes an encrypted iPhone backup folder, independently of the C++ code.

Written from the format description only (keybag records, key wrap, PBKDF2,
AES-CBC, the MBFile keyed archive, Manifest.db), with Debian's
python3-cryptography, plistlib and sqlite3, so that the reader can be checked
against a writer that shares none of its code.

usage: independent_backup.py FOLDER PASSWORD
Writes the backup into FOLDER (created) and prints one JSON object:
{"files": [{"domain", "relativePath", "sha256", "size"}, ...]}.
"""
import hashlib
import json
import os
import plistlib
import sqlite3
import struct
import sys
from datetime import datetime

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.keywrap import aes_key_wrap

DPIC, ITER = 1000, 100
MANIFEST_CLASS = 4


def record(tag, value):
    return tag.encode("ascii") + struct.pack(">I", len(value)) + value


def number(tag, n):
    return record(tag, struct.pack(">I", n))


def cbc(key, data, pad):
    if pad:
        p = padding.PKCS7(128).padder()
        data = p.update(data) + p.finalize()
    e = Cipher(algorithms.AES(key), modes.CBC(b"\0" * 16)).encryptor()
    return e.update(data) + e.finalize()


def mbfile(size, protection_class, wrapped_key):
    # A keyed archive: $objects[1] is the MBFile, its key an NSData object.
    objects = [
        "$null",
        {"$class": plistlib.UID(2), "Size": size, "ProtectionClass": protection_class,
         "Mode": 0o100644, "EncryptionKey": plistlib.UID(3)},
        {"$classname": "MBFile", "$classes": ["MBFile", "NSObject"]},
        {"NS.data": wrapped_key, "$class": plistlib.UID(4)},
        {"$classname": "NSMutableData", "$classes": ["NSMutableData", "NSData", "NSObject"]},
    ]
    archive = {"$version": 100000, "$archiver": "NSKeyedArchiver",
               "$top": {"root": plistlib.UID(1)}, "$objects": objects}
    return plistlib.dumps(archive, fmt=plistlib.FMT_BINARY)


def main():
    folder, password = sys.argv[1], sys.argv[2].encode("utf-8")
    os.makedirs(folder, exist_ok=True)

    dpsl, salt = os.urandom(20), os.urandom(20)
    first = hashlib.pbkdf2_hmac("sha256", password, dpsl, DPIC, 32)
    passcode = hashlib.pbkdf2_hmac("sha1", first, salt, ITER, 32)
    class_keys = {c: os.urandom(32) for c in range(1, 12)}

    keybag = number("VERS", 4) + number("TYPE", 1) + record("UUID", os.urandom(16)) + number("WRAP", 0)
    keybag += record("SALT", salt) + number("ITER", ITER) + record("DPSL", dpsl) + number("DPIC", DPIC)
    for c, key in class_keys.items():
        wrap = 3 if c == 1 else 2
        wpky = aes_key_wrap(passcode, key) if wrap == 2 else os.urandom(40)
        keybag += record("UUID", os.urandom(16)) + number("CLAS", c) + number("WRAP", wrap)
        keybag += number("KTYP", 0) + record("WPKY", wpky)

    contents = [
        ("HomeDomain", "Library/SMS/sms.db", os.urandom(5000)),
        ("HomeDomain", "Library/Notes/a note.txt", b"Remember the milk.\n"),
        ("MediaDomain", "Library/SMS/Attachments/0a/10/IMG_0001.JPG", os.urandom(64 * 1024)),
        ("AppDomain-com.example.app", "Documents/exact.bin", bytes(range(256)) * 2),
        ("HomeDomain", "Library/empty", b""),
    ]
    catalogue = os.path.join(folder, "Manifest.plain.db")
    db = sqlite3.connect(catalogue)
    db.execute("CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB)")
    db.execute("CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB)")
    listed = []
    for domain, path, data in contents:
        file_id = hashlib.sha1(f"{domain}-{path}".encode("utf-8")).hexdigest()
        key = os.urandom(32)
        cls = 3
        wrapped = struct.pack("<I", cls) + aes_key_wrap(class_keys[cls], key)
        os.makedirs(os.path.join(folder, file_id[:2]), exist_ok=True)
        with open(os.path.join(folder, file_id[:2], file_id), "wb") as f:
            f.write(cbc(key, data, True))
        db.execute("INSERT INTO Files VALUES (?, ?, ?, 1, ?)", (file_id, domain, path, mbfile(len(data), cls, wrapped)))
        listed.append({"domain": domain, "relativePath": path, "size": len(data),
                       "sha256": hashlib.sha256(data).hexdigest()})
    db.execute("INSERT INTO Files VALUES (?, 'HomeDomain', 'Library/Notes', 2, NULL)",
               (hashlib.sha1(b"HomeDomain-Library/Notes").hexdigest(),))
    db.commit()
    db.close()

    manifest_key = os.urandom(32)
    with open(catalogue, "rb") as f:
        plain = f.read()
    assert len(plain) % 16 == 0
    with open(os.path.join(folder, "Manifest.db"), "wb") as f:
        f.write(cbc(manifest_key, plain, False))
    os.remove(catalogue)

    when = datetime(2024, 3, 1, 12, 0, 0)  # plistlib takes naive dates as UTC
    manifest = {
        "BackupKeyBag": keybag,
        "ManifestKey": struct.pack("<I", MANIFEST_CLASS) + aes_key_wrap(class_keys[MANIFEST_CLASS], manifest_key),
        "IsEncrypted": True,
        "Date": when,
        "Version": "10.0",
        "Lockdown": {"DeviceName": "Independent iPhone", "ProductVersion": "17.3", "ProductType": "iPhone15,2",
                     "BuildVersion": "21D50"},
    }
    with open(os.path.join(folder, "Manifest.plist"), "wb") as f:
        plistlib.dump(manifest, f, fmt=plistlib.FMT_BINARY)
    info = {"Device Name": "Independent iPhone", "Product Version": "17.3", "Last Backup Date": when,
            "Phone Number": "+44 20 7946 0000"}
    with open(os.path.join(folder, "Info.plist"), "wb") as f:
        plistlib.dump(info, f, fmt=plistlib.FMT_XML)
    print(json.dumps({"files": listed}))


if __name__ == "__main__":
    main()
