/*
 * Builds the header value in one pass over the file name's bytes, filling a plain quoted name and
 * a percent-encoded one side by side. The disposition is put in front unchanged, so the caller
 * must pass a valid word.
 */
#include "util/content_disposition.h"

namespace quorvel::util {

namespace {

// The attr-char set of an extended parameter value: letters, digits and !#$&+-.^_`|~.
bool attr_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '&':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

}  // namespace

// "é.pdf" starts with the bytes C3 A9: both are encoded, giving "%C3%A9.pdf", while the fallback
// becomes "_.pdf".
std::string content_disposition(const std::string& disposition, const std::string& filename) {
    static const char hex[] = "0123456789ABCDEF";
    std::string fallback, encoded;
    for (std::size_t i = 0; i < filename.size(); ++i) {
        const auto c = static_cast<unsigned char>(filename[i]);
        if (attr_char(c)) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
        if (c >= 0x80) {
            // One replacement for a whole UTF-8 sequence: its lead byte, not its continuations.
            if ((c & 0xC0) != 0x80) fallback += '_';
        } else if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
            fallback += '_';
        } else {
            fallback += static_cast<char>(c);
        }
    }
    if (fallback.empty()) fallback = "download";
    return disposition + "; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace quorvel::util
