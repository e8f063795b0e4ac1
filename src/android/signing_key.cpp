#include "android/signing_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "android/apk_buf.h"
#include "android/der.h"
#include "base/memory.h"

namespace {

// The home folder path is built in this many bytes.
constexpr size_t HOME_PATH_SIZE = 1024;
constexpr size_t KEY_INTEGER_MAX = 520;
// The longest modulus taken: the signer's numbers have room for a little more,
// but this is the largest usual RSA size that fits the key reader's integers.
constexpr int KEY_MODULUS_MAX_BITS = 4096;

// Writes bytes to a new file of mode 0600 beside path; its name goes to
// *temp_path (owned). False when it cannot be made or written in full.
bool write_temp_file(const char* path, const ByteBuf* bytes, char** temp_path) {
    size_t len = strlen(path);
    char* name = (char*)xmalloc(len + 8);
    memcpy(name, path, len);
    memcpy(name + len, ".XXXXXX", 8);
    int fd = mkstemp(name);
    if (fd < 0) {
        free(name);
        *temp_path = nullptr;
        return false;
    }
    *temp_path = name;
    // mkstemp's 0600 is cut by the umask: the mode is set on the open file,
    // so the key is readable by its owner whatever the umask.
    bool ok = fchmod(fd, 0600) == 0;
    const uint8_t* p = bytes->data;
    uint64_t left = ok ? bytes->length : 0;
    while (left > 0) {
        ssize_t wrote = write(fd, p, left);
        if (wrote <= 0) {
            ok = false;
            break;
        }
        p += wrote;
        left -= (uint64_t)wrote;
    }
    if (close(fd) != 0) ok = false;
    return ok;
}

void put_private_key(ByteBuf* out, const RsaKey* key) {
    ByteBuf rsa{}, info{};
    BigNum zero;
    bn_set_u64(&zero, 0);
    der_put_integer(&rsa, &zero);
    const BigNum* parts[8] = {&key->n, &key->e, &key->d, &key->p, &key->q, &key->dP, &key->dQ, &key->qInv};
    for (const BigNum* part : parts) der_put_integer(&rsa, part);
    ByteBuf rsa_seq{};
    der_wrap(&rsa, &rsa_seq, 0x30);
    der_put_integer(&info, &zero);
    der_put_algorithm(&info, DER_OID_RSA_ENCRYPTION);
    der_wrap(&rsa_seq, &info, 0x04);
    der_wrap(&info, out, 0x30);
}

bool put_certificate(ByteBuf* out, const RsaKey* key, const char* common_name, int64_t now) {
    uint8_t serial[8];
    if (!apk_random_bytes(serial, sizeof serial)) return false;
    serial[0] = (uint8_t)((serial[0] & 0x7f) | 0x40);
    ByteBuf tbs{}, version{}, validity{};
    BigNum two;
    bn_set_u64(&two, 2);
    der_put_integer(&version, &two);
    der_wrap(&version, &tbs, 0xA0);
    der_put(&tbs, 0x02, serial, sizeof serial);
    der_put_algorithm(&tbs, DER_OID_SHA256_WITH_RSA);
    der_put_name(&tbs, common_name);
    der_put_time(&validity, now - 86400);
    der_put_time(&validity, now + 946080000);
    der_wrap(&validity, &tbs, 0x30);
    der_put_name(&tbs, common_name);
    der_put_public_key(&tbs, key);
    ByteBuf tbs_seq{};
    der_wrap(&tbs, &tbs_seq, 0x30);
    uint8_t signature[BN_LIMBS * 4 + 1];
    signature[0] = 0;
    if (!rsa_sign_pkcs1_sha256(key, tbs_seq.data, tbs_seq.length, signature + 1)) {
        buf_free(&tbs_seq);
        return false;
    }
    ByteBuf cert{};
    apk_buf_append(&cert, tbs_seq.data, tbs_seq.length);
    buf_free(&tbs_seq);
    der_put_algorithm(&cert, DER_OID_SHA256_WITH_RSA);
    der_put(&cert, 0x03, signature, (uint64_t)key->modulus_bytes + 1);
    der_wrap(&cert, out, 0x30);
    return true;
}

// An INTEGER of at most KEY_INTEGER_MAX bytes as an unsigned number; a longer
// one sets *too_long when too_long is given.
bool read_key_integer(DerReader* r, BigNum* out, bool* too_long = nullptr) {
    DerReader content;
    if (!der_expect(r, 0x02, &content)) return false;
    if (content.remaining > KEY_INTEGER_MAX) {
        if (too_long) *too_long = true;
        return false;
    }
    return bn_from_bytes(out, content.cursor, content.remaining);
}

// False when the file is not an RSA key in DER form; *modulus_too_long tells
// that it failed at a modulus longer than the reader takes.
bool parse_private_key(const ByteBuf* file, RsaKey* key, bool* modulus_too_long) {
    DerReader all{file->data, file->length}, seq, first;
    if (!der_expect(&all, 0x30, &seq)) return false;
    if (!der_expect(&seq, 0x02, &first) || first.remaining > KEY_INTEGER_MAX) return false;
    DerReader body = seq;
    uint8_t tag;
    DerReader peek = seq, ignored;
    if (!der_read(&peek, &tag, &ignored)) return false;
    if (tag != 0x02) {
        // PKCS#8: AlgorithmIdentifier(rsaEncryption), OCTET STRING { RSAPrivateKey }
        DerReader alg, oid, octets;
        if (!der_expect(&seq, 0x30, &alg) || !der_expect(&alg, 0x06, &oid) || oid.remaining != 9 ||
            memcmp(oid.cursor, DER_OID_RSA_ENCRYPTION, 9) != 0)
            return false;
        if (!der_expect(&seq, 0x04, &octets) || !der_expect(&octets, 0x30, &body)) return false;
        DerReader version;
        if (!der_expect(&body, 0x02, &version) || version.remaining > KEY_INTEGER_MAX) return false;
    }
    BigNum* parts[8] = {&key->n, &key->e, &key->d, &key->p, &key->q, &key->dP, &key->dQ, &key->qInv};
    for (BigNum* part : parts)
        if (!read_key_integer(&body, part, part == &key->n ? modulus_too_long : nullptr)) return false;
    return true;
}

// The RSA public key in a certificate's SubjectPublicKeyInfo; false when the
// bytes are not one X.509 certificate in DER form with an RSA key.
bool certificate_public_key(const ByteBuf* file, BigNum* n, BigNum* e) {
    DerReader all{file->data, file->length}, cert, tbs, item;
    if (!der_expect(&all, 0x30, &cert) || all.remaining != 0) return false;
    if (!der_expect(&cert, 0x30, &tbs)) return false;
    uint8_t tag;
    DerReader peek = tbs;
    if (!der_read(&peek, &tag, &item)) return false;
    if (tag == 0xA0) tbs = peek;   // the explicit version
    // serialNumber, signature, issuer, validity, subject
    const uint8_t tags[5] = {0x02, 0x30, 0x30, 0x30, 0x30};
    for (uint8_t want : tags)
        if (!der_expect(&tbs, want, &item)) return false;
    DerReader spki, alg, oid, bits, numbers;
    if (!der_expect(&tbs, 0x30, &spki) || !der_expect(&spki, 0x30, &alg) || !der_expect(&alg, 0x06, &oid) ||
        oid.remaining != 9 || memcmp(oid.cursor, DER_OID_RSA_ENCRYPTION, 9) != 0)
        return false;
    if (!der_expect(&spki, 0x03, &bits) || bits.remaining < 1 || bits.cursor[0] != 0) return false;
    bits.cursor++;
    bits.remaining--;
    if (!der_expect(&bits, 0x30, &numbers)) return false;
    return read_key_integer(&numbers, n) && read_key_integer(&numbers, e);
}

}  // namespace

