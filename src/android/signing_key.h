// The signing key and its self-signed certificate: making the debug pair on a
// first package build, and loading a key and certificate for every build.
#pragma once
#include <cstddef>
#include <cstdint>

#include "android/rsa.h"
#include "base/bytebuf.h"

// The longest key or certificate path, with its NUL.
constexpr size_t APK_KEY_PATH_SIZE = 1200;

// The default key and certificate paths under the home folder
// ("<home>/.corvc/android/debug-key.pk8" and "debug-cert.x509.der"), making the
// two folders with mode 0700 on the way. False with a message when home is
// empty or the paths would not fit APK_KEY_PATH_SIZE bytes.
bool apk_default_key_paths(const char* home, char* key_path, char* cert_path, char* msg, size_t msg_size);

// Makes an RSA key and its certificate (valid from a day before now for 30
// years) and writes both files. Each is written to a new file of mode 0600
// beside its final name and renamed into place, the certificate first, so a
// key file is never there without its certificate. False with a message when
// it cannot; then neither file was put in place.
bool make_signing_key(const char* key_path, const char* cert_path, const char* common_name, char* msg,
                      size_t msg_size);
// Writes the key and certificate files of a pair as make_signing_key does.
bool apk_write_key_pair(const char* key_path, const char* cert_path, const ByteBuf* key_file, const ByteBuf* cert_file,
                        char* msg, size_t msg_size);
// The same with the time taken as now given (seconds since 1970).
bool make_signing_key_at(const char* key_path, const char* cert_path, const char* common_name, int64_t now,
                         char* msg, size_t msg_size);

// Reads an unencrypted RSA key (PKCS#8 or PKCS#1 DER) and an X.509 DER
// certificate whose public key must be that key's. On success *key holds the
// key and *cert the certificate's bytes (the caller frees them).
bool apk_load_signing_key(const char* key_path, const char* cert_path, RsaKey* key, ByteBuf* cert, char* msg,
                          size_t msg_size);
