// JSON read with a limit on nesting. Parsing is iterative, but copying, comparing and
// serialising a document recurse once per level: a document read from outside is therefore never
// deeper than these limits, so no later walk over it can exhaust a thread's stack.
//
//   nlohmann::json body;
//   if (util::parse_json(text, body) != util::JsonParse::Ok) refuse();
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

namespace quorvel::util {

// Client documents (request bodies and their members): ample for every document the API takes.
inline constexpr std::size_t kClientJsonDepth = 64;
// Documents read back from storage: the depth SQLite's own JSON functions read. It stays above
// what clients may write, since stored documents wrap client values in a level or two of their own.
inline constexpr std::size_t kStoredJsonDepth = 1000;

enum class JsonParse { Ok, Malformed, TooDeep };

// No bound on the items kept of a list.
inline constexpr std::size_t kEveryItem = static_cast<std::size_t>(-1);

// Parses `text` into `out`, refusing a document whose lists and objects nest deeper than
// `max_depth` (a scalar has depth 0, `[]` depth 1). On failure `out` is null.
// `member_list_items` bounds the items kept of each list that is a member of a top-level object:
// further items are read (and must be well formed) but not kept, so that a route that refuses
// longer lists still sees that one is too long without its items taking memory.
JsonParse parse_json(std::string_view text, nlohmann::json& out,
                     std::size_t max_depth = kClientJsonDepth,
                     std::size_t member_list_items = kEveryItem);
JsonParse parse_json(std::string_view text, nlohmann::ordered_json& out,
                     std::size_t max_depth = kClientJsonDepth);
// The same, reading the document from `in` as it goes (a large body, never held as one text).
JsonParse parse_json(std::istream& in, nlohmann::json& out,
                     std::size_t max_depth = kClientJsonDepth,
                     std::size_t member_list_items = kEveryItem);
JsonParse parse_json(std::istream& in, nlohmann::ordered_json& out,
                     std::size_t max_depth = kClientJsonDepth);

// Weighs the document that a JSON text parses into before it is parsed: about the bytes of
// memory its values, lists, objects, members and string texts take once built, fed the text in
// pieces (a large body is read from its file). Every kind of value is counted at what the
// allocator gives the parser for it, so a dense text (a list of empty objects, of zeros) weighs
// many times its size and a text of long strings about its size. Any text can be counted, JSON
// or not, at a few operations a byte; the count is at least what the document takes (or, for a
// text the parser refuses part-way, what it had built when it stopped), never much more.
//
//   util::JsonWeight weight;
//   weight.feed(piece);  // as often as there are pieces
//   if (weight.bytes() > budget) refuse();
class JsonWeight {
  public:
    void feed(std::string_view text);
    std::int64_t bytes() const { return bytes_; }

  private:
    void value_starts();
    bool in_list() const;
    std::int64_t bytes_ = 16;  // the root value
    std::vector<bool> lists_;  // per open list or object, deepest last: whether it is a list
    std::size_t depth_ = 0;    // open lists and objects (past `lists_`'s bound: taken as lists)
    bool expect_value_ = true;
    bool in_string_ = false, key_ = false, escape_ = false, scalar_ = false;
    std::int64_t string_size_ = 0;
};

// Parses stored JSON text. Lists and objects nested deeper than `kStoredJsonDepth` (written
// before writes were limited) come back as their JSON text, so the rest of the document reads
// as it was stored. False when the text is not JSON.
bool parse_stored_json(std::string_view text, nlohmann::json& out);

// Whether a text of the document, a member name included, holds the character U+0000.
bool holds_nul(const nlohmann::json& value);
bool holds_nul(const nlohmann::ordered_json& value);

}  // namespace quorvel::util