bool apk_default_key_paths(const char* home, char* key_path, char* cert_path, char* msg, size_t msg_size) {
    if (!home || !*home) {
        snprintf(msg, msg_size, "no home folder to keep a signing key in (give --key and --cert)");
        return false;
    }
    char top[HOME_PATH_SIZE], folder[HOME_PATH_SIZE];
    if ((size_t)snprintf(top, sizeof top, "%s/.corvc", home) >= sizeof top ||
        (size_t)snprintf(folder, sizeof folder, "%s/.corvc/android", home) >= sizeof folder ||
        (size_t)snprintf(key_path, APK_KEY_PATH_SIZE, "%s/debug-key.pk8", folder) >= APK_KEY_PATH_SIZE ||
        (size_t)snprintf(cert_path, APK_KEY_PATH_SIZE, "%s/debug-cert.x509.der", folder) >= APK_KEY_PATH_SIZE) {
        snprintf(msg, msg_size, "the home folder's path is too long to keep a signing key in (give --key and --cert)");
        return false;
    }
    mkdir(top, 0700);
    mkdir(folder, 0700);
    return true;
}

bool apk_write_key_pair(const char* key_path, const char* cert_path, const ByteBuf* key_file, const ByteBuf* cert_file,
                        char* msg, size_t msg_size) {
    char* key_temp = nullptr;
    char* cert_temp = nullptr;
    bool ok = write_temp_file(key_path, key_file, &key_temp) && write_temp_file(cert_path, cert_file, &cert_temp);
    // The certificate goes into place first: a key file is only ever there
    // beside the certificate made with it.
    ok = ok && rename(cert_temp, cert_path) == 0;
    if (ok) {
        free(cert_temp);
        cert_temp = nullptr;
        ok = rename(key_temp, key_path) == 0;
    }
    if (ok) {
        free(key_temp);
        key_temp = nullptr;
    }
    if (key_temp) unlink(key_temp);
    if (cert_temp) unlink(cert_temp);
    free(key_temp);
    free(cert_temp);
    if (!ok) snprintf(msg, msg_size, "could not write '%s' / '%s'", key_path, cert_path);
    return ok;
}

