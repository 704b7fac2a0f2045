/*
 * Supplies the sharing code with clock readings, lenient conversions of JSON values, a row lookup
 * by id and random link tokens. The functions keep no state of their own. Unusable input to the
 * conversion or the lookup comes back as an empty or null result rather than an exception, while a
 * failing random source does throw.
 */
#include "sharing/common.h"

#include <Poco/Base64Encoder.h>
#include <openssl/rand.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "store/database.h"
#include "store/schema.h"
#include "util/uuid.h"

namespace quorvel::sharing {

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double unix_now_exact() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<std::int64_t> to_whole_number(const Value& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) {
        // Larger unsigned values would wrap to negative numbers in the signed result.
        if (v.is_number_unsigned() &&
            v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return v.get<std::int64_t>();
    }
    if (v.is_number_float()) {
        // Truncation goes toward zero, so -2.7 becomes -2. The bounds lie just inside the 64-bit
        // range, which keeps the cast defined; infinities and NaN are refused.
        const double d = std::trunc(v.get<double>());
        if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    if (!v.is_string()) return std::nullopt;
    const std::string& t = v.get_ref<const std::string&>();
    std::size_t b = 0, e = t.size();
    while (b < e && std::isspace(static_cast<unsigned char>(t[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(t[e - 1]))) --e;
    std::size_t i = b;
    if (i < e && (t[i] == '+' || t[i] == '-')) ++i;
    if (i == e) return std::nullopt;
    // "1_000" passes and becomes 1000, while "_5", "5_" and "5__0" are refused.
    for (std::size_t k = i; k < e; ++k) {
        // Underscores between digits are read as separators, as the conversion allows.
        if (t[k] == '_' && k > i && k + 1 < e && std::isdigit(static_cast<unsigned char>(t[k + 1])))
            continue;
        if (!std::isdigit(static_cast<unsigned char>(t[k]))) return std::nullopt;
    }
    std::string digits;
    for (std::size_t k = b; k < e; ++k)
        if (t[k] != '_') digits += t[k];
    // The sign is still in the text here; stoll throws when the number exceeds 64 bits, and that
    // ends as no result.
    try {
        std::size_t used = 0;
        long long n = std::stoll(digits, &used, 10);
        if (used != digits.size()) return std::nullopt;
        return n;
    } catch (...) {
        return std::nullopt;
    }
}

Value find_by_uuid(const char* table, const std::string& id) {
    // Text that is not a UUID is answered here and never reaches the query.
    if (!util::is_hyphenated_uuid(id)) return nullptr;
    return store::find_row(store::session(), table, id);
}

bool fits_integer_column(std::int64_t n) {
    return n >= std::numeric_limits<std::int32_t>::min() &&
           n <= std::numeric_limits<std::int32_t>::max();
}

bool truthy(const Value& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return true;
}

std::string random_link_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("secure random source failed");
    std::ostringstream out;
    Poco::Base64Encoder encoder(out, Poco::BASE64_URL_ENCODING | Poco::BASE64_NO_PADDING);
    // Zero turns off the encoder's line breaks, which would otherwise end up inside the token.
    encoder.rdbuf()->setLineLength(0);
    encoder.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    // Closing writes the last incomplete group: 32 bytes are ten groups of three plus two bytes,
    // giving 40 + 3 characters.
    encoder.close();
    return out.str();
}

}  // namespace quorvel::sharing
