// Drives the pieces of the Android package writer for tests/android/check_apk.py,
// which checks what they write with Python's zipfile, unzip, openssl and
// Python integers. One command per run:
//   sha256 FILE            the digest of every prefix of up to 200 bytes, then of
//                          the whole file fed in pieces of changing sizes
//   bn FILE                one result per line "op a b [m]" (hex): add sub mul mod mont exp
//   prime SEED [START]     a prime from the random stream of SEED, whose first
//                          128 bytes are START (hex) when given
//   keygen SEED NOW KEY CERT   a signing key and certificate made at time NOW
//   load KEY CERT          "ok" and the signature length, or the message
//   sign KEY CERT DATA SIG the signature of DATA's bytes
//   der                    fixed DER cases, one "name hex" a line
//   writepair K C KEY CERT the bytes of files K and C written as a key pair
//   keypaths HOME          the default key and certificate paths, or the message
//   icon OUT               the built-in icon
//   apk OUT KEY CERT [--assets FOLDER]... [NAME ALIGN FILE]...
//                          a zip of the files and asset folders; signed with a
//                          v2 block unless KEY is "-"
// The random stream of SEED is SHA-256(SEED, counter) so that every host makes
// the same primes and keys. A failure prints its message and exits with 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "android/apk_buf.h"
#include "android/assets.h"
#include "android/bignum.h"
#include "android/der.h"
#include "android/icon.h"
#include "android/rsa.h"
#include "android/sha256.h"
#include "android/signature_block.h"
#include "android/signing_key.h"
#include "android/zip.h"

namespace {

struct SeededStream {
    std::string seed;
    std::vector<uint8_t> first;   // given out before the stream
    uint64_t counter = 0;
    uint8_t block[32];
    int used = 32;
};

bool seeded_random(void* context, uint8_t* buffer, size_t n) {
    SeededStream* s = (SeededStream*)context;
    size_t i = 0;
    for (; i < n && !s->first.empty(); i++) {
        buffer[i] = s->first.front();
        s->first.erase(s->first.begin());
    }
    for (; i < n; i++) {
        if (s->used == 32) {
            std::string input = s->seed + ":" + std::to_string(s->counter++);
            sha256((const uint8_t*)input.data(), input.size(), s->block);
            s->used = 0;
        }
        buffer[i] = s->block[s->used++];
    }
    return true;
}

std::string hex(const uint8_t* bytes, size_t n) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

std::string bn_hex(const BigNum* x) {
    std::vector<uint8_t> bytes((size_t)x->count * 4 + 1);
    bn_to_bytes(x, bytes.data(), bytes.size());
    std::string h = hex(bytes.data(), bytes.size());
    size_t nz = h.find_first_not_of('0');
    return nz == std::string::npos ? "0" : h.substr(nz);
}

bool bn_parse(BigNum* x, const char* text) {
    std::string h = text;
    if (h.size() % 2) h = "0" + h;
    std::vector<uint8_t> bytes(h.size() / 2);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (uint8_t)strtoul(h.substr(2 * i, 2).c_str(), nullptr, 16);
    return bn_from_bytes(x, bytes.data(), bytes.size());
}

int fail(const char* msg) {
    printf("%s\n", msg);
    return 1;
}

bool write_buf(const char* path, const ByteBuf* buf) {
    FILE* f = fopen(path, "wb");
    if (!f) return false;
    bool ok = fwrite(buf->data, 1, buf->length, f) == buf->length;
    return fclose(f) == 0 && ok;
}

int cmd_sha256(const char* path) {
    ByteBuf data{};
    if (!apk_read_file(path, &data)) return fail("cannot read");
    uint8_t d[32];
    for (uint64_t n = 0; n <= data.length && n <= 200; n++) {
        sha256(data.data, n, d);
        printf("%s\n", hex(d, 32).c_str());
    }
    Sha256Ctx ctx;
    sha256_init(&ctx);
    uint64_t pos = 0;
    for (uint64_t step = 1; pos < data.length; step = step * 7 % 1000 + 1) {
        uint64_t len = data.length - pos < step ? data.length - pos : step;
        sha256_update(&ctx, data.data + pos, len);
        pos += len;
    }
    sha256_final(&ctx, d);
    printf("whole %s\n", hex(d, 32).c_str());
    buf_free(&data);
    return 0;
}

int cmd_bn(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) return fail("cannot read");
    static char line[8192];
    while (fgets(line, sizeof line, f)) {
        char op[16];
        static char a_text[2048], b_text[2048], m_text[2048];
        m_text[0] = 0;
        if (sscanf(line, "%15s %2047s %2047s %2047s", op, a_text, b_text, m_text) < 3) continue;
        BigNum a, b, m, r;
        bn_parse(&a, a_text);
        bn_parse(&b, b_text);
        bn_parse(&m, m_text[0] ? m_text : "0");
        if (!strcmp(op, "add")) {
            bn_add(&r, &a, &b);
        } else if (!strcmp(op, "sub")) {
            r = a;
            bn_sub(&r, &b);
        } else if (!strcmp(op, "mul")) {
            bn_mul(&r, &a, &b);
        } else if (!strcmp(op, "mod")) {
            bn_mod(&r, &a, &b);
        } else if (!strcmp(op, "mont")) {
            MontContext ctx;
            bn_mont_init(&ctx, &m);
            bn_mont_mul(&ctx, &r, &a, &b);
        } else if (!strcmp(op, "exp")) {
            bn_mod_exp(&r, &a, &b, &m);
        } else {
            return fail("unknown op");
        }
        printf("%s\n", bn_hex(&r).c_str());
    }
    fclose(f);
    return 0;
}

