// Random (version 4) UUIDs in canonical lower-case text, and the lenient parse used
// where a text is given for an identifier.
#pragma once

#include <optional>
#include <string>

namespace quorvel::util {

std::string uuid4();
// True when `text` parses as a UUID: 32 hexadecimal digits in any case, hyphens optional,
// optionally in braces or written as a "urn:uuid:" name.
bool is_uuid(const std::string& text);
// True when `text` is in a form both databases take as a UUID value unchanged: 32 hexadecimal
// digits in any case, optionally in braces, with a hyphen allowed after any group of four digits.
// The "urn:uuid:" name and other hyphen placements parse but must be canonicalised first.
bool is_plain_uuid(const std::string& text);
// The canonical lower-case form of a parseable text.
std::optional<std::string> canonical_uuid(const std::string& text);
// The strict form only: 8-4-4-4-12 hexadecimal digits (in any case) with their hyphens.
bool is_hyphenated_uuid(const std::string& text);

}  // namespace quorvel::util
