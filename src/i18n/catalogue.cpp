/*
 * Parses the tab-separated text embedded in the program into message rows and a key index, once,
 * when a lookup first needs them. Rows and index hold views into the embedded bytes, so no text is
 * copied and the views handed out stay valid as long as the program runs. The index maps a key to
 * its position in the row vector, and the two must be filled together.
 */
#include <string_view>
#include <unordered_map>
#include <vector>

#include "i18n/i18n.h"

namespace quorvel::i18n {

namespace detail {
// Generated at build time from resources/catalogue.tsv: the file's bytes, verbatim.
extern const unsigned char catalogue_tsv[];
extern const std::size_t catalogue_tsv_size;
}  // namespace detail

namespace {

struct Catalogue {
    std::vector<Message> rows;
    std::unordered_map<std::string_view, std::size_t> index;
};

// Rows read "key<TAB>zh-CN<TAB>en-US"; blank lines and lines starting with '#' are skipped.
Catalogue build_catalogue() {
    Catalogue cat;
    std::string_view data(reinterpret_cast<const char*>(detail::catalogue_tsv),
                          detail::catalogue_tsv_size);
    while (!data.empty()) {
        std::size_t end = data.find('\n');
        std::string_view line = data.substr(0, end);
        data = end == std::string_view::npos ? std::string_view{} : data.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        std::size_t t1 = line.find('\t');
        std::size_t t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
        // A row needs two tabs; any further tab stays part of the en-US text.
        if (t2 == std::string_view::npos) continue;
        Message m{line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1)};
        // A repeated key keeps its first row: emplace refuses the second, and nothing is pushed
        // for it, so index positions stay right.
        if (cat.index.emplace(m.key, cat.rows.size()).second) cat.rows.push_back(m);
    }
    return cat;
}

const Catalogue& catalogue() {
    // Threads that arrive during the first call wait for the one build to end.
    static const Catalogue cat = build_catalogue();
    return cat;
}

}  // namespace

const std::vector<Message>& MESSAGES() {
    return catalogue().rows;
}

bool has_key(std::string_view key) {
    return catalogue().index.contains(key);
}

std::optional<std::string_view> message_text(std::string_view key, std::string_view lang) {
    const Catalogue& cat = catalogue();
    auto it = cat.index.find(key);
    if (it == cat.index.end()) return std::nullopt;
    const Message& m = cat.rows[it->second];
    if (lang == "zh-CN") return m.zh_cn;
    if (lang == "en-US") return m.en_us;
    return std::nullopt;
}

}  // namespace quorvel::i18n
