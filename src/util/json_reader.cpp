#include "util/json_reader.h"

#include <simdjson.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace quorvel::util {

namespace {

// Larger documents go to nlohmann's parser: each thread keeps a reader whose buffers grow to the
// largest document it has read (about 14 bytes per byte of text), and a record's values are
// seldom more than a few kilobytes.
constexpr std::size_t kMaxFastDocument = 16 * 1024;

struct Reader {
    simdjson::dom::parser parser;
    std::unique_ptr<char[]> buffer{new char[kMaxFastDocument + simdjson::SIMDJSON_PADDING]};
};

// The thread's reader, shared by every read here: none keeps a parsed document past its return.
Reader& thread_reader() {
    thread_local Reader reader;
    return reader;
}

// Converts one element; false when it opens a list or object deeper than `max_depth`.
bool convert(simdjson::dom::element e, nlohmann::json& out, std::size_t depth,
             std::size_t max_depth) {
    using simdjson::dom::element_type;
    switch (e.type()) {
        case element_type::OBJECT: {
            if (depth + 1 > max_depth) return false;
            out = nlohmann::json::object();
            auto& members = out.get_ref<nlohmann::json::object_t&>();
            for (auto field : simdjson::dom::object(e)) {
                nlohmann::json value;
                if (!convert(field.value, value, depth + 1, max_depth)) return false;
                // A repeated name keeps its last value, as nlohmann's parser does; members
                // usually come in sorted order, where the hint makes each insertion cheap.
                members.insert_or_assign(members.end(), std::string(field.key), std::move(value));
            }
            return true;
        }
        case element_type::ARRAY: {
            if (depth + 1 > max_depth) return false;
            out = nlohmann::json::array();
            auto& items = out.get_ref<nlohmann::json::array_t&>();
            simdjson::dom::array list(e);
            items.reserve(list.size());
            for (auto item : list) {
                items.emplace_back();
                if (!convert(item, items.back(), depth + 1, max_depth)) return false;
            }
            return true;
        }
        case element_type::STRING:
            out = std::string(std::string_view(e));
            return true;
        // nlohmann reads a whole number without a sign as unsigned, one with a sign as signed;
        // only the text -0 comes out differently (an unsigned zero here, equal and written alike).
        case element_type::INT64: {
            const std::int64_t n = std::int64_t(e);
            if (n >= 0)
                out = static_cast<std::uint64_t>(n);
            else
                out = n;
            return true;
        }
        case element_type::UINT64:
            out = std::uint64_t(e);
            return true;
        case element_type::DOUBLE:
            out = double(e);
            return true;
        case element_type::BOOL:
            out = bool(e);
            return true;
        case element_type::NULL_VALUE:
            out = nullptr;
            return true;
    }
    return false;
}

}  // namespace

bool read_json_fast(std::string_view text, nlohmann::json& out, std::size_t max_depth) {
    out = nullptr;
    if (text.size() > kMaxFastDocument) return false;
    Reader& reader = thread_reader();
    std::memcpy(reader.buffer.get(), text.data(), text.size());
    std::memset(reader.buffer.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    simdjson::dom::element root;
    if (reader.parser.parse(reader.buffer.get(), text.size(), false).get(root)) return false;
    if (convert(root, out, 0, max_depth)) return true;
    out = nullptr;
    return false;
}

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The end of the string that opens at `at` (its closing quote included).
std::size_t skip_string(std::string_view t, std::size_t at) {
    for (std::size_t i = at + 1; i < t.size(); ++i) {
        if (t[i] == '\\')
            ++i;
        else if (t[i] == '"')
            return i + 1;
    }
    return std::string_view::npos;
}

// The end of the value that starts at `at` in text already known to be JSON; npos when it nests
// deeper than `room` levels.
std::size_t skip_value(std::string_view t, std::size_t at, std::size_t room) {
    const char first = t[at];
    if (first == '"') return skip_string(t, at);
    if (first != '{' && first != '[') {
        std::size_t i = at;
        while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !is_space(t[i])) ++i;
        return i;
    }
    std::size_t depth = 0;
    for (std::size_t i = at; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '"') {
            i = skip_string(t, i);
            if (i == std::string_view::npos) return i;
            --i;
        } else if (c == '{' || c == '[') {
            if (++depth > room) return std::string_view::npos;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

}  // namespace

std::optional<MemberText> find_member_text(std::string_view text, std::string_view name,
                                           std::size_t max_depth) {
    if (text.size() > kMaxFastDocument || max_depth < 1) return std::nullopt;
    // simdjson tells whether the text is JSON (UTF-8 included); the walk below then only has to
    // find where things are.
    Reader& reader = thread_reader();
    std::memcpy(reader.buffer.get(), text.data(), text.size());
    std::memset(reader.buffer.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    simdjson::dom::element root;
    if (reader.parser.parse(reader.buffer.get(), text.size(), false).get(root) ||
        root.type() != simdjson::dom::element_type::OBJECT)
        return std::nullopt;

    MemberText out;
    std::size_t i = text.find('{') + 1;
    for (;;) {
        while (is_space(text[i])) ++i;
        if (text[i] == '}') return out;
        if (text[i] == ',') {
            ++i;
            continue;
        }
        const std::size_t key_end = skip_string(text, i);
        const std::string_view key = text.substr(i + 1, key_end - i - 2);
        if (key.find('\\') != std::string_view::npos) return std::nullopt;
        i = key_end;
        while (is_space(text[i]) || text[i] == ':') ++i;
        const std::size_t value_end = skip_value(text, i, max_depth - 1);
        if (value_end == std::string_view::npos) return std::nullopt;
        if (key == name) {
            if (out.found) return std::nullopt;
            out = {true, i, value_end};
        }
        i = value_end;
    }
}

bool read_member_fast(std::string_view text, std::string_view name, nlohmann::json& out,
                      bool& found, std::size_t max_depth) {
    out = nullptr;
    found = false;
    if (text.size() > kMaxFastDocument) return false;
    // The parser refuses documents nested deeper than it was made for; those go to nlohmann.
    constexpr std::size_t kMemberReaderDepth = 512;
    if (max_depth < kMemberReaderDepth) return false;
    thread_local Reader reader = [] {
        Reader r;
        if (r.parser.allocate(kMaxFastDocument, kMemberReaderDepth))
            r.parser = simdjson::dom::parser();
        return r;
    }();
    if (reader.parser.max_depth() != kMemberReaderDepth) return false;
    std::memcpy(reader.buffer.get(), text.data(), text.size());
    std::memset(reader.buffer.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    simdjson::dom::element root;
    if (reader.parser.parse(reader.buffer.get(), text.size(), false).get(root)) return false;
    if (root.type() != simdjson::dom::element_type::OBJECT) return true;
    simdjson::dom::element member;
    for (auto field : simdjson::dom::object(root))
        if (field.key == name) {
            member = field.value;
            found = true;
        }
    if (found && !convert(member, out, 1, max_depth)) {
        out = nullptr;
        found = false;
        return false;
    }
    return true;
}

}  // namespace quorvel::util
