/*
 * Makes and opens Fernet tokens, and holds the base64 and key helpers they need. A key decodes to
 * 32 bytes, split into a signing half and an enciphering half. Encrypting enciphers the text, puts
 * version, time and IV in front, appends an HMAC over all of that and encodes the whole.
 * Decrypting goes the other way and checks the HMAC before it deciphers anything. A bad key makes
 * fernet_encrypt throw, while fernet_decrypt returns nothing for a bad key or token.
 */
#include "util/fernet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace quorvel::util {

namespace {

constexpr unsigned char kVersion = 0x80;
constexpr std::size_t kHeader = 1 + 8 + 16;  // version, time, IV
constexpr std::size_t kMac = 32;

// Lets unique_ptr free the context on each early return of aes_cbc.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::string hmac_sha256(const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len))
        throw std::runtime_error("HMAC failed");
    return std::string(reinterpret_cast<char*>(out), len);
}

// The AES-128-CBC pass over `input`; nothing when it fails (a bad padding on deciphering).
std::optional<std::string> aes_cbc(bool encrypt, const std::string& key, const std::string& iv,
                                   const std::string& input) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, v, encrypt ? 1 : 0) != 1)
        return std::nullopt;
    // Padding adds 1 to 16 bytes when enciphering, so 16 bytes of input become 32; the extra block
    // of room covers that.
    std::string out(input.size() + 16, '\0');
    int n = 0, tail = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(input.data()),
                         static_cast<int>(input.size())) != 1)
        return std::nullopt;
    // The final call writes the last block behind the n bytes already there, and on deciphering it
    // is where bad padding shows up.
    if (EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1) return std::nullopt;
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

// The signing and enciphering halves of a key, or nothing for a key that is not 32 bytes.
std::optional<std::pair<std::string, std::string>> split_key(const std::string& key) {
    auto raw = base64_decode(key);
    if (!raw || raw->size() != 32) return std::nullopt;
    return std::make_pair(raw->substr(0, 16), raw->substr(16));
}

}  // namespace

std::string base64_encode(const std::string& bytes, bool url_safe, bool padding) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes: 32 bytes need 44 + 1.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    if (url_safe)
        for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    if (!padding)
        while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

std::optional<std::string> base64_decode(const std::string& text) {
    std::string t;
    t.reserve(text.size() + 3);
    for (char c : text) {
        // Both alphabets are accepted, even mixed, by mapping the url-safe characters to the
        // standard ones.
        if (c == '-') c = '+';
        if (c == '_') c = '/';
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
        if (!ok) return std::nullopt;
        t.push_back(c);
    }
    std::size_t pad = 0;
    while (!t.empty() && t.back() == '=') {
        t.pop_back();
        ++pad;
    }
    // A remainder of one character holds just 6 bits, too few for a byte. An "=" still found after
    // the trailing ones were removed stands inside the text.
    if (pad > 2 || t.find('=') != std::string::npos || t.size() % 4 == 1) return std::nullopt;
    const std::size_t missing = (4 - t.size() % 4) % 4;
    // Padding may be left out entirely, but when present it must be exact.
    if (pad != 0 && pad != missing) return std::nullopt;
    t.append(missing, '=');
    std::string out(t.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(t.data()),
                            static_cast<int>(t.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes. For a key of 43 characters, one "=" is added,
    // 33 bytes come back and one is cut off, leaving 32.
    out.resize(static_cast<std::size_t>(n) - missing);
    return out;
}

// A SHA-256 digest has exactly the 32 bytes split_key asks for, so a secret of whatever length
// gives a usable key, and the same secret gives the same key.
std::string fernet_key_from_secret(const std::string& secret) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(secret.data(), secret.size(), digest, &len, EVP_sha256(), nullptr))
        throw std::runtime_error("SHA-256 failed");
    return base64_encode(std::string(reinterpret_cast<char*>(digest), len), true);
}

std::string fernet_encrypt(const std::string& key, const std::string& plain) {
    auto halves = split_key(key);
    if (!halves)
        throw std::invalid_argument("Fernet key must be 32 url-safe base64-encoded bytes.");
    // A fresh random IV for each token, so equal texts give different tokens.
    std::string iv(16, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), 16) != 1)
        throw std::runtime_error("no random bytes");
    auto cipher = aes_cbc(true, halves->second, iv, plain);
    if (!cipher) throw std::runtime_error("AES failed");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::string body(1, static_cast<char>(kVersion));
    // The time goes in as eight bytes, highest first: 258 would end in 01 02.
    for (int shift = 56; shift >= 0; shift -= 8)
        body.push_back(static_cast<char>((static_cast<unsigned long long>(now) >> shift) & 0xFF));
    body += iv;
    body += *cipher;
    // The HMAC is computed before it is appended, so it covers version, time, IV and ciphertext
    // but not itself.
    body += hmac_sha256(halves->first, body);
    return base64_encode(body, true);
}

std::optional<std::string> fernet_decrypt(const std::string& key, const std::string& token) {
    auto halves = split_key(key);
    if (!halves) return std::nullopt;
    auto raw = base64_decode(token);
    // The shortest token has 25 bytes of header, one cipher block and 32 of HMAC, 73 in all; this
    // check also keeps the sizes below from wrapping under zero.
    if (!raw || raw->size() < kHeader + 16 + kMac ||
        static_cast<unsigned char>((*raw)[0]) != kVersion)
        return std::nullopt;
    if ((raw->size() - kHeader - kMac) % 16 != 0) return std::nullopt;
    const std::string signed_part = raw->substr(0, raw->size() - kMac);
    const std::string mac = hmac_sha256(halves->first, signed_part);
    // Compared in constant time, so the duration does not tell how many leading bytes matched.
    if (CRYPTO_memcmp(mac.data(), raw->data() + signed_part.size(), kMac) != 0) return std::nullopt;
    // The IV starts at 9, after the version byte and the eight time bytes; the time itself is not
    // compared with the clock here.
    return aes_cbc(false, halves->second, raw->substr(9, 16),
                   raw->substr(kHeader, signed_part.size() - kHeader));
}

}  // namespace quorvel::util
