// Where the ACME client keeps what it made and obtained, under one
// directory (mode 0700): the account key (account.key), and per name set
// (named after its first name) the certificate chain (NAME.crt) and its key
// (NAME.key). Every file is mode 0600 and written whole: a temporary file
// in the same directory, fsync, rename, fsync of the directory.
#pragma once

#include <string>
#include <string_view>

// Makes dir (and its parents) 0700 when absent; false with err.
bool acme_store_dir(const std::string &dir, std::string *err);
// Writes data to path as described; false with err.
bool acme_store_write(const std::string &path, std::string_view data, std::string *err);
// The whole file; false when it cannot be read.
bool acme_store_read(const std::string &path, std::string *out);
// dir "/" name ".crt" / ".key".
std::string acme_store_cert_path(const std::string &dir, std::string_view name);
std::string acme_store_key_path(const std::string &dir, std::string_view name);
