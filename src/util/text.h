// Small text helpers shared by every folder.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace quorvel::util {

// The ASCII white space characters: space, tab, line feed, vertical tab, form feed, carriage
// return (what std::isspace accepts in the C locale).
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// `text` without the leading and trailing characters found in `chars`.
inline std::string_view trim_view(std::string_view text, std::string_view chars = kAsciiSpace) {
    const std::size_t b = text.find_first_not_of(chars);
    if (b == std::string_view::npos) return {};
    return text.substr(b, text.find_last_not_of(chars) - b + 1);
}

inline std::string trim(std::string_view text, std::string_view chars = kAsciiSpace) {
    return std::string(trim_view(text, chars));
}

// The first `n` characters (code points) of a UTF-8 text.
inline std::string first_chars(const std::string& s, std::size_t n) {
    std::size_t count = 0, i = 0;
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (count == n) break;
            ++count;
        }
    }
    return s.substr(0, i);
}

// `s` with its ASCII capitals in lower case (other bytes unchanged).
inline std::string ascii_lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace quorvel::util
