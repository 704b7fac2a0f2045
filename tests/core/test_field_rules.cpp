// Field rules: defaults, value checks and auto-number texts (no database needed).
#include <gtest/gtest.h>

#include "core/fields.h"

using namespace quorvel;
using store::Value;

namespace {

// Builds the smallest field object these tests need. The name 标题 is fixed because the expected
// messages in the checks below quote it, and arguments left out mean empty config, empty options
// and not required.
Value field(const std::string& type, Value config = Value::object(),
            Value options = Value::object(), bool required = false) {
    return {{"name", "标题"},
            {"type", type},
            {"config", config},
            {"options", options},
            {"is_required", required}};
}

// Text-like types start as "", list-like types as an empty array, checkbox as false, and the other
// types tried here as null. A defaultValue key in config wins by being present, even when it holds
// null: single_line_text with a null default gives null, not "".
TEST(FieldDefaults, TypeEmptyValuesAndConfiguredDefaults) {
    struct Case {
        std::string type;
        Value config;
        Value expected;
    };
    const std::vector<Case> cases = {
        {"single_line_text", Value::object(), ""},
        {"long_text", Value::object(), ""},
        {"rich_text", Value::object(), ""},
        {"email", Value::object(), ""},
        {"phone", Value::object(), ""},
        {"url", Value::object(), ""},
        {"multi_select", Value::object(), Value::array()},
        {"link_to_record", Value::object(), Value::array()},
        {"link", Value::object(), Value::array()},
        {"lookup", Value::object(), Value::array()},
        {"collaborator", Value::object(), Value::array()},
        {"attachment", Value::object(), Value::array()},
        {"checkbox", Value::object(), false},
        {"number", Value::object(), nullptr},
        {"date", Value::object(), nullptr},
        {"formula", Value::object(), nullptr},
        {"auto_number", Value::object(), nullptr},
        {"single_line_text", {{"defaultValue", nullptr}}, nullptr},
        {"single_line_text", {{"defaultValue", "x"}}, "x"},
        {"date", {{"defaultValue", "now"}, {"defaultType", "dynamic"}}, "now"},
        {"number", {{"defaultValue", 0}}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core::get_default_value(field(c.type, c.config)), c.expected)
            << c.type << c.config;
    // A config that is null instead of an object counts as having no default, so the type's own
    // empty value still applies.
    EXPECT_EQ(core::get_default_value(field("checkbox", nullptr)), false);
    // An unknown type must throw; returning null would make it look like a number or date without
    // a default.
    EXPECT_THROW(core::get_default_value(field("spreadsheet")), std::invalid_argument);
    // Pins the size of the type list, so adding or removing a field type means changing this
    // number too.
    EXPECT_EQ(core::field_types().size(), 29u);
}

// Required turns away null only: "" and an empty array pass. A number field refuses the text "12"
// but takes true, and the email and url checks let values that are not text through.
TEST(FieldChecks, RulesAndTheirFixedMessages) {
    struct Case {
        std::string type;
        bool required;
        Value value;
        bool valid;
        // Null means that the check must give no message at all.
        const char* message;
    };
    const std::vector<Case> cases = {
        {"single_line_text", true, nullptr, false, "字段 \"标题\" 为必填项"},
        {"single_line_text", true, "", true, nullptr},
        {"multi_select", true, Value::array(), true, nullptr},
        {"number", false, "12", false, "字段 \"标题\" 必须是数字"},
        {"number", false, true, true, nullptr},
        {"number", false, 1.5, true, nullptr},
        {"number", false, nullptr, true, nullptr},
        {"currency", false, "abc", true, nullptr},
        {"email", false, "", true, nullptr},
        {"email", false, "a.b+c@mail.example.org", true, nullptr},
        {"email", false, "a@b.c", false, "字段 \"标题\" 必须是有效的邮箱地址"},
        {"email", false, "a@b.cn\n", true, nullptr},
        {"email", false, "ann@@x.io", false, "字段 \"标题\" 必须是有效的邮箱地址"},
        {"email", false, 0, true, nullptr},
        {"url", false, "http://a", false, "字段 \"标题\" 必须是有效的 URL"},
        {"url", false, "http://ab", true, nullptr},
        {"url", false, "https://example.com/path?q=1", true, nullptr},
        {"url", false, "ftp://example.com", false, "字段 \"标题\" 必须是有效的 URL"},
        {"url", false, "http://exa mple.com", false, "字段 \"标题\" 必须是有效的 URL"},
        {"url", false, "http:///x", false, "字段 \"标题\" 必须是有效的 URL"},
        {"url", false, Value::array(), true, nullptr},
        {"url", false, "http://a b", true, nullptr},
        {"url", false, "https://ab\n", true, nullptr},
        {"email", false, "a@b-c.d.io", true, nullptr},
        {"email", false, "a@b.io1", false, "字段 \"标题\" 必须是有效的邮箱地址"},
        {"email", false, "a@.io", false, "字段 \"标题\" 必须是有效的邮箱地址"},
        {"email", false, "a@..io", true, nullptr},
        {"email", false, "@b.io", false, "字段 \"标题\" 必须是有效的邮箱地址"},
        // Long texts are read without exhausting the stack.
        {"email", false, std::string(300000, 'a') + "@b.io", true, nullptr},
        {"url", false, "https://" + std::string(300000, 'a'), true, nullptr},
    };
    for (const auto& c : cases) {
        auto r = core::validate_value(field(c.type, Value::object(), Value::object(), c.required),
                                      c.value);
        EXPECT_EQ(r.valid, c.valid) << c.type << " " << c.value;
        // A missing message becomes "" through value_or, so it shows up as a failed comparison and
        // the loop goes on to the next row.
        if (c.message)
            EXPECT_EQ(r.message.value_or(""), c.message) << c.type << " " << c.value;
        else
            EXPECT_FALSE(r.message.has_value()) << c.type << " " << c.value;
    }
}

// Each setting is looked up by itself. digitLength is 3 because config comes before the 9 in
// options, suffix comes from options, and the null prefix in options falls back to "". A field of
// another type gives an empty object, whatever its config holds.
TEST(AutoNumbers, SettingsComeFromConfigThenOptionsThenDefaults) {
    EXPECT_EQ(core::get_auto_number_config(field("number", {{"prefix", "A"}})), Value::object());
    Value c = core::get_auto_number_config(
        field("auto_number", {{"digitLength", 3}},
              {{"prefix", nullptr}, {"suffix", "-S"}, {"digitLength", 9}}));
    EXPECT_EQ(c, Value({{"prefix", ""},
                        {"suffix", "-S"},
                        {"digitLength", 3},
                        {"includeDate", false},
                        {"dateFormat", "YYYYMMDD"},
                        {"startNumber", 1}}));
}

TEST(AutoNumbers, Texts) {
    using namespace std::chrono;
    // The month and day have one digit each, so the expected texts also prove the zero filling
    // (20250309). The type is spelled std::chrono::day because the variable being declared already
    // hides the short name here.
    const year_month_day day{year{2025}, month{3}, std::chrono::day{9}};
    struct Case {
        Value config;
        std::int64_t sequence;
        std::string expected;
    };
    // The parts join as prefix, date, hyphen, padded number, suffix: "A-" + "2025" + "-" + "0007"
    // + "-Z". digitLength is a minimum width, so 123 with width 2 stays "123". The format "DD/MM"
    // is not recognised and falls back to YYYYMMDD.
    const std::vector<Case> cases = {
        {Value::object(), 7, "7"},
        {{{"digitLength", 4}}, 7, "0007"},
        {{{"digitLength", 2}}, 123, "123"},
        {{{"prefix", "A-"},
          {"suffix", "-Z"},
          {"digitLength", 4},
          {"includeDate", true},
          {"dateFormat", "YYYY"}},
         7,
         "A-2025-0007-Z"},
        {{{"includeDate", true}}, 1, "20250309-1"},
        {{{"includeDate", true}, {"dateFormat", "YYYYMM"}}, 1, "202503-1"},
        {{{"includeDate", true}, {"dateFormat", "YYMMDD"}}, 1, "250309-1"},
        {{{"includeDate", true}, {"dateFormat", "DD/MM"}}, 1, "20250309-1"},
        {{{"includeDate", false}, {"dateFormat", "YYYY"}}, 5, "5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core::generate_auto_number(field("auto_number", c.config), c.sequence, day),
                  c.expected)
            << c.config;
    // Other field types give the plain sequence.
    EXPECT_EQ(core::generate_auto_number(field("number", {{"prefix", "X"}}), 12, day), "12");
    // Without a record date the server's local date stands in: eight digits and a hyphen.
    const std::string now_text =
        core::generate_auto_number(field("auto_number", {{"includeDate", true}}), 3);
    // Only the shape can be checked, since the date depends on the day of the run: 8 digits, the
    // hyphen and "3" make 10 characters.
    EXPECT_EQ(now_text.size(), 10u);
    EXPECT_EQ(now_text.substr(8), "-3");
}

}  // namespace
