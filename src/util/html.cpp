/*
 * Escapes in one pass over the source, so the ampersand of an inserted entity is never escaped
 * again, while text that already holds "&amp;" comes out as "&amp;amp;".
 */
#include "util/html.h"

namespace quorvel::util {

std::string html_escape(const std::string& text, bool quotes) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += quotes ? "&quot;" : "\"";
                break;
            case '\'':
                out += quotes ? "&#x27;" : "'";
                break;
            default:
                // Bytes of multi-byte UTF-8 characters pass unchanged.
                out += c;
        }
    }
    return out;
}

}  // namespace quorvel::util
