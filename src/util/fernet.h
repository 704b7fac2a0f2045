// Fernet tokens (version 0x80: AES-128-CBC with PKCS#7 padding, then HMAC-SHA256 over the
// version, time, IV and cipher text; URL-safe Base64 with padding), readable by any Fernet
// implementation.
//
//   std::string key = util::fernet_key_from_secret("my secret");
//   std::string token = util::fernet_encrypt(key, "p@ss");
//   util::fernet_decrypt(key, token);  // "p@ss"
#pragma once

#include <optional>
#include <string>

namespace quorvel::util {

// URL-safe Base64 (with "=" padding) of the SHA-256 digest of the secret's UTF-8 bytes.
std::string fernet_key_from_secret(const std::string& secret);
// Enciphers `plain` under a 32-byte key given as URL-safe Base64; throws on a bad key.
std::string fernet_encrypt(const std::string& key, const std::string& plain);
// The plain text of a token made under `key`, or nothing when the token is malformed, was
// made under another key or the key itself is bad. Tokens do not expire here.
std::optional<std::string> fernet_decrypt(const std::string& key, const std::string& token);

std::string base64_encode(const std::string& bytes, bool url_safe, bool padding = true);
// Accepts either alphabet with or without padding; nothing for anything else.
std::optional<std::string> base64_decode(const std::string& text);

}  // namespace quorvel::util
