/*
 * Turns a JSON value into text by walking it recursively, since the spacing wanted here differs
 * from the library's compact dump. The two public overloads share one template, write, which
 * appends to a single output string and hands names and texts to write_string. The ascii flag
 * travels unchanged through the recursion and decides how characters outside ASCII appear.
 */
#include "workflows/json_text.h"

#include <cstdio>

namespace quorvel::workflows {

namespace {

void hex4(std::string& out, unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xFFFF);
    out += buf;
}

void write_string(std::string& out, const std::string& s, bool ascii) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                default:
                    if (c < 0x20)
                        hex4(out, c);
                    else
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // A UTF-8 sequence; ill-formed bytes become U+FFFD.
        unsigned cp = 0xFFFD;
        // The lead byte sets the length, and the bounds check keeps a sequence cut off at the end
        // of the text at length 1, which marks it as ill-formed. For C3 A9 the code point is (3 <<
        // 6) | 0x29 = 0xE9.
        std::size_t len = 1;
        if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
            cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
            len = 2;
        } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
            cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
            len = 3;
        } else if ((c & 0xF8) == 0xF0 && i + 3 < s.size()) {
            cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
                 (s[i + 3] & 0x3F);
            len = 4;
        }
        bool good = len > 1;
        for (std::size_t k = 1; good && k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) good = false;
        // One bad byte is consumed, not the whole supposed sequence, so valid text after it
        // survives: C3 28 gives U+FFFD followed by "(".
        if (!good) {
            cp = 0xFFFD;
            len = 1;
        }
        if (!ascii && good) {
            out.append(s, i, len);
        } else if (cp >= 0x10000) {
            cp -= 0x10000;
            hex4(out, 0xD800 + (cp >> 10));
            hex4(out, 0xDC00 + (cp & 0x3FF));
        } else if (ascii) {
            hex4(out, cp);
        } else {
            // Reached for ill-formed input when ascii is off; the three bytes are U+FFFD in UTF-8.
            out += "\xEF\xBF\xBD";
        }
        i += len;
    }
    out += '"';
}

// A template because json iterates its members sorted by name and ordered_json in insertion order;
// both share the value_t enum. {"a":[1,2]} comes out as {"a": [1, 2]}.
template <class J>
void write(std::string& out, const J& v, bool ascii) {
    switch (v.type()) {
        case nlohmann::json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                write_string(out, it.key(), ascii);
                out += ": ";
                write(out, it.value(), ascii);
            }
            out += '}';
            break;
        }
        case nlohmann::json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ", ";
                first = false;
                write(out, e, ascii);
            }
            out += ']';
            break;
        }
        case nlohmann::json::value_t::string:
            write_string(out, v.template get_ref<const std::string&>(), ascii);
            break;
        default:
            // Numbers, booleans and null have no inner spacing, so the library's own form fits.
            out += v.dump();
    }
}

}  // namespace

std::string spaced_json(const nlohmann::json& value, bool ascii_only) {
    std::string out;
    write(out, value, ascii_only);
    return out;
}

std::string spaced_json(const nlohmann::ordered_json& value, bool ascii_only) {
    std::string out;
    write(out, value, ascii_only);
    return out;
}

}  // namespace quorvel::workflows
