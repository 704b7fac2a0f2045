// Shared pieces of the entities: rows are JSON objects keyed by column name, read and written
// through the store's row mapping (store::insert_row, update_row, select_rows, find_row).
#pragma once

#include <string>

#include "store/schema.h"

namespace quorvel::core {

using store::Value;

// ISO 8601 text of a stored time ("+00:00" when the database kept the zone), or null.
Value iso_time(const Value& stored);
// The stored JSON value, or `empty` ({} or []) when it is null.
Value json_or(const Value& stored, const Value& empty);
// The member of a row, or null when the row lacks it.
const Value& member(const Value& row, const char* name);
// Empty as the rules understand it: null, "", 0, false, [] or {}.
bool is_empty_value(const Value& v);
// The text form of a value as the rules show it: texts unchanged, integers in decimal, other
// numbers as the shortest text that reads back the same (keeping ".0"), true/false as
// "True"/"False", lists and objects as JSON text.
std::string value_text(const Value& v);
// The text of a stored id or value: texts unchanged, "" for null, value_text for the rest.
std::string text_of(const Value& v);
// The text of a stored id for comparing ids: a UUID text in its canonical lower-case form,
// another text unchanged, "" for anything but a text.
std::string id_text(const Value& v);
// The text of a JSON text value; "" for any other kind.
std::string string_or_empty(const Value& v);
// The text of a JSON text value; `fallback` for any other kind.
std::string string_or(const Value& v, const std::string& fallback);
// Lower-cases a text (Unicode case mapping).
std::string lower(const std::string& text);
// Hexadecimal SHA-256 of a text.
std::string sha256_hex(const std::string& text);
// 32 random bytes from a secure source as URL-safe Base64 without padding (43 characters).
std::string url_safe_token();
// A text for an SQL LIKE pattern that matches itself: backslash, "%" and "_" are escaped with a
// backslash (the statement names it with ESCAPE).
std::string escape_like_pattern(const std::string& text);
// The number of entries before page `page` (counted from 1) of pages of `per_page` entries:
// 0 for a page below 1, and held at the largest whole number instead of overflowing, so a
// client's page number can never make an offset negative.
long long page_offset(long long page, long long per_page);

}  // namespace quorvel::core
