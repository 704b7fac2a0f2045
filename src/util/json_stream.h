// Stored JSON objects read straight into reply text, without building a document: each member
// of the object comes out as its key and its value written exactly as util::append_json writes the
// value that the stored text parses to (nested members in sorted key order, the same escapes and
// number forms), with, when asked, the value's compact form (see below).
//
//   util::StoredObject record;
//   if (util::read_stored_object(text, record, true))
//       for (const auto& m : record.members()) { /* m.key, m.json, m.compact */ }
//   else { /* parse the text the usual way: the reader does not take it */ }
//
// The compact form tags each value and gives lengths, so that equal forms mean equal values:
// 'n' null; 't'/'f' booleans; 'i' and an int64 for a negative whole number, 'u' and a uint64 for
// a whole number from 0 up; 'd' and a double; 's', a size_t length and the bytes of a text; 'a', a
// size_t count and the items; 'o', a size_t count and, in key order, each key as a size_t length
// and its bytes followed by the member's value. Integers are written in the machine's byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::util {

class StoredObject {
  public:
    struct Member {
        std::string_view key, json, compact;
    };
    // The object's members, sorted by key (no key twice). Valid until the next read into this
    // object.
    const std::vector<Member>& members() const { return members_; }
    // The member named `key`, or null.
    const Member* find(std::string_view key) const;

  private:
    friend bool read_stored_object(std::string_view, StoredObject&, bool);
    struct Span {
        std::size_t key, key_size, json, json_size, compact, compact_size;
    };
    std::string bytes_;
    std::vector<Span> spans_;
    std::vector<Member> members_;
};

// Reads the JSON object in `text` into `out`. False (leaving `out` empty) when the text is not
// one this reader takes, so that the caller reads it the usual way: it is not an object, is not
// well-formed JSON or UTF-8, repeats a key in any object, holds a number beyond 64 bits or out of
// the double range, nests deeper than 64 levels, or is larger than 1 MiB.
bool read_stored_object(std::string_view text, StoredObject& out, bool with_compact);

}  // namespace quorvel::util
