/*
 * Picks the reply language from an Accept-Language header, keeps it per thread for the length of a
 * request, and turns catalogue keys into filled text. translate and translate_to sort their single
 * args value into positional or named values for translate_values, which settles the language,
 * looks the text up and fills it only when there are values. The request language is thread-local,
 * so it must be set on the thread that later translates. An unknown key or a failed filling yields
 * plain text instead of an error.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "i18n/i18n.h"
#include "util/text.h"

namespace quorvel::i18n {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale; other bytes must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Reads a decimal number (sign, digits, optional fraction and exponent, or inf/infinity).
// Anything else, including hexadecimal forms and NaN, cannot be read as a weight.
std::optional<double> read_weight(std::string_view text) {
    text = util::trim_view(text);
    if (text.empty()) return std::nullopt;
    std::size_t i = 0;
    if (text[i] == '+' || text[i] == '-') ++i;
    std::string_view rest = text.substr(i);
    if (iequals(rest, "inf") || iequals(rest, "infinity")) {
        return text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    }
    // Counts digits on both sides of the point together: "5." and ".5" can be read, "." alone
    // cannot.
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exp_digits;
        // An exponent mark without digits, as in "1e", makes the whole weight unreadable.
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    // The form is fully checked by now, so strtod only converts; the copy supplies the terminating
    // NUL that a view lacks.
    return std::strtod(std::string(text).c_str(), nullptr);
}

// Per-thread request scope. Outside a request `active` is false.
struct RequestState {
    bool active = false;
    std::string language;
};

// One state per thread, so requests served at the same time by different threads need no lock and
// cannot see each other's language.
thread_local RequestState t_request;

}  // namespace

// ---- request language ------------------------------------------------------------

std::string parse_accept_language(std::string_view header) {
    struct Entry {
        std::string_view tag;
        double weight;
    };
    std::vector<Entry> entries;
    std::size_t pos = 0;
    // The last item sets pos one past the size, which ends the loop. A header that is empty or
    // ends in a comma gives one more empty item, which is skipped.
    while (pos <= header.size()) {
        std::size_t comma = header.find(',', pos);
        std::string_view item = util::trim_view(header.substr(
            pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        pos = comma == std::string_view::npos ? header.size() + 1 : comma + 1;
        if (item.empty()) continue;
        // Only ";q=" written exactly is understood; any other parameter stays part of the tag.
        std::size_t q = item.find(";q=");
        if (q == std::string_view::npos) {
            entries.push_back({item, 1.0});
        } else {
            // A weight that cannot be read counts as 1.0. Since read_weight refuses NaN, the
            // weights always have a proper order, which the sort below depends on.
            double weight = read_weight(item.substr(q + 3)).value_or(1.0);
            entries.push_back({util::trim_view(item.substr(0, q)), weight});
        }
    }
    // Highest weight first; equal weights keep their order. A weight of 0 sorts last but
    // still counts.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.weight > b.weight; });
    // The first entry that matches wins, by full tag or else by the bare language part. In "fr,
    // en;q=0.8, zh;q=0.9" the order becomes fr, zh, en; fr matches nothing and zh gives "zh-CN". A
    // tag such as "en-GB" equals neither "en-US" nor "en" and is passed over.
    for (const Entry& e : entries) {
        for (std::string_view code : SUPPORTED_LANGUAGES) {
            if (iequals(e.tag, code)) return std::string(code);
        }
        for (std::string_view code : SUPPORTED_LANGUAGES) {
            if (iequals(e.tag, code.substr(0, code.find('-')))) return std::string(code);
        }
    }
    return std::string(DEFAULT_LANGUAGE);
}

void set_request_language(std::string code) {
    t_request.active = true;
    t_request.language = std::move(code);
}

void clear_request_language() {
    t_request.active = false;
    t_request.language.clear();
}

bool in_request() {
    return t_request.active;
}

void set_current_language(std::string code) {
    if (t_request.active) t_request.language = std::move(code);
}

std::string get_current_language() {
    // An empty stored language counts as none, so callers never get an empty code.
    if (t_request.active && !t_request.language.empty()) return t_request.language;
    return std::string(DEFAULT_LANGUAGE);
}

// ---- filling -----------------------------------------------------------------------

std::string value_text(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::string:
            return value.get_ref<const std::string&>();
        case nlohmann::json::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: {
            double v = value.get<double>();
            if (std::isnan(v)) return "nan";
            if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
            // Shortest digits that read back to the same number, laid out in fixed
            // notation for exponents -4..15 (with ".0" on whole values), else as d.ddde+XX.
            char buf[64];
            // The number is taken apart into digits and exponent and laid out again: 1234.5 comes
            // as "1.2345e+03", giving digits "12345" and exponent 3.
            auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
            std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
            std::string out;
            if (sci.front() == '-') {
                out.push_back('-');
                sci.remove_prefix(1);
            }
            std::size_t epos = sci.find('e');
            std::string digits;
            for (char c : sci.substr(0, epos)) {
                if (c != '.') digits.push_back(c);
            }
            // atoi copes with the leading '+' and zeros of "+03".
            int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
            if (exp >= -4 && exp < 16) {
                if (exp >= 0) {
                    // The whole part has exponent + 1 digits. For 1234.5 that is four, giving
                    // "1234" and ".5"; 50 has the single digit "5" and exponent 1, so it is padded
                    // to "50" and gets ".0".
                    auto int_len = static_cast<std::size_t>(exp) + 1;
                    if (digits.size() < int_len) digits.append(int_len - digits.size(), '0');
                    out += digits.substr(0, int_len);
                    out += '.';
                    out += digits.size() > int_len ? digits.substr(int_len) : "0";
                } else {
                    // 0.00012 has digits "12" and exponent -4, so three zeros go between the point
                    // and the digits.
                    out += "0.";
                    out.append(static_cast<std::size_t>(-exp - 1), '0');
                    out += digits;
                }
            } else {
                out += digits.substr(0, 1);
                if (digits.size() > 1) {
                    out += '.';
                    out += digits.substr(1);
                }
                out += exp < 0 ? "e-" : "e+";
                std::string e = std::to_string(std::abs(exp));
                // Exponents get at least two digits: 1.5e-7 becomes "1.5e-07".
                if (e.size() < 2) e.insert(0, "0");
                out += e;
            }
            return out;
        }
        case nlohmann::json::value_t::boolean:
            return value.get<bool>() ? "true" : "false";
        case nlohmann::json::value_t::null:
            return "null";
        default:
            // Arrays and objects go in as compact JSON; bytes that are not UTF-8 are replaced,
            // where the default handler would throw.
            return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

std::optional<std::string> fill_placeholders(std::string_view text,
                                             const nlohmann::json& positional,
                                             const nlohmann::json& named) {
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t next_auto = 0;
    bool used_auto = false, used_number = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '}') {
            if (i + 1 < text.size() && text[i + 1] == '}') {
                out.push_back('}');
                ++i;
                continue;
            }
            return std::nullopt;  // a single '}' stands unpaired
        }
        if (c != '{') {
            out.push_back(c);
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '{') {
            out.push_back('{');
            ++i;
            continue;
        }
        std::size_t close = text.find('}', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        // Everything between the braces is the field, with no format part: "{0:x}" is not all
        // digits and so asks for a named value "0:x".
        std::string_view field = text.substr(i + 1, close - i - 1);
        if (field.find('{') != std::string_view::npos) return std::nullopt;
        // Moves to the closing brace; the loop's own step then passes it.
        i = close;
        const nlohmann::json* value = nullptr;
        std::size_t index = 0;
        bool numeric = !field.empty() && std::all_of(field.begin(), field.end(),
                                                     [](char d) { return d >= '0' && d <= '9'; });
        if (field.empty()) {
            if (used_number) return std::nullopt;
            used_auto = true;
            index = next_auto++;
        } else if (numeric) {
            if (used_auto) return std::nullopt;
            used_number = true;
            auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), index);
            // An index too large for size_t fails here instead of wrapping round to a valid one.
            if (ec != std::errc() || p != field.data() + field.size()) return std::nullopt;
        }
        if (field.empty() || numeric) {
            // The bounds are checked first because operator[] on a const array must not be given
            // an index outside it.
            if (!positional.is_array() || index >= positional.size()) return std::nullopt;
            value = &positional[index];
        } else {
            if (!named.is_object()) return std::nullopt;
            auto it = named.find(std::string(field));
            if (it == named.end()) return std::nullopt;
            value = &*it;
        }
        // The inserted text is not scanned again, so braces inside a value stay as they are.
        out += value_text(*value);
    }
    return out;
}

// ---- translation -------------------------------------------------------------------

std::string translate_values(std::string_view key, const nlohmann::json& positional,
                             const nlohmann::json& named, std::optional<std::string_view> lang) {
    std::string language = lang ? std::string(*lang) : get_current_language();
    std::string text(key);
    if (has_key(key)) {
        // A language outside the supported two gives nullopt here and falls through to the zh-CN
        // text. A catalogue text that is empty still counts as found.
        if (auto t = message_text(key, language)) {
            text = *t;
        } else if (auto zh = message_text(key, DEFAULT_LANGUAGE)) {
            text = *zh;
        }
    }
    bool has_values =
        (positional.is_array() && !positional.empty()) || (named.is_object() && !named.empty());
    // Without values the text skips the filling altogether, so "{{" stays doubled and its
    // placeholders remain visible.
    if (!has_values) return text;
    if (auto filled = fill_placeholders(text, positional, named)) return *filled;
    return text;
}

namespace {

// Gives the pair (positional, named) with null for the side not used; a lone 5 becomes the
// positional array [5] and can fill {0} or {}.
std::pair<nlohmann::json, nlohmann::json> split_args(const nlohmann::json& args) {
    if (args.is_array()) return {args, nullptr};
    if (args.is_object()) return {nullptr, args};
    if (args.is_null()) return {nullptr, nullptr};
    // A single scalar is taken as the one positional value.
    return {nlohmann::json::array({args}), nullptr};
}

}  // namespace

std::string translate(std::string_view key, const nlohmann::json& args) {
    auto [positional, named] = split_args(args);
    return translate_values(key, positional, named, std::nullopt);
}

std::string translate_to(std::string_view lang, std::string_view key, const nlohmann::json& args) {
    auto [positional, named] = split_args(args);
    return translate_values(key, positional, named, lang);
}

}  // namespace quorvel::i18n
