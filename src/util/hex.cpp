/*
 * Computes SHA-256 and HMAC-SHA256 digests with OpenSSL and writes them out through one shared hex
 * routine.
 */
#include "util/hex.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace quorvel::util {

std::string hex_lower(const unsigned char* bytes, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        // High half first: byte 0xAF gives "af". The bytes are unsigned, so the shift stays within
        // 0 to 15.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    // Only the len bytes OpenSSL reported are written; the buffer is sized for the longest digest
    // it has.
    return hex_lower(digest, len);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &len))
        throw std::runtime_error("HMAC failed");
    return hex_lower(digest, len);
}

}  // namespace quorvel::util
