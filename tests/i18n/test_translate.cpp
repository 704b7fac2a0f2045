/*
 * Checks how a key becomes finished text: a language is chosen, the text is looked up, and its
 * placeholders are filled from JSON values. The first tests cover the choice of language and what
 * comes back for unknown keys, the later ones the filling and the text form of each kind of value.
 * The request language stays with the thread until it is cleared, so the fixture clears it after
 * each test.
 */
#include <gtest/gtest.h>

#include <string>

#include "i18n/i18n.h"

namespace quorvel::i18n {
namespace {

using nlohmann::json;

class Translate : public ::testing::Test {
  protected:
    // Runs even when a fatal assertion ends the test early, so a language set there does not reach
    // the next test on this thread.
    void TearDown() override { clear_request_language(); }
};

TEST_F(Translate, FallsBackToChineseThenToTheKeyItself) {
    EXPECT_EQ(translate_to("zh-CN", "operation_success"), "操作成功");
    EXPECT_EQ(translate_to("en-US", "operation_success"), "Operation successful");
    // A language other than the two gives the Chinese text.
    EXPECT_EQ(translate_to("fr-FR", "operation_success"), "操作成功");
    // parse_accept_language turns a bare "en" into "en-US", but translate_to takes the full code
    // only, so "en" falls back like any other unknown language.
    EXPECT_EQ(translate_to("en", "operation_success"), "操作成功");
    // Keys are matched exactly: anything else passes through as it is.
    EXPECT_EQ(translate_to("en-US", "Operation_Success"), "Operation_Success");
    // Because a non-key returns unchanged, text that has already been translated can pass through
    // translate again.
    EXPECT_EQ(translate("已经翻译好的文本"), "已经翻译好的文本");
    EXPECT_EQ(translate(""), "");
    // Without values the placeholders stay as they stand.
    EXPECT_EQ(translate("request_too_frequent"), "请求过于频繁，请 {0}后再试");
    EXPECT_EQ(translate("password_require_special"),
              "密码必须包含特殊字符 (!@#$%^&*()_+-=[]{}|;:,.<>?/)");
    // An empty list counts as no values at all, not as a failed filling.
    EXPECT_EQ(translate("request_too_frequent", json::array()), "请求过于频繁，请 {0}后再试");
}

TEST_F(Translate, UsesTheRequestLanguage) {
    set_request_language("en-US");
    // A JSON object supplies named values, a JSON array positional ones.
    EXPECT_EQ(translate("password_min_length", {{"min_length", 8}}),
              "Password must be at least 8 characters");
    EXPECT_EQ(translate("cannot_convert_field_type", json::array({"text", "number"})),
              "Cannot convert text to number");
    // An explicit language wins over the request language.
    EXPECT_EQ(translate_to("zh-CN", "cannot_convert_field_type", json::array({"文本", "数字"})),
              "不能将 文本 转换为 数字");
    clear_request_language();
    EXPECT_EQ(translate("password_min_length", {{"min_length", 8}}), "密码长度至少为 8 位");
}

TEST_F(Translate, FillsNamedValuesInEitherOrder) {
    json user = {{"user_name", "Ann"},
                 {"user_email", "ann@example.com"},
                 {"registration_time", "2024-05-01 10:00:00"}};
    EXPECT_EQ(translate_to("en-US", "notification_register_content", user),
              "Hi Ann, thank you for registering your Quorvel account! We are glad to have you "
              "with us. Your account information: Email: ann@example.com, Registration time: "
              "2024-05-01 10:00:00.");
    json plugin = {{"plugin_id", "com.example.x"}, {"version", "1.2.0"}};
    // The English text puts the version first and the Chinese one the plugin id; values matched by
    // name serve both.
    EXPECT_EQ(translate_to("en-US", "plugin_version_already_installed", plugin),
              "Version 1.2.0 of plugin com.example.x is already installed");
    EXPECT_EQ(translate_to("zh-CN", "plugin_version_already_installed", plugin),
              "插件 com.example.x 的 1.2.0 版本已安装");
    // translate_values takes positional and named values apart, with null for a kind not given.
    // Its first argument may be a key, as here, or a plain text, as in the table of cases below.
    EXPECT_EQ(translate_values("inverse_link_field_name", nullptr, {{"table", "Orders"}}, "en-US"),
              "Link from Orders");
}

TEST_F(Translate, FailedFillingLeavesTheTextUnchanged) {
    struct Case {
        const char* text;
        // nlohmann::json reads a braced list as an object when each item is a pair starting with a
        // string, otherwise as an array: {"a", "b"} is a list of two, {{"n", 3}} an object.
        json positional;
        json named;
        const char* expected;
    };
    const Case cases[] = {
        // filled: positional, automatic, escaped braces, extra values ignored, one pass only
        {"{0} and {1}", {"a", "b"}, nullptr, "a and b"},
        {"{1}{0}{1}", {"a", "b"}, nullptr, "bab"},
        {"{} then {}", {"x", "y", "unused"}, nullptr, "x then y"},
        {"{{0}} is {0}", {7}, nullptr, "{0} is 7"},
        {"{0}{1}", {"{1}", "x"}, nullptr, "{1}x"},
        {"{name}", nullptr, {{"name", "{0}"}, {"other", 1}}, "{0}"},
        {"{n} of {0}", {"all"}, {{"n", 3}}, "3 of all"},
        {"no placeholder", {"v"}, nullptr, "no placeholder"},
        // failures: the text comes back with all its placeholders
        {"不能将 {0} 转换为 {1}", {"text"}, nullptr, "不能将 {0} 转换为 {1}"},
        {"{table}", nullptr, {{"name", "x"}}, "{table}"},
        {"{table} {0}", {"x"}, nullptr, "{table} {0}"},
        {"{0} {}", {"a", "b"}, nullptr, "{0} {}"},
        {"{} {1}", {"a", "b"}, nullptr, "{} {1}"},
        {"open { brace", {"a"}, nullptr, "open { brace"},
        {"close } brace {0}", {"a"}, nullptr, "close } brace {0}"},
        {"{0", {"a"}, nullptr, "{0"},
    };
    for (const auto& c : cases) {
        // Filling is all or nothing: "{table} {0}" with only "x" given keeps its {0} as well.
        // Numbered and automatic placeholders may not meet in one text, so "{0} {}" fails, while a
        // name beside a number, as in "{n} of {0}", is filled. Inserted values are not scanned
        // again: "{0}{1}" with "{1}" and "x" gives "{1}x".
        EXPECT_EQ(translate_values(c.text, c.positional, c.named, "en-US"), c.expected)
            << "text: " << c.text;
    }
    // A key whose filling fails gives its unfilled text.
    EXPECT_EQ(translate_to("en-US", "cannot_convert_field_type", json::array({"text"})),
              "Cannot convert {0} to {1}");
}

TEST_F(Translate, InsertsValuesInTheirTextForm) {
    struct Case {
        json value;
        const char* text;
    };
    // The JSON type decides the form: the integer 50 gives "50", while 52428800.0 / 1024 / 1024 is
    // a floating 50 and gives "50.0". Among the floating values, 2.5e-4 and 1e15 are written out
    // in full, whereas 1e-5 and 1e16 take an exponent of at least two digits.
    const Case cases[] = {
        {52428800.0 / 1024 / 1024, "50.0"},
        {50, "50"},
        {-3, "-3"},
        {json(18446744073709551615ull), "18446744073709551615"},
        {0.1, "0.1"},
        {1.0 / 3, "0.3333333333333333"},
        {-2.0, "-2.0"},
        {0.0, "0.0"},
        {2.5e-4, "0.00025"},
        {1e-5, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.25e21, "1.25e+21"},
        {123456789.125, "123456789.125"},
        {"text", "text"},
    };
    for (const auto& c : cases) {
        // Checked twice, directly and inside a text, so that filling is held to the same form as
        // value_text.
        EXPECT_EQ(value_text(c.value), c.text) << c.value.dump();
        EXPECT_EQ(translate_to("en-US", "file_size_exceed_limit", json::array({c.value})),
                  std::string("File size exceeds the limit (") + c.text + "MB)");
    }
    // A single value that is neither list nor object is the one positional value.
    EXPECT_EQ(translate_to("en-US", "records_created_success", 3),
              "Successfully created 3 records");
}

}  // namespace
}  // namespace quorvel::i18n
