/*
 * Makes random UUIDs and checks or normalises UUID text given from elsewhere. The checks differ in
 * strictness: is_hyphenated_uuid wants the one fixed layout, is_plain_uuid allows braces and
 * hyphens between groups of four, and canonical_uuid, on which is_uuid rests, drops hyphens
 * wherever they stand. Text that is already canonical takes a short path in the last two.
 */
#include "util/uuid.h"

#include <cctype>
#include <cstdint>
#include <random>

namespace quorvel::util {

std::string uuid4() {
    // Each thread seeds its own generator once, at its first call, so calls share no state and
    // need no lock.
    thread_local std::mt19937_64 rng{[] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }()};
    std::uint64_t hi = rng(), lo = rng();
    // The version is the lowest hex digit but three of `hi`, so it lands at index 14 of the text.
    // The top two bits of `lo` make the digit at index 19 one of 8, 9, a or b.
    hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
    lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // variant 1
    static const char hex[] = "0123456789abcdef";
    std::string out(36, '-');
    int pos = 0;
    auto put = [&](std::uint64_t v, int nibbles) {
        for (int i = nibbles - 1; i >= 0; --i) {
            // The string starts as all dashes, so stepping over these positions leaves the dash in
            // place.
            if (pos == 8 || pos == 13 || pos == 18 || pos == 23) ++pos;
            out[pos++] = hex[(v >> (i * 4)) & 0xF];
        }
    };
    put(hi, 16);
    put(lo, 16);
    return out;
}

namespace {
// Already in the canonical form: 36 characters, lower-case hex digits and dashes at 8-13-18-23.
bool is_canonical(const std::string& t) {
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = t[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}
}  // namespace

std::optional<std::string> canonical_uuid(const std::string& text) {
    if (is_canonical(text)) return text;
    std::string s = text;
    auto lower_prefix = [&](const char* p) {
        std::size_t n = std::char_traits<char>::length(p);
        if (s.size() < n) return false;
        for (std::size_t i = 0; i < n; ++i)
            if (std::tolower(static_cast<unsigned char>(s[i])) != p[i]) return false;
        return true;
    };
    // Removed before the braces are looked at, so a braced UUID after the prefix is accepted too.
    if (lower_prefix("urn:uuid:")) s = s.substr(9);
    if (!s.empty() && s.front() == '{') {
        // A lone "{" fails here, so the substr below has at least two characters to drop.
        if (s.back() != '}') return std::nullopt;
        s = s.substr(1, s.size() - 2);
    }
    std::string hexd;
    for (char c : s) {
        if (c == '-') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        hexd += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Hyphens were not counted, so only the number of hex digits decides.
    if (hexd.size() != 32) return std::nullopt;
    return hexd.substr(0, 8) + "-" + hexd.substr(8, 4) + "-" + hexd.substr(12, 4) + "-" + hexd.substr(16, 4) + "-" +
           hexd.substr(20);
}

bool is_hyphenated_uuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

bool is_plain_uuid(const std::string& text) {
    std::size_t i = 0, n = text.size();
    const bool braced = n > 0 && text[0] == '{';
    if (braced) {
        if (text[n - 1] != '}') return false;
        i = 1;
        // From here n is the index of the closing brace, so the loop and the last test see only
        // what is inside.
        --n;
    }
    int digits = 0;
    for (; i < n; ++i) {
        const char c = text[i];
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            // A hyphen is taken only after 4, 8 and so on up to 28 digits, and not twice in a row.
            // The digits == 0 test comes before text[i - 1], so that index is never below zero.
            ++digits;
        } else if (c != '-' || digits == 0 || digits % 4 != 0 || digits == 32 || text[i - 1] == '-') {
            return false;
        }
    }
    // The count is tested first, so an empty text does not reach text[n - 1].
    return digits == 32 && text[n - 1] != '-';
}

bool is_uuid(const std::string& text) { return is_canonical(text) || canonical_uuid(text).has_value(); }

}  // namespace quorvel::util
