/*
 * Appends JSON values to a string as compact ASCII text. append_json switches on the kind of value
 * and calls itself for array items and object members, while strings and keys go through
 * append_json_string. That function copies runs of plain bytes whole and passes the others to the
 * escape helpers, with decode_sequence splitting non-ASCII bytes into code points and ill-formed
 * pieces. The output is never cleared, so a caller can build a larger text around these calls.
 */
#include "util/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace quorvel::util {

namespace {

// Bytes that are copied as they are: printable ASCII other than the quote and the backslash.
constexpr std::array<bool, 256> plain_bytes() {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x7F; ++c) plain[c] = c != '"' && c != '\\';
    return plain;
}
constexpr std::array<bool, 256> kPlain = plain_bytes();

constexpr char kHex[] = "0123456789abcdef";

void append_unit(std::string& out, std::uint32_t unit) {
    const char escape[6] = {'\\',
                            'u',
                            kHex[(unit >> 12) & 0xF],
                            kHex[(unit >> 8) & 0xF],
                            kHex[(unit >> 4) & 0xF],
                            kHex[unit & 0xF]};
    out.append(escape, 6);
}

void append_ascii_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '\b':
            out.append("\\b", 2);
            return;
        case '\t':
            out.append("\\t", 2);
            return;
        case '\n':
            out.append("\\n", 2);
            return;
        case '\f':
            out.append("\\f", 2);
            return;
        case '\r':
            out.append("\\r", 2);
            return;
        case '"':
            out.append("\\\"", 2);
            return;
        case '\\':
            out.append("\\\\", 2);
            return;
        default:
            append_unit(out, c);
            return;
    }
}

// The UTF-8 sequence that starts at `p` (a byte of 0x80 or above), read as the well-formedness
// table of Unicode reads it. `used` is the number of bytes taken: the whole sequence when it is
// well formed; otherwise the bytes before the first one that cannot follow (at least the first
// byte), so that byte is read again as the start of what follows.
bool decode_sequence(const unsigned char* p, std::size_t left, std::uint32_t& code,
                     std::size_t& used) {
    const unsigned char lead = p[0];
    std::size_t length;
    // Some leads narrow it: E0 and F0 to shut out overlong forms, ED to shut out surrogates, F4 to
    // stay within U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        used = 1;
        return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (k >= left) {
            // The text ends inside the sequence: the remaining bytes all fitted, so together they
            // become one replacement.
            used = left;
            return false;
        }
        const unsigned char c = p[k];
        const bool fits = k == 1 ? c >= low && c <= high : c >= 0x80 && c <= 0xBF;
        if (!fits) {
            // At least 1, so the caller moves on. For E2 28 it is 1, and 28 is then read as "(".
            used = k;
            return false;
        }
        // Each further byte adds six bits: E5 90 8D goes 0x5, 0x150, 0x540D.
        code = (code << 6) | (c & 0x3F);
    }
    used = length;
    return true;
}

void append_float(std::string& out, double x) {
    if (!std::isfinite(x)) {
        out.append("null", 4);
        return;
    }
    std::array<char, 64> buffer;
    // nlohmann's internal routine, used so that the digits match dump; it takes finite values only
    // and returns the end without a terminator.
    char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), x);
    out.append(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
}

template <typename Number>
void append_integer(std::string& out, Number n) {
    // The longest 64-bit numbers take 20 characters, sign included, so the conversion cannot run
    // out of room.
    std::array<char, 24> buffer;
    auto r = std::to_chars(buffer.data(), buffer.data() + buffer.size(), n);
    out.append(buffer.data(), static_cast<std::size_t>(r.ptr - buffer.data()));
}

}  // namespace

// Throughout the loop, the bytes from `run` up to `i` are plain and not yet copied. They are
// flushed before each escape and once more at the end.
void append_json_string(std::string& out, std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (kPlain[c]) {
            ++i;
            continue;
        }
        out.append(text.data() + run, i - run);
        if (c < 0x80) {
            append_ascii_escape(out, c);
            ++i;
        } else {
            std::uint32_t code = 0;
            std::size_t used = 0;
            if (!decode_sequence(p + i, n - i, code, used)) {
                append_unit(out, 0xFFFD);
            } else if (code <= 0xFFFF) {
                append_unit(out, code);
            } else {
                // 0xD7C0 is 0xD800 less 0x10000 >> 10, which saves subtracting 0x10000 first.
                // U+1F600 gives 0xD7C0 + 0x7D = 0xD83D, then 0xDC00 + 0x200 = 0xDE00.
                append_unit(out, 0xD7C0 + (code >> 10));
                append_unit(out, 0xDC00 + (code & 0x3FF));
            }
            i += used;
        }
        run = i;
    }
    out.append(text.data() + run, n - run);
    out.push_back('"');
}

// Recurses once per nesting level, so the stack used grows with the depth of `value`.
void append_json(std::string& out, const nlohmann::json& value) {
    using Kind = nlohmann::json::value_t;
    switch (value.type()) {
        case Kind::null:
            out.append("null", 4);
            return;
        case Kind::boolean:
            if (value.get<bool>())
                out.append("true", 4);
            else
                out.append("false", 5);
            return;
        case Kind::number_integer:
            append_integer(out, value.get<nlohmann::json::number_integer_t>());
            return;
        case Kind::number_unsigned:
            append_integer(out, value.get<nlohmann::json::number_unsigned_t>());
            return;
        case Kind::number_float:
            append_float(out, value.get<double>());
            return;
        case Kind::string:
            append_json_string(out, value.get_ref<const nlohmann::json::string_t&>());
            return;
        case Kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : value.get_ref<const nlohmann::json::array_t&>()) {
                if (!first) out.push_back(',');
                first = false;
                append_json(out, item);
            }
            out.push_back(']');
            return;
        }
        case Kind::object: {
            out.push_back('{');
            bool first = true;
            // object_t is a sorted map by default, so plain iteration yields the key order.
            for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
                if (!first) out.push_back(',');
                first = false;
                append_json_string(out, key);
                out.push_back(':');
                append_json(out, member);
            }
            out.push_back('}');
            return;
        }
        default:  // binary values and the parser's discarded marker never reach a reply
            out += value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
            return;
    }
}

}  // namespace quorvel::util