bool make_signing_key(const char* key_path, const char* cert_path, const char* common_name, char* msg,
                      size_t msg_size) {
    return make_signing_key_at(key_path, cert_path, common_name, (int64_t)time(nullptr), msg, msg_size);
}

bool make_signing_key_at(const char* key_path, const char* cert_path, const char* common_name, int64_t now,
                         char* msg, size_t msg_size) {
    RsaKey* key = (RsaKey*)xcalloc(1, sizeof(RsaKey));
    if (!rsa_gen_key(key)) {
        memset(key, 0, sizeof *key);
        free(key);
        snprintf(msg, msg_size, "could not make a signing key (no randomness?)");
        return false;
    }
    ByteBuf key_file{}, cert_file{};
    put_private_key(&key_file, key);
    bool made = put_certificate(&cert_file, key, common_name, now);
    memset(key, 0, sizeof *key);
    free(key);
    if (!made) {
        memset(key_file.data, 0, key_file.length);
        buf_free(&key_file);
        snprintf(msg, msg_size, "could not make a certificate");
        return false;
    }
    bool ok = apk_write_key_pair(key_path, cert_path, &key_file, &cert_file, msg, msg_size);
    memset(key_file.data, 0, key_file.length);
    buf_free(&key_file);
    buf_free(&cert_file);
    return ok;
}

bool apk_load_signing_key(const char* key_path, const char* cert_path, RsaKey* key, ByteBuf* cert, char* msg,
                          size_t msg_size) {
    memset(key, 0, sizeof *key);
    ByteBuf key_file{};
    if (!apk_read_file(key_path, &key_file)) {
        snprintf(msg, msg_size, "cannot read key '%s'", key_path);
        return false;
    }
    bool modulus_too_long = false;
    bool parsed = parse_private_key(&key_file, key, &modulus_too_long);
    memset(key_file.data, 0, key_file.length);
    buf_free(&key_file);
    if (!parsed && modulus_too_long) {
        memset(key, 0, sizeof *key);
        snprintf(msg, msg_size, "the key in '%s' is too long (RSA %d bits at most)", key_path, KEY_MODULUS_MAX_BITS);
        return false;
    }
    if (!parsed) {
        memset(key, 0, sizeof *key);
        snprintf(msg, msg_size, "'%s' is not an unencrypted RSA key in DER form (PKCS#8 or PKCS#1)", key_path);
        return false;
    }
    if (bn_bits(&key->n) <= 1016) {
        memset(key, 0, sizeof *key);
        snprintf(msg, msg_size, "the key in '%s' is too short (RSA 1024 bits at least)", key_path);
        return false;
    }
    if (bn_bits(&key->n) > KEY_MODULUS_MAX_BITS) {
        memset(key, 0, sizeof *key);
        snprintf(msg, msg_size, "the key in '%s' is too long (RSA %d bits at most)", key_path, KEY_MODULUS_MAX_BITS);
        return false;
    }
    // The signer's products (r * qInv, h * q) must fit a BigNum: p, q and qInv
    // of a usual key are about half the modulus. Keys whose primes differ
    // much in length are valid RSA, but not taken.
    int half = key->n.count / 2 + 1;
    if (key->p.count > half || key->q.count > half) {
        memset(key, 0, sizeof *key);
        snprintf(msg, msg_size,
                 "the key in '%s' has primes of unequal length -- not supported: each prime must be about half as "
                 "long as the modulus",
                 key_path);
        return false;
    }
    if (key->qInv.count > half) {
        memset(key, 0, sizeof *key);
        snprintf(msg, msg_size, "the key in '%s' is not a usable RSA key (its qInv is longer than its prime p)",
                 key_path);
        return false;
    }
    key->modulus_bytes = bn_bytes(&key->n);
    if (!apk_read_file(cert_path, cert)) {
        memset(key, 0, sizeof *key);
        snprintf(msg, msg_size, "cannot read certificate '%s'", cert_path);
        return false;
    }
    BigNum n, e;
    if (!certificate_public_key(cert, &n, &e) || bn_cmp(&n, &key->n) != 0 || bn_cmp(&e, &key->e) != 0) {
        memset(key, 0, sizeof *key);
        buf_free(cert);
        snprintf(msg, msg_size, "certificate '%s' is not for key '%s' (or is not X.509 DER)", cert_path, key_path);
        return false;
    }
    return true;
}
