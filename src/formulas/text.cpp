/*
 * Gives the formula language its UTF-8 text operations and its conversions between text and
 * numbers. decode() reads one character at a byte offset, and the loops that look at whole
 * characters are built on it. length(), offset_of() and index_of() count lead bytes instead, so
 * they need valid UTF-8, which sanitize_utf8() supplies. Number reading maps the text to ASCII,
 * checks its form and then converts; number writing rebuilds the text from scientific digits. Case
 * mapping and character classes outside ASCII come from ICU.
 */
#include "formulas/text.h"

#include <locale.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace quorvel::formulas::text {

// Reads the character at byte i, which must be below s.size(), and moves i past it. A malformed
// sequence gives U+FFFD and moves i by one byte only, so loops always advance and a valid
// character after a broken lead byte is still read. For E4 B8 AD the value grows from 4 over 0x138
// to 0x4E2D.
char32_t decode(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t c = 0;
    char32_t min = 0;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII, and lead bytes
    // from F5 up would exceed U+10FFFF. min is the smallest value that needs the given length.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        c = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        c = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        c = b0 & 0x07;
        min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    if (i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3F);
    }
    // Refuses what the lead byte does not rule out: E0 80 80 decodes to 0, below min, and ED A0 80
    // to the surrogate 0xD800.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return c;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        const char32_t c = decode(s, i);
        // A real U+FFFD takes three bytes, so a step of one byte marks a malformed one.
        if (c == 0xFFFD && i == start + 1) return false;
    }
    return true;
}

// Each malformed byte becomes the three bytes of U+FFFD, so the result can outgrow the input: the
// bytes 61 FF 62 turn from three into five.
std::string sanitize_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) append_utf8(out, decode(s, i));
    return out;
}

bool is_ascii(std::string_view s) {
    for (char ch : s)
        if (static_cast<unsigned char>(ch) >= 0x80) return false;
    return true;
}

// Counts the bytes that are not continuation bytes, which equals the number of characters only in
// valid UTF-8.
std::size_t length(std::string_view s) {
    std::size_t n = 0;
    for (char ch : s)
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
    return n;
}

// Maps a character index to its byte offset by a scan from the start: in aéb index 2 gives offset
// 3, and index_of() maps 3 back to 2. An index at or past the end gives s.size().
std::size_t offset_of(std::string_view s, std::size_t idx) {
    std::size_t off = 0;
    std::size_t seen = 0;
    while (off < s.size()) {
        if ((static_cast<unsigned char>(s[off]) & 0xC0) != 0x80) {
            if (seen == idx) return off;
            ++seen;
        }
        ++off;
    }
    return s.size();
}

std::size_t index_of(std::string_view s, std::size_t off) {
    return length(s.substr(0, off));
}