int cmd_load(const char* key_path, const char* cert_path, RsaKey* key, ByteBuf* cert) {
    char msg[600];
    if (!apk_load_signing_key(key_path, cert_path, key, cert, msg, sizeof msg)) return fail(msg);
    return 0;
}

bool add_file(ZipWriter* zip, const char* name, const char* align, const char* path, char* msg, size_t size) {
    ByteBuf data{};
    if (!apk_read_file(path, &data)) {
        snprintf(msg, size, "cannot read '%s'", path);
        return false;
    }
    bool ok = zip_add_stored(zip, name, data.data, data.length, (uint32_t)atoi(align), msg, size);
    buf_free(&data);
    return ok;
}

int cmd_apk(int argc, char** argv) {
    const char* out = argv[0];
    const char* key_path = argv[1];
    const char* cert_path = argv[2];
    char msg[600];
    ZipWriter zip;
    zip_init(&zip, 0x6000, 0x5a21);
    AssetList assets{};
    bool ok = true;
    int i = 3;
    for (; ok && i + 1 < argc && !strcmp(argv[i], "--assets"); i += 2)
        ok = apk_add_asset_folder(&assets, argv[i + 1], msg, sizeof msg);
    for (; ok && i + 2 < argc; i += 3) ok = add_file(&zip, argv[i], argv[i + 1], argv[i + 2], msg, sizeof msg);
    if (ok) ok = apk_pack_assets(&zip, &assets, msg, sizeof msg);
    apk_assets_free(&assets);
    if (!ok) {
        zip_free(&zip);
        return fail(msg);
    }
    ByteBuf directory{}, end{}, block{};
    zip_put_directory(&zip, &directory);
    zip_put_eocd(&end, (uint32_t)zip.count, (uint32_t)directory.length, (uint32_t)zip.data.length);
    if (strcmp(key_path, "-") != 0) {
        RsaKey key;
        ByteBuf cert{};
        if (cmd_load(key_path, cert_path, &key, &cert)) return 1;
        ok = apk_signing_block(&zip.data, &directory, &end, &key, cert.data, cert.length, &block);
        buf_free(&cert);
        if (!ok) return fail("signing failed (a bad key?)");
        end.length = 0;
        zip_put_eocd(&end, (uint32_t)zip.count, (uint32_t)directory.length,
                     (uint32_t)(zip.data.length + block.length));
    }
    ByteBuf file{};
    apk_buf_append(&file, zip.data.data, zip.data.length);
    apk_buf_append(&file, block.data, block.length);
    apk_buf_append(&file, directory.data, directory.length);
    apk_buf_append(&file, end.data, end.length);
    if (!write_buf(out, &file)) return fail("cannot write");
    buf_free(&file);
    buf_free(&directory);
    buf_free(&end);
    buf_free(&block);
    zip_free(&zip);
    return 0;
}

