// Digests and random bytes written as lower-case hexadecimal text.
//
//   util::sha256_hex("abc");               // 64 hex digits
//   util::hmac_sha256_hex(key, message);   // the signature of message under key
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::util {

std::string hex_lower(const unsigned char* bytes, std::size_t n);
std::string sha256_hex(std::string_view bytes);
// Throws std::runtime_error when the digest cannot be made.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

}  // namespace quorvel::util
