// A fast reader for JSON documents read back from storage, building the same nlohmann document
// that nlohmann's own parser builds from the text.
//
//   nlohmann::json out;
//   if (!util::read_json_fast(text, out, util::kStoredJsonDepth)) { /* let nlohmann decide */ }
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace quorvel::util {

// Reads `text` with simdjson into `out`. True when the text was read, nested no deeper than
// `max_depth`, and the result is the one nlohmann's parser gives. False leaves `out` null and the
// decision to nlohmann's parser: the text may still be JSON that this reader does not take (a byte
// order mark, a number beyond 64 bits, a document above the reader's size or depth limits).
bool read_json_fast(std::string_view text, nlohmann::json& out, std::size_t max_depth);

// Where a member's value is written in the text of a JSON object: the bytes [begin, end).
struct MemberText {
    bool found = false;
    std::size_t begin = 0, end = 0;
};

// Finds the value of the member `name` at the top level of the JSON object `text`, so that one
// member can be read and replaced without reading and writing the whole document. Empty when
// the caller must read the whole document instead: the text is not an object this reader takes
// (see read_json_fast), nests deeper than `max_depth`, writes a member name with escapes, or
// repeats `name`.
std::optional<MemberText> find_member_text(std::string_view text, std::string_view name,
                                           std::size_t max_depth);

// Reads one member of the object in `text` without building the rest of the document. True when
// the text was read and the answer is the one nlohmann's parser gives for the whole document:
// `found` tells whether it is an object with a member `name`, and `out` holds that member's value
// (the last one of that name). False leaves the decision to nlohmann's parser, as above; also for
// a document nested deeper than `max_depth` anywhere.
bool read_member_fast(std::string_view text, std::string_view name, nlohmann::json& out,
                      bool& found, std::size_t max_depth);

}  // namespace quorvel::util
