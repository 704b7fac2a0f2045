// Values of the formula language.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::formulas {

enum class Kind : std::uint8_t {
    Blank,     // JSON null, NULL, BLANK(), functions without a result
    Boolean,   // counts as 1 or 0 where numbers are accepted
    Integer,   // whole number, 64 bits
    Float,     // floating number, double precision
    Text,      // UTF-8; lengths and positions count code points
    Date,      // a calendar day
    DateTime,  // microseconds; with the UTC zone (NOW) or without zone
    List,
    Object,  // members in the order they were given
    Error,   // the error value of NA() and ERROR(): an ordinary value with a message
};

class Value;
using List = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;

// An immutable value. Texts, lists, objects and error messages are shared
// between copies, so copying a value never copies its content.
class Value {
  public:
    Value() noexcept : kind_(Kind::Blank), zoned_(false), i_(0) {}

    static Value blank() noexcept { return Value(); }
    static Value boolean(bool b) noexcept;
    static Value integer(std::int64_t i) noexcept;
    static Value real(double d) noexcept;
    static Value text(std::string s);
    // Days since 1970-01-01.
    static Value date(std::int32_t days) noexcept;
    // Microseconds since 1970-01-01T00:00:00 of the clock (UTC when utc_zone).
    static Value date_time(std::int64_t micros, bool utc_zone) noexcept;
    static Value list(List items);
    static Value object(Object members);
    static Value error(std::string message);

    Kind kind() const noexcept { return kind_; }
    bool is_blank() const noexcept { return kind_ == Kind::Blank; }
    bool is_text() const noexcept { return kind_ == Kind::Text; }
    // A whole or floating number (not a boolean).
    bool is_number() const noexcept { return kind_ == Kind::Integer || kind_ == Kind::Float; }
    // A number or a boolean.
    bool is_numeric() const noexcept {
        return kind_ == Kind::Boolean || kind_ == Kind::Integer || kind_ == Kind::Float;
    }

    bool as_bool() const noexcept { return b_; }
    std::int64_t as_int() const noexcept { return i_; }
    double as_float() const noexcept { return f_; }
    // A boolean, whole or floating number as a double.
    double to_double() const noexcept;
    const std::string& as_text() const noexcept;
    const std::string& error_message() const noexcept;
    std::int32_t days() const noexcept { return static_cast<std::int32_t>(i_); }
    std::int64_t micros() const noexcept { return i_; }
    bool has_zone() const noexcept { return zoned_; }
    const List& as_list() const noexcept;
    const Object& as_object() const noexcept;

    // Identity of the shared content (texts, lists, objects), for fast equality.
    const void* content() const noexcept { return heap_.get(); }

  private:
    Kind kind_;
    bool zoned_;
    union {
        bool b_;
        std::int64_t i_;
        double f_;
    };
    std::shared_ptr<const void> heap_;
};

// Truth: blank, false, 0, 0.0, the empty text, list and object are false.
bool is_true(const Value& v) noexcept;
// Equality of the language (1, 1.0 and TRUE are equal; an error value equals
// nothing; a date never equals a date-time).
bool equals(const Value& a, const Value& b) noexcept;

// The text form: "None", "True", "3.0", "1e-05", "2024-03-15",
// "2024-03-15 08:30:00.123456+00:00", "['a', 'b']", an error value's message.
std::string to_text(const Value& v);
// JSON text with the separators ", " and ": ", characters outside ASCII as \u
// escapes and values without a JSON form (dates, date-times, error values,
// infinities excepted) written as their text form in a string; sort_keys orders
// object members by key. Not-a-number and infinities are written NaN, Infinity
// and -Infinity.
std::string to_json_text(const Value& v, bool sort_keys);

// A record value: null is blank, numbers without fraction or exponent are
// whole (floating when they leave 64 bits), strings are texts, arrays lists and
// objects objects. Nesting deeper than 256 levels reads as blank.
Value from_json(const nlohmann::json& j);
Value from_json(const nlohmann::ordered_json& j);

// Chinese name of a kind, used in failure texts.
std::string_view kind_name(Kind k) noexcept;

}  // namespace quorvel::formulas