// Takes in the separators 0x1C to 0x1F, but not the zero-width U+200B. is_ascii_space() repeats
// the ASCII part and has to stay in step.
bool is_space(char32_t c) {
    if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    if (c < 0x85) return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view strip(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        if (!is_space(decode(s, next))) break;
        begin = next;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Steps back to the lead byte of the last character. The test next != end stops at
        // malformed bytes: in the bytes 78 20 80 the step lands on the blank, which ends before
        // end, so nothing is cut off.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t next = start;
        if (!is_space(decode(s, next)) || next != end) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

int digit_value(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c < 0x80) return -1;
    // Only the decimal digit category counts, so a superscript two is no digit, while the
    // Arabic-Indic three gives 3.
    if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return -1;
    return u_charDigitValue(static_cast<UChar32>(c));
}

namespace {

std::string map_case(std::string_view s, bool upper) {
    if (is_ascii(s)) {
        std::string out(s);
        for (char& ch : out) {
            if (upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
            if (!upper && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
        }
        return out;
    }
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale keeps the result independent of the server's language settings. Outside
    // ASCII the length may change: ß in upper case becomes SS.
    const icu::Locale& root = icu::Locale::getRoot();
    if (upper)
        u.toUpper(root);
    else
        u.toLower(root);
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Text in which every white space character became a blank and every decimal
// digit its ASCII digit, as the number readings expect; empty when a character
// outside ASCII is neither.
std::optional<std::string> to_ascii_number_text(std::string_view s) {
    if (is_ascii(s)) return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const char32_t c = decode(s, i);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (is_space(c)) {
            out.push_back(' ');
        } else if (int d = digit_value(c); d >= 0) {
            out.push_back(static_cast<char>('0' + d));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
           (c >= 0x1C && c <= 0x1F);
}

std::string_view strip_ascii(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

locale_t c_locale() {
    // Created once on first use and then kept. strtod_c() needs it so that the decimal point is a
    // dot whatever locale the process has set.
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// Knuth-Morris-Pratt search, linear in both sizes.
std::size_t kmp_find(std::string_view hay, std::string_view needle, std::size_t from) {
    const std::size_t m = needle.size();
    // fail[i] is the length of the longest proper prefix of the needle that also ends at i: 0, 0,
    // 1, 2 for abab. On a mismatch the search falls back to it and never moves back in hay. The
    // needle must not be empty, as needle[0] is read; find() returns earlier in that case.
    std::vector<std::size_t> fail(m, 0);
    for (std::size_t i = 1, k = 0; i < m; ++i) {
        while (k > 0 && needle[i] != needle[k]) k = fail[k - 1];
        if (needle[i] == needle[k]) ++k;
        fail[i] = k;
    }
    for (std::size_t i = from, k = 0; i < hay.size(); ++i) {
        while (k > 0 && hay[i] != needle[k]) k = fail[k - 1];
        if (hay[i] == needle[k]) ++k;
        if (k == m) return i + 1 - m;
    }
    return std::string_view::npos;
}

}  // namespace

std::string to_upper(std::string_view s) {
    return map_case(s, true);
}
std::string to_lower(std::string_view s) {
    return map_case(s, false);
}

std::size_t find(std::string_view hay, std::string_view needle, std::size_t from) {
    if (from > hay.size()) return std::string_view::npos;
    if (needle.empty()) return from;
    // The library search is fast but quadratic at worst: keep it for short
    // needles and small products, where its worst case stays small.
    if (needle.size() <= 32 || (hay.size() - from) * needle.size() <= (std::size_t{1} << 22))
        return hay.find(needle, from);
    return kmp_find(hay, needle, from);
}

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    if (n == 0 || s.empty()) return out;
    // The product is not checked for overflow, so the caller has to bound n. The loop then doubles
    // the text by copying it onto its own end: ab five times grows over 2, 4 and 8 bytes, and the
    // last 2 come from the front.
    const std::size_t total = s.size() * n;
    out.reserve(total);
    out.append(s);
    while (out.size() * 2 <= total) out.append(out.data(), out.size());
    out.append(out.data(), total - out.size());
    return out;
}

// Finds the n-th match, counted from 1, in one pass; n = 0, an empty needle or too few matches
// give npos. Matches may overlap: in aaa the second aa is at 1.
std::size_t find_nth(std::string_view hay, std::string_view needle, std::uint64_t n) {
    const std::size_t m = needle.size();
    if (m == 0 || n == 0) return std::string_view::npos;
    std::vector<std::size_t> fail(m, 0);
    for (std::size_t i = 1, k = 0; i < m; ++i) {
        while (k > 0 && needle[i] != needle[k]) k = fail[k - 1];
        if (needle[i] == needle[k]) ++k;
        fail[i] = k;
    }
    std::uint64_t seen = 0;
    for (std::size_t i = 0, k = 0; i < hay.size(); ++i) {
        while (k > 0 && hay[i] != needle[k]) k = fail[k - 1];
        if (hay[i] == needle[k]) ++k;
        if (k == m) {
            if (++seen == n) return i + 1 - m;
            // Keeps the longest part of this match that can start the next one, and brings k below
            // m before needle[k] is read again.
            k = fail[k - 1];
        }
    }
    return std::string_view::npos;
}

// Reads a signed 64-bit integer with optional outer white space, a sign and single underscores
// between digits: +1_000 gives 1000. A wrong form and a value out of range both give no value.
std::optional<std::int64_t> parse_whole(std::string_view s) {
    auto ascii = to_ascii_number_text(s);
    if (!ascii) return std::nullopt;
    std::string_view t = strip_ascii(*ascii);
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    // A digit at both ends keeps t[i - 1] and t[i + 1] in range when the loop meets an underscore.
    if (t.empty() || !is_digit(t.front()) || !is_digit(t.back())) return std::nullopt;
    unsigned __int128 magnitude = 0;
    // The negative side reaches one further, to 2^63. Testing after each digit keeps magnitude at
    // or below the limit, so the next step fits in 128 bits however long the text is.
    const unsigned __int128 limit =
        negative ? static_cast<unsigned __int128>(INT64_MAX) + 1 : INT64_MAX;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '_') {
            if (!is_digit(t[i - 1]) || !is_digit(t[i + 1])) return std::nullopt;
            continue;
        }
        if (!is_digit(c)) return std::nullopt;
        magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
        if (magnitude > limit) return std::nullopt;
    }
    if (negative) return static_cast<std::int64_t>(-static_cast<__int128>(magnitude));
    return static_cast<std::int64_t>(magnitude);
}

// Reports neither unread characters nor a range error: the caller has to check the form
// beforehand, and a value too large comes back as infinity.
double strtod_c(const std::string& ascii) {
    return strtod_l(ascii.c_str(), nullptr, c_locale());
}

std::optional<double> parse_decimal(std::string_view s) {
    auto ascii = to_ascii_number_text(s);
    if (!ascii) return std::nullopt;
    std::string_view t = strip_ascii(*ascii);
    std::string clean;
    clean.reserve(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '_') {
            // Underscores are checked before they are dropped, while their neighbours can still be
            // seen: 1_000.5 passes, 1__0 does not.
            if (i == 0 || i + 1 >= t.size() || !is_digit(t[i - 1]) || !is_digit(t[i + 1]))
                return std::nullopt;
            continue;
        }
        clean.push_back(t[i]);
    }
    std::string_view body = clean;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (iequals(body, "inf") || iequals(body, "infinity")) return negative ? -HUGE_VAL : HUGE_VAL;
    if (iequals(body, "nan"))
        return negative ? -std::numeric_limits<double>::quiet_NaN()
                        : std::numeric_limits<double>::quiet_NaN();
    // Checks the whole form before strtod sees it, since strtod would also take hexadecimal and
    // ignore trailing text. digits counts both sides of the point, so .5 and 5. pass and a lone
    // point does not.
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    const double v = strtod_c(std::string(body));
    return negative ? -v : v;
}

// Writes the fewest digits that read back as the same double. A finite value always gets a point
// or an exponent, so it never looks like an integer.
void append_float(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "nan";
        return;
    }
    if (std::isinf(d)) {
        out += d > 0 ? "inf" : "-inf";
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    if (!sci.empty() && sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const std::size_t epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits.push_back(c);
    int exp = 0;
    // from_chars refuses a plus sign, so it is skipped; a minus is kept.
    std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                    exp);
    const int n = static_cast<int>(digits.size());
    // exp is the power of ten of the first digit. 1500 has the digits 15 and exp 3, so two zeros
    // and .0 follow; 3.25 is split after its first digit; 0.00012 has exp -4 and gets three zeros
    // after the point; 1e16 is out of range and becomes 1e+16.
    if (exp >= -4 && exp < 16) {
        if (exp >= 0) {
            if (n <= exp + 1) {
                out += digits;
                out.append(static_cast<std::size_t>(exp + 1 - n), '0');
                out += ".0";
            } else {
                out.append(digits, 0, static_cast<std::size_t>(exp + 1));
                out.push_back('.');
                out.append(digits, static_cast<std::size_t>(exp + 1));
            }
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        }
    } else {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        char ebuf[16];
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        out += ebuf;
    }
}

std::string format_float(double d) {
    std::string out;
    append_float(out, d);
    return out;
}

namespace {

// Separators count as not printing and so appear as escapes. The ASCII blank never gets here,
// since append_literal() handles it first.
bool prints(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

}  // namespace

void append_literal(std::string& out, std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    // Double quotes are used only when the text holds a single quote and no double one; with both
    // kinds the single quotes are escaped.
    const char quote = (has_single && !has_double) ? '"' : '\'';
    out.push_back(quote);
    std::size_t i = 0;
    char buf[16];
    while (i < s.size()) {
        const char32_t c = decode(s, i);
        if (c == static_cast<char32_t>(quote) || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            out += buf;
        } else if (c < 0x7F || prints(c)) {
            append_utf8(out, c);
        } else if (c <= 0xFF) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            out += buf;
        } else if (c <= 0xFFFF) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            out += buf;
        } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
            out += buf;
        }
    }
    out.push_back(quote);
}

// Escapes everything outside printable ASCII, so the output holds only ASCII bytes. In the switch,
// continue goes on to the next character and break leads to the general case after it.
void append_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    char buf[16];
    while (i < s.size()) {
        const char32_t c = decode(s, i);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            default:
                break;
        }
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            out += buf;
        } else {
            // A JSON escape holds 16 bits, so larger characters become a surrogate pair: U+1F600
            // gives v = 0xF600 and the halves d83d and de00.
            const char32_t v = c - 0x10000;
            std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x",
                          static_cast<unsigned>(0xD800 + (v >> 10)),
                          static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
            out += buf;
        }
    }
    out.push_back('"');
}

}  // namespace quorvel::formulas::text
