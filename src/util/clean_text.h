// Whether a client's text can be bound as a database parameter at all: valid UTF-8 without
// U+0000 (PostgreSQL refuses anything else). Callers treat other texts as matching nothing.
#pragma once

#include <string>

namespace quorvel::util {

inline bool is_clean_text(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0) return false;
        const std::size_t n = c < 0x80           ? 1
                              : (c >> 5) == 0x06 ? 2
                              : (c >> 4) == 0x0E ? 3
                              : (c >> 3) == 0x1E ? 4
                                                 : 0;
        if (n == 0 || i + n > text.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

}  // namespace quorvel::util
