#include "util/json_limits.h"

#include <string>
#include <vector>

#include "util/json_reader.h"

namespace quorvel::util {

namespace {

// The library's own document builder, stopped at the first list or object that would open
// one level too deep, and keeping at most `member_list_items` items of each list that is a
// member of a top-level object (the items past it are skipped whole as they are read).
template <typename Json>
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
    using Base = nlohmann::detail::json_sax_dom_parser<Json>;
    using Int = typename Json::number_integer_t;
    using Unsigned = typename Json::number_unsigned_t;
    using Float = typename Json::number_float_t;
    using String = typename Json::string_t;
    using Binary = typename Json::binary_t;

  public:
    DepthLimitedBuilder(Json& out, std::size_t max_depth, std::size_t member_list_items)
        : Base(out, false), max_depth_(max_depth), max_items_(member_list_items) {}

    bool null() { return !keep_value() || Base::null(); }
    bool boolean(bool v) { return !keep_value() || Base::boolean(v); }
    bool number_integer(Int v) { return !keep_value() || Base::number_integer(v); }
    bool number_unsigned(Unsigned v) { return !keep_value() || Base::number_unsigned(v); }
    bool number_float(Float v, const String& s) { return !keep_value() || Base::number_float(v, s); }
    bool string(String& v) { return !keep_value() || Base::string(v); }
    bool binary(Binary& v) { return !keep_value() || Base::binary(v); }
    bool key(String& v) { return skip_from_ != 0 || Base::key(v); }

    bool start_object(std::size_t len) {
        if (!enter()) return false;
        if (!keep_container()) return true;
        if (depth_ == 1) root_object_ = true;
        return Base::start_object(len);
    }
    bool end_object() { return !leave() || Base::end_object(); }
    bool start_array(std::size_t len) {
        if (!enter()) return false;
        if (!keep_container()) return true;
        if (depth_ == 2 && root_object_) {
            in_member_list_ = true;
            items_ = 0;
        }
        return Base::start_array(len);
    }
    bool end_array() {
        if (skip_from_ == 0 && depth_ == 2) in_member_list_ = false;
        return !leave() || Base::end_array();
    }
    bool too_deep() const { return too_deep_; }

  private:
    bool enter() {
        if (++depth_ > max_depth_) too_deep_ = true;
        return !too_deep_;
    }
    // False for a value that is skipped: inside a skipped item, or an item past the bound.
    bool keep_value() {
        if (skip_from_ != 0) return false;
        return !(in_member_list_ && depth_ == 2) || ++items_ <= max_items_;
    }
    // The same for a list or object just entered; a skipped one is skipped whole.
    bool keep_container() {
        if (skip_from_ != 0) return false;
        if (in_member_list_ && depth_ == 3 && ++items_ > max_items_) {
            skip_from_ = depth_;
            return false;
        }
        return true;
    }
    // Leaves a list or object; false when it was skipped.
    bool leave() {
        const bool kept = skip_from_ == 0;
        if (skip_from_ == depth_) skip_from_ = 0;
        --depth_;
        return kept;
    }
    std::size_t max_depth_;
    std::size_t max_items_;
    std::size_t depth_ = 0;
    std::size_t items_ = 0;       // items seen of the member list being read
    std::size_t skip_from_ = 0;   // depth of the item being skipped; 0: none
    bool root_object_ = false;
    bool in_member_list_ = false;
    bool too_deep_ = false;
};

template <typename Json, typename Input>
JsonParse parse_limited(Input&& text, Json& out, std::size_t max_depth,
                        std::size_t member_list_items = kEveryItem) {
    out = nullptr;
    DepthLimitedBuilder<Json> builder(out, max_depth, member_list_items);
    const bool ok = Json::sax_parse(text, &builder);
    if (ok && !builder.is_errored()) return JsonParse::Ok;
    out = nullptr;
    return builder.too_deep() ? JsonParse::TooDeep : JsonParse::Malformed;
}

// The text with every list or object that opens at level `max_depth + 1` replaced by a JSON
// string holding its text. Text that is not JSON may come out as anything; parsing it fails.
std::string wrap_deep_members(std::string_view text, std::size_t max_depth) {
    std::string out;
    out.reserve(text.size() + 64);
    std::size_t depth = 0;
    std::size_t cut = std::string_view::npos;  // where the member being wrapped began
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\' && i + 1 < text.size()) {
                if (cut == std::string_view::npos) out.append(text.substr(i, 2));
                ++i;
                continue;
            }
            if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth == max_depth + 1 && cut == std::string_view::npos) cut = i;
        } else if (c == ']' || c == '}') {
            if (depth == max_depth + 1 && cut != std::string_view::npos) {
                const std::string member(text.substr(cut, i + 1 - cut));
                out += nlohmann::json(member).dump(-1, ' ', false,
                                                   nlohmann::json::error_handler_t::replace);
                cut = std::string_view::npos;
                --depth;
                continue;
            }
            if (depth > 0) --depth;
        }
        if (cut == std::string_view::npos) out += text[i];
    }
    return out;
}