int cmd_der() {
    struct {
        const char* name;
        uint64_t value;
    } integers[] = {{"int_0", 0}, {"int_7f", 0x7f}, {"int_80", 0x80}, {"int_ff00", 0xff00}, {"int_big", 0x8000000000000001ull}};
    for (const auto& c : integers) {
        ByteBuf b{};
        BigNum x;
        bn_set_u64(&x, c.value);
        der_put_integer(&b, &x);
        printf("%s %s\n", c.name, hex(b.data, b.length).c_str());
        buf_free(&b);
    }
    for (uint64_t n : {0ull, 127ull, 128ull, 200ull, 255ull, 256ull, 300ull, 65536ull}) {
        ByteBuf b{};
        std::vector<uint8_t> bytes(n, 0x41);
        der_put(&b, 0x04, bytes.data(), n);
        printf("len_%llu %s\n", (unsigned long long)n, hex(b.data, b.length > 8 ? 8 : b.length).c_str());
        // read back
        DerReader r{b.data, b.length}, content;
        uint8_t tag;
        bool ok = der_read(&r, &tag, &content) && tag == 0x04 && content.remaining == n && r.remaining == 0;
        printf("read_%llu %s\n", (unsigned long long)n, ok ? "ok" : "bad");
        buf_free(&b);
    }
    // lengths der_read must refuse: the indefinite form, five length bytes,
    // content past the end
    const char* refused[] = {"0480", "048500000000010041", "0403aabb", "04", "04820100"};
    for (const char* h : refused) {
        std::vector<uint8_t> bytes(strlen(h) / 2);
        for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (uint8_t)strtoul(std::string(h + 2 * i, 2).c_str(), nullptr, 16);
        DerReader r{bytes.data(), bytes.size()}, content;
        uint8_t tag;
        printf("refuse_%s %s\n", h, der_read(&r, &tag, &content) ? "read" : "refused");
    }
    for (int64_t t : {int64_t(0), int64_t(951782400), int64_t(1500000000), int64_t(2147483648), int64_t(2524607999),
                      int64_t(2524608000), int64_t(2711563199), int64_t(4102444800), int64_t(4107542400)}) {
        ByteBuf b{};
        der_put_time(&b, t);
        printf("time_%lld %s\n", (long long)t, hex(b.data, b.length).c_str());
        buf_free(&b);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return fail("usage: apk_pieces COMMAND ...");
    std::string cmd = argv[1];
    char msg[600];
    if (cmd == "sha256" && argc == 3) return cmd_sha256(argv[2]);
    if (cmd == "bn" && argc == 3) return cmd_bn(argv[2]);
    if (cmd == "der") return cmd_der();
    if (cmd == "prime" && (argc == 3 || argc == 4)) {
        SeededStream s;
        s.seed = argv[2];
        if (argc == 4) {
            BigNum start;
            bn_parse(&start, argv[3]);
            s.first.resize(128);
            bn_to_bytes(&start, s.first.data(), 128);
        }
        apk_random_use(seeded_random, &s);
        BigNum p;
        if (!rsa_gen_prime(&p)) return fail("no prime");
        printf("%s\n", bn_hex(&p).c_str());
        return 0;
    }
    if (cmd == "keygen" && argc == 6) {
        SeededStream s;
        s.seed = argv[2];
        apk_random_use(seeded_random, &s);
        if (!make_signing_key_at(argv[4], argv[5], "Corvane Debug", atoll(argv[3]), msg, sizeof msg)) return fail(msg);
        return 0;
    }
    if (cmd == "load" && argc == 4) {
        RsaKey key;
        ByteBuf cert{};
        if (cmd_load(argv[2], argv[3], &key, &cert)) return 1;
        printf("ok %d\n", key.modulus_bytes);
        buf_free(&cert);
        return 0;
    }
    if (cmd == "sign" && argc == 6) {
        RsaKey key;
        ByteBuf cert{}, data{};
        if (cmd_load(argv[2], argv[3], &key, &cert)) return 1;
        if (!apk_read_file(argv[4], &data)) return fail("cannot read data");
        ByteBuf sig{};
        std::vector<uint8_t> bytes((size_t)key.modulus_bytes);
        if (!rsa_sign_pkcs1_sha256(&key, data.data, data.length, bytes.data())) return fail("signing failed (a bad key?)");
        apk_buf_append(&sig, bytes.data(), bytes.size());
        if (!write_buf(argv[5], &sig)) return fail("cannot write");
        return 0;
    }
    if (cmd == "writepair" && argc == 6) {
        ByteBuf key_file{}, cert_file{};
        if (!apk_read_file(argv[2], &key_file) || !apk_read_file(argv[3], &cert_file)) return fail("cannot read");
        if (!apk_write_key_pair(argv[4], argv[5], &key_file, &cert_file, msg, sizeof msg)) return fail(msg);
        return 0;
    }
    if (cmd == "keypaths" && argc == 3) {
        char key_path[APK_KEY_PATH_SIZE], cert_path[APK_KEY_PATH_SIZE];
        if (!apk_default_key_paths(argv[2], key_path, cert_path, msg, sizeof msg)) return fail(msg);
        printf("%s\n%s\n", key_path, cert_path);
        return 0;
    }
    if (cmd == "icon" && argc == 3) {
        ByteBuf png{};
        apk_default_icon_png(&png);
        return write_buf(argv[2], &png) ? 0 : fail("cannot write");
    }
    if (cmd == "apk" && argc >= 5) return cmd_apk(argc - 2, argv + 2);
    return fail("usage: apk_pieces COMMAND ...");
}
