/*
 * Turns the text of one JSON object into reply text in a single forward walk with simdjson's
 * on-demand parser. read_stored_object copies the text into a padded per-thread buffer, has
 * Walker::members write the top-level members into level 0, then copies them in key order into the
 * StoredObject. Inside the walk, members and value call each other: value appends one value to its
 * caller's buffers, while members gathers an object's values in the buffers of its own depth.
 * Parser, padded text and level buffers are reused by the next read on the same thread, so results
 * are copied out before returning.
 */
#include "util/json_stream.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "util/json_writer.h"

namespace quorvel::util {

namespace {

namespace od = simdjson::ondemand;

constexpr std::size_t kMaxDocument = 1024 * 1024;
// The outermost object is at depth 0 and its values at depth 1; value refuses depth 65, scalars
// included.
constexpr std::size_t kMaxDepth = 64;

// Copies the number's own bytes, so the width written is that of T: callers must pass exactly the
// type the compact form names.
template <typename T>
void append_raw(std::string& out, T n) {
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
}

// Writes values into reply text (and compact forms); an object's members are gathered in the
// scratch of its depth, sorted, then copied out, so no document is ever built.
class Walker {
  public:
    // Offsets into the level's buffers rather than views, because those strings may move as later
    // members are appended.
    struct Span {
        std::string_view key;
        std::size_t json, json_size, compact, compact_size;
    };
    struct Level {
        std::string json, compact;
        std::vector<Span> members;
    };

    // Levels are made once for the deepest nesting taken: a level's buffers are written through
    // references while deeper levels are in use.
    Walker() : levels_(kMaxDepth + 2) {}

    // Set before each walk; when false, the compact buffers stay empty and every compact_size is
    // 0.
    bool with_compact = false;

    // Writes the members of `object` at `depth` into levels[depth], sorted by key; false on
    // anything the reader does not take.
    bool members(od::object object, std::size_t depth) {
        if (depth >= levels_.size()) return false;
        Level& level = levels_[depth];
        // Sibling objects at one depth share this level, so what the previous one left here must
        // have been copied out before this point; value does that as soon as members returns.
        level.json.clear();
        level.compact.clear();
        level.members.clear();
        for (auto result : object) {
            od::field field;
            if (std::move(result).get(field)) return false;
            std::string_view key;
            if (field.unescaped_key().get(key)) return false;
            // The key's bytes live in the parser's string buffer until the next document.
            const std::size_t json = level.json.size(), compact = level.compact.size();
            // The start offsets were taken before the call, so the growth of each buffer is the
            // value's length. For {"b":1,"a":22} the json buffer becomes "122", with b at offset
            // 0, size 1, and a at offset 1, size 2.
            if (!value(field.value(), level.json, &level.compact, depth + 1)) return false;
            level.members.push_back(
                {key, json, level.json.size() - json, compact, level.compact.size() - compact});
        }
        // Moves the spans alone; the value bytes stay where they were written. Keys compare byte
        // by byte, the order StoredObject::find searches by.
        std::sort(level.members.begin(), level.members.end(),
                  [](const Span& a, const Span& b) { return a.key < b.key; });
        for (std::size_t i = 1; i < level.members.size(); ++i)
            if (level.members[i].key == level.members[i - 1].key) return false;
        return true;
    }

    Level& level(std::size_t depth) { return levels_[depth]; }

