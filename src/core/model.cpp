/*
 * Gives the entities' code its common reads of row values and a few text, hash, token and paging
 * helpers. member answers null instead of failing, and the text functions build on one another:
 * text_of differs from value_text only in giving "" for null. Nothing here keeps state that
 * changes between calls.
 */
#include "core/model.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unicode/unistr.h>

#include <limits>
#include <stdexcept>

#include "util/json_values.h"
#include "util/time.h"
#include "util/uuid.h"

namespace quorvel::core {

Value iso_time(const Value& stored) {
    if (!stored.is_string()) return nullptr;
    return util::iso_from_db(stored.get<std::string>());
}

Value json_or(const Value& stored, const Value& empty) {
    return stored.is_null() ? empty : stored;
}

const Value& member(const Value& row, const char* name) {
    // Static, so that the reference returned for a missing member stays valid. Otherwise the
    // reference points into the row, which must outlive it.
    static const Value null_value;
    if (!row.is_object()) return null_value;
    auto it = row.find(name);
    return it == row.end() ? null_value : *it;
}

bool is_empty_value(const Value& v) {
    return util::is_empty_value(v);
}

std::string value_text(const Value& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_null()) return "None";
    // Invalid UTF-8 is replaced; the default handler would throw.
    return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string text_of(const Value& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return value_text(v);
}

std::string id_text(const Value& v) {
    if (!v.is_string()) return {};
    // A text that is no UUID comes back unchanged, so such ids still compare by their exact text.
    auto c = util::canonical_uuid(v.get<std::string>());
    return c ? *c : v.get<std::string>();
}

std::string string_or_empty(const Value& v) {
    return util::string_or_empty(v);
}

std::string string_or(const Value& v, const std::string& fallback) {
    return v.is_string() ? v.get<std::string>() : fallback;
}

std::string lower(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(out);
    return out;
}

std::string sha256_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 digest failed");
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // The high four bits come first: byte 0x2f gives "2", then "f".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

std::string url_safe_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("secure random source failed");
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    // Ten rounds turn 30 bytes into 40 characters, each three bytes being split into four groups
    // of six bits.
    for (; i + 3 <= sizeof bytes; i += 3) {
        unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // 32 = 30 + 2: the last two bytes give three characters.
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    // Two bytes are 16 bits and three characters carry 18, so the last two bits are zero.
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    return out;
}

std::string escape_like_pattern(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // The backslash must be escaped too, or one in the text would act on the character after
        // it. "5%" becomes "5\%".
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

long long page_offset(long long page, long long per_page) {
    // Also keeps page - 1 from overflowing for the lowest page numbers. Page 3 of 20 entries gives
    // 2 * 20 = 40.
    if (page <= 1 || per_page <= 0) return 0;
    long long offset = 0;
    if (__builtin_mul_overflow(page - 1, per_page, &offset))
        return std::numeric_limits<long long>::max();
    return offset;
}

}  // namespace quorvel::core
