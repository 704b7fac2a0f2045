/*
 * Finds a media type by lowering the case of an extension and searching a hash map, which is built
 * from the compiled-in table on first use and shared by later calls.
 */
#include "util/media_types.h"

#include <cctype>
#include <string_view>
#include <unordered_map>

namespace quorvel::util {

namespace {

struct Entry {
    const char* extension;
    const char* type;
};

constexpr Entry kTable[] = {
#include "util/media_types.inc"
};

const std::unordered_map<std::string_view, std::string_view>& table() {
    static const auto map = [] {
        std::unordered_map<std::string_view, std::string_view> m;
        m.reserve(std::size(kTable));
        // The first entry of a repeated extension wins, since emplace leaves an existing key
        // alone.
        for (const Entry& e : kTable) m.emplace(e.extension, e.type);
        return m;
    }();
    return map;
}

}  // namespace

std::optional<std::string> media_type_of_extension(const std::string& extension) {
    std::string key = extension.starts_with('.') ? extension.substr(1) : extension;
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = table().find(key);
    if (it == table().end()) return std::nullopt;
    return std::string(it->second);
}

std::string media_type_of_name(const std::string& file_name) {
    // Without a slash, npos + 1 wraps to 0 and keeps the whole name; "a.d/notes" gives "notes", so
    // a folder's dot starts no extension.
    const std::string base = file_name.substr(file_name.find_last_of('/') + 1);
    const auto dot = base.rfind('.');
    if (dot == std::string::npos || dot == 0) return "application/octet-stream";
    return media_type_of_extension(base.substr(dot + 1)).value_or("application/octet-stream");
}

}  // namespace quorvel::util
