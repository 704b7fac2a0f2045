// Text helpers of the formula language: UTF-8 code points, white space, case
// mapping, linear-time search, number readings and the text forms of numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::formulas::text {

// Decodes the code point that starts at byte i and moves i past it. A byte that
// does not start a valid sequence reads as U+FFFD and is skipped alone.
char32_t decode(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t c);
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);

bool is_ascii(std::string_view s);
// Number of code points (continuation bytes are not counted).
std::size_t length(std::string_view s);
// Byte offset of code point index idx (idx at most the length).
std::size_t offset_of(std::string_view s, std::size_t idx);
// Code point index of byte offset off (off on a code point boundary).
std::size_t index_of(std::string_view s, std::size_t off);

// White space as the language knows it (tabs, line breaks, separators and the
// Unicode blanks).
bool is_space(char32_t c);
std::string_view strip(std::string_view s);

// Unicode decimal digits (general category Nd); -1 for anything else.
int digit_value(char32_t c);

std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);

// First occurrence of needle at or after byte offset from, in time linear in
// the sizes; npos when there is none.
std::size_t find(std::string_view hay, std::string_view needle, std::size_t from = 0);
// s repeated n times (n * s.size() bytes must fit in memory).
std::string repeat(std::string_view s, std::size_t n);
// Byte offset of the n-th occurrence (n >= 1) of a non-empty needle, counting
// overlapping occurrences, in linear time; npos when there are fewer.
std::size_t find_nth(std::string_view hay, std::string_view needle, std::uint64_t n);

// Whole-number reading of a text: optional sign, decimal digits (any script),
// single underscores between digits, white space around. Empty when the text
// does not read or the number leaves 64 bits.
std::optional<std::int64_t> parse_whole(std::string_view s);
// Decimal reading of a text: plain or exponent notation, "inf", "infinity" and
// "nan" in any letter case, same signs, underscores and white space.
std::optional<double> parse_decimal(std::string_view s);
// Reads an ASCII decimal number already known to be well formed.
double strtod_c(const std::string& ascii);

// The shortest text that reads back to the same double: "3.0", "0.1", "1e-05",
// "1e+16", "inf", "nan".
std::string format_float(double d);
void append_float(std::string& out, double d);

// A text in literal notation: single quote marks unless the text holds one and
// no double quote mark; backslash escapes for the quote mark, the backslash and
// characters that do not print.
void append_literal(std::string& out, std::string_view s);
// A JSON string with every character outside ASCII written as a \u escape.
void append_json_string(std::string& out, std::string_view s);

}  // namespace quorvel::formulas::text