  private:
    // Appends one value to the end of `json` and, when wanted, `compact`. A false return can leave
    // half a value in them, so each caller gives up the whole read.
    bool value(od::value v, std::string& json, std::string* compact, std::size_t depth) {
        if (depth > kMaxDepth) return false;
        if (!with_compact) compact = nullptr;
        od::json_type type;
        if (v.type().get(type)) return false;
        switch (type) {
            case od::json_type::object: {
                od::object object;
                if (v.get_object().get(object)) return false;
                // `json` belongs to a shallower level than the one filled here, so the appends
                // below never read from the string they write to. In {"a":[{}]} the array at depth
                // 1 writes into level 0 and the inner object gathers in level 2.
                if (!members(object, depth)) return false;
                const Level& level = levels_[depth];
                json.push_back('{');
                if (compact) {
                    compact->push_back('o');
                    // The members are already gathered, so their count is known before the first
                    // is written, unlike an array's.
                    append_raw(*compact, level.members.size());
                }
                bool first = true;
                for (const Span& m : level.members) {
                    if (!first) json.push_back(',');
                    first = false;
                    // The key was unescaped by the parser and is escaped again here in the
                    // writer's own form.
                    append_json_string(json, m.key);
                    json.push_back(':');
                    json.append(level.json, m.json, m.json_size);
                    if (compact) {
                        append_raw(*compact, m.key.size());
                        compact->append(m.key);
                        compact->append(level.compact, m.compact, m.compact_size);
                    }
                }
                json.push_back('}');
                return true;
            }
            case od::json_type::array: {
                od::array array;
                if (v.get_array().get(array)) return false;
                json.push_back('[');
                // The item count is unknown until the array has been walked, so a zero holds its
                // place. An offset is kept because the string may move as items are appended.
                std::size_t count_at = 0;
                if (compact) {
                    compact->push_back('a');
                    count_at = compact->size();
                    append_raw(*compact, std::size_t{0});
                }
                std::size_t count = 0;
                for (auto item : array) {
                    od::value element;
                    if (std::move(item).get(element)) return false;
                    if (count++) json.push_back(',');
                    // Items keep their order, so they go straight into the caller's buffers
                    // without a level of their own.
                    if (!value(element, json, compact, depth + 1)) return false;
                }
                json.push_back(']');
                // Overwrites the placeholder; memcpy because the offset need not be aligned for a
                // size_t.
                if (compact) std::memcpy(compact->data() + count_at, &count, sizeof count);
                return true;
            }
            case od::json_type::string: {
                std::string_view text;
                if (v.get_string().get(text)) return false;
                append_json_string(json, text);
                if (compact) {
                    compact->push_back('s');
                    append_raw(*compact, text.size());
                    compact->append(text);
                }
                return true;
            }
            case od::json_type::number: {
                od::number n;
                if (v.get_number().get(n)) return false;
                // A whole number from 0 up reads as unsigned, a negative one as signed, as the
                // document reader gives them.
                switch (n.get_number_type()) {
                    case od::number_type::signed_integer: {
                        const std::int64_t i = n.get_int64();
                        // simdjson gives 5 as signed and 9223372036854775808 as unsigned; both
                        // must end up with the tag 'u'.
                        if (i >= 0) {
                            append_json(json, nlohmann::json(static_cast<std::uint64_t>(i)));
                            if (compact) {
                                compact->push_back('u');
                                append_raw(*compact, static_cast<std::uint64_t>(i));
                            }
                        } else {
                            append_json(json, nlohmann::json(i));
                            if (compact) {
                                compact->push_back('i');
                                append_raw(*compact, i);
                            }
                        }
                        return true;
                    }
                    case od::number_type::unsigned_integer: {
                        const std::uint64_t u = n.get_uint64();
                        append_json(json, nlohmann::json(u));
                        if (compact) {
                            compact->push_back('u');
                            append_raw(*compact, u);
                        }
                        return true;
                    }
                    case od::number_type::floating_point_number: {
                        const double d = n.get_double();
                        append_json(json, nlohmann::json(d));
                        if (compact) {
                            compact->push_back('d');
                            // The double's bytes are compared as they are, so 0.0 and -0.0 have
                            // different forms, as do 1 and 1.0.
                            append_raw(*compact, d);
                        }
                        return true;
                    }
                }
                return false;
            }
            case od::json_type::boolean: {
                bool b = false;
                if (v.get_bool().get(b)) return false;
                json.append(b ? "true" : "false");
                if (compact) compact->push_back(b ? 't' : 'f');
                return true;
            }
            case od::json_type::null: {
                bool null = false;
                // The type is judged by the first character, so a misspelt word starting with n
                // gets this far and is refused here.
                if (v.is_null().get(null) || !null) return false;
                json.append("null");
                if (compact) compact->push_back('n');
                return true;
            }
        }
        return false;
    }

    // Must not be resized during a walk, since members holds a reference to its level across the
    // recursion.
    std::vector<Level> levels_;
};

struct OnDemandReader {
    od::parser parser{kMaxDocument};
    std::string buffer;
    Walker walker;
};

// One reader per thread needs no lock and keeps its memory between reads. A second read on the
// thread overwrites the first one's buffers.
OnDemandReader& thread_on_demand_reader() {
    thread_local OnDemandReader reader;
    return reader;
}

}  // namespace

const StoredObject::Member* StoredObject::find(std::string_view key) const {
    auto it = std::lower_bound(members_.begin(), members_.end(), key,
                               [](const Member& m, std::string_view k) { return m.key < k; });
    return it != members_.end() && it->key == key ? &*it : nullptr;
}

// `text` must not point into `out`, whose bytes are cleared before the text is copied.
bool read_stored_object(std::string_view text, StoredObject& out, bool with_compact) {
    out.bytes_.clear();
    out.spans_.clear();
    out.members_.clear();
    if (text.size() > kMaxDocument) return false;
    OnDemandReader& reader = thread_on_demand_reader();
    // The parser reads up to SIMDJSON_PADDING bytes past the text.
    reader.buffer.assign(text);
    reader.buffer.append(simdjson::SIMDJSON_PADDING, '\0');
    od::document doc;
    // The parser is given the text's length and the padded buffer's size separately, so the
    // padding is not read as JSON.
    if (reader.parser.iterate(reader.buffer.data(), text.size(), reader.buffer.size()).get(doc))
        return false;
    od::object object;
    if (doc.get_object().get(object)) return false;
    Walker& walker = reader.walker;
    walker.with_compact = with_compact;
    if (!walker.members(object, 0)) return false;
    // Nothing but white space may follow the object: the document is read to its end.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return false;
    const Walker::Level& level = walker.level(0);
    // The 40 bytes per member are an allowance for keys, not a limit: a longer key just makes the
    // string grow.
    out.bytes_.reserve(level.json.size() + level.compact.size() + 40 * level.members.size());
    for (const auto& m : level.members) {
        // Key, json and compact bytes lie side by side. {"a":1} without compact forms gives "a1":
        // key at 0, json at 1, an empty compact at 2.
        StoredObject::Span s{};
        s.key = out.bytes_.size();
        s.key_size = m.key.size();
        out.bytes_.append(m.key);
        s.json = out.bytes_.size();
        s.json_size = m.json_size;
        out.bytes_.append(level.json, m.json, m.json_size);
        s.compact = out.bytes_.size();
        s.compact_size = m.compact_size;
        out.bytes_.append(level.compact, m.compact, m.compact_size);
        out.spans_.push_back(s);
    }
    // Views are made once bytes_ has its final contents; taken inside the loop above, they could
    // dangle when it grows.
    const std::string_view all = out.bytes_;
    out.members_.reserve(out.spans_.size());
    for (const auto& s : out.spans_)
        out.members_.push_back({all.substr(s.key, s.key_size), all.substr(s.json, s.json_size),
                                all.substr(s.compact, s.compact_size)});
    return true;
}

}  // namespace quorvel::util