template <typename Json>
bool holds_nul_in(const Json& root) {
    std::vector<const Json*> pending{&root};
    while (!pending.empty()) {
        const Json* v = pending.back();
        pending.pop_back();
        if (v->is_string()) {
            if (v->template get_ref<const typename Json::string_t&>().find('\0') !=
                std::string::npos)
                return true;
        } else if (v->is_object()) {
            for (auto it = v->begin(); it != v->end(); ++it) {
                if (it.key().find('\0') != std::string::npos) return true;
                pending.push_back(&it.value());
            }
        } else if (v->is_array()) {
            for (const auto& item : *v) pending.push_back(&item);
        }
    }
    return false;
}

}  // namespace

JsonParse parse_json(std::string_view text, nlohmann::json& out, std::size_t max_depth,
                     std::size_t member_list_items) {
    return parse_limited(text, out, max_depth, member_list_items);
}

JsonParse parse_json(std::string_view text, nlohmann::ordered_json& out, std::size_t max_depth) {
    return parse_limited(text, out, max_depth);
}

JsonParse parse_json(std::istream& in, nlohmann::json& out, std::size_t max_depth,
                     std::size_t member_list_items) {
    return parse_limited(in, out, max_depth, member_list_items);
}

JsonParse parse_json(std::istream& in, nlohmann::ordered_json& out, std::size_t max_depth) {
    return parse_limited(in, out, max_depth);
}

bool parse_stored_json(std::string_view text, nlohmann::json& out) {
    if (read_json_fast(text, out, kStoredJsonDepth)) return true;
    switch (parse_limited(text, out, kStoredJsonDepth)) {
        case JsonParse::Ok:
            return true;
        case JsonParse::Malformed:
            return false;
        case JsonParse::TooDeep:
            break;
    }
    return parse_limited(wrap_deep_members(text, kStoredJsonDepth), out, kStoredJsonDepth) ==
           JsonParse::Ok;
}

namespace {

// What the parser's document takes for each kind of value, in bytes as the allocator hands them
// out (a value is 16 bytes; a list, an object and a string are each allocated apart).
constexpr std::int64_t kListItem = 32;  // an item's value, twice over while its list grows
constexpr std::int64_t kList = 32;      // the vector of a list
constexpr std::int64_t kObject = 48;    // the map of an object
constexpr std::int64_t kMember = 80;    // a member's map node: links, name and value
constexpr std::int64_t kString = 32;    // the string object of a string value
// Strings longer than this keep their characters in an allocation of their own, which the
// allocator rounds up by at most a quarter.
constexpr std::int64_t kShortString = 15;
// Open lists and objects whose kind is remembered; deeper ones count as lists (the dearer).
constexpr std::size_t kTrackedDepth = 1024;

bool ends_scalar(char ch) {
    switch (ch) {
        case ' ':
        case '\t':
        case '\n':
        case '\r':
        case ',':
        case ']':
        case '}':
        case ':':
        case '"':
        case '{':
        case '[':
            return true;
        default:
            return false;
    }
}

}  // namespace

bool JsonWeight::in_list() const {
    if (depth_ == 0) return false;
    return depth_ > lists_.size() || lists_[depth_ - 1];
}

void JsonWeight::value_starts() {
    if (!expect_value_) return;  // not a value the parser takes: it stops there
    expect_value_ = false;
    if (depth_ > 0) bytes_ += in_list() ? kListItem : kMember;
}

void JsonWeight::feed(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        if (in_string_) {
            const char* q = p;
            while (q < end) {
                if (escape_) {
                    escape_ = false;
                } else if (*q == '\\') {
                    escape_ = true;
                } else if (*q == '"') {
                    break;
                }
                ++q;
            }
            // Escapes count at their written size, never less than what they stand for.
            string_size_ += q - p;
            if (q == end) return;
            p = q + 1;
            in_string_ = false;
            if (!key_) bytes_ += kString;
            if (string_size_ > kShortString) bytes_ += string_size_ + string_size_ / 4 + 16;
            continue;
        }
        const char ch = *p++;
        if (scalar_) {
            if (!ends_scalar(ch)) continue;
            scalar_ = false;
        }
        switch (ch) {
            case ' ':
            case '\t':
            case '\n':
            case '\r':
                break;
            case '"':
                // A member's name is held in its node; any other string is a value.
                key_ = !expect_value_ && depth_ > 0 && !in_list();
                if (!key_) value_starts();
                in_string_ = true;
                string_size_ = 0;
                break;
            case '{':
            case '[': {
                value_starts();
                const bool list = ch == '[';
                bytes_ += list ? kList : kObject;
                if (depth_ < kTrackedDepth) {
                    lists_.resize(depth_);
                    lists_.push_back(list);
                }
                ++depth_;
                expect_value_ = list;
                break;
            }
            case '}':
            case ']':
                if (depth_ > 0) --depth_;
                expect_value_ = false;
                break;
            case ':':
                expect_value_ = true;
                break;
            case ',':
                expect_value_ = in_list();
                break;
            default:
                value_starts();
                scalar_ = true;
                break;
        }
    }
}

bool holds_nul(const nlohmann::json& value) {
    return holds_nul_in(value);
}
bool holds_nul(const nlohmann::ordered_json& value) {
    return holds_nul_in(value);
}

}  // namespace quorvel::util
