/*
 * Checks the table returned by MESSAGES() as data, along with the lookups has_key and
 * message_text. One test pins the set of keys by number, spelling and hash, the next walks both
 * texts of each row and compares what placeholders() finds in them, and the last compares chosen
 * rows word for word. The expected numbers describe the whole table, so adding or dropping a
 * message means updating the row count and the key hash, and often the placeholder totals too.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "i18n/i18n.h"

namespace quorvel::i18n {
namespace {

// Placeholders of a text: the insides of every "{...}" pair.
std::multiset<std::string> placeholders(std::string_view text) {
    // The inside may hold no brace itself, so "{{0}}" gives "0" from its inner pair, and a bare
    // "{}" gives an empty string.
    static const std::regex re(R"(\{([^{}]*)\})");
    std::multiset<std::string> out;
    // The regex iterator keeps pointing into this copy, so it has to outlive the loop.
    std::string s(text);
    for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator();
         ++it) {
        out.insert((*it)[1].str());
    }
    return out;
}

// Digits only. The empty string is refused first, because find_first_not_of would find nothing
// wrong with it; an unnumbered "{}" therefore does not count as a number.
bool is_number(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

TEST(Catalogue, HoldsExactlyTheKnownKeys) {
    const auto& rows = MESSAGES();
    // Fatal on a mismatch, so front() below is never called on an empty table.
    ASSERT_EQ(rows.size(), 1012u);
    EXPECT_EQ(rows.front().key, "operation_success");

    // The set does two jobs: a failed insert exposes a duplicate, and its sorted order makes the
    // hash below independent of the order of the rows. It holds views, not copies of the keys.
    std::set<std::string_view> keys;
    static const std::regex snake("[a-z0-9_]{1,64}");
    for (const auto& m : rows) {
        EXPECT_TRUE(keys.insert(m.key).second) << "duplicate key " << m.key;
        EXPECT_TRUE(std::regex_match(std::string(m.key), snake)) << m.key;
    }
    // Fingerprint (FNV-1a 64) of the sorted key list: any key added, dropped or misspelt
    // changes it.
    std::uint64_t h = 0xcbf29ce484222325ull;
    bool first = true;
    for (std::string_view k : keys) {
        // A line break is hashed between keys but not before the first. Without it the lists "ab",
        // "c" and "a", "bc" would give the same hash.
        if (!first) h = (h ^ '\n') * 0x100000001b3ull;
        first = false;
        // Reading bytes as unsigned keeps a value above 127 from being sign-extended into the
        // upper bits of the hash.
        for (unsigned char c : k) h = (h ^ c) * 0x100000001b3ull;
    }
    // Covers keys only: rewording a text leaves this value alone, while renaming a key changes it
    // even though the row count stays the same.
    EXPECT_EQ(h, 0xdeeede6c43cb3eeeull);

    // The keys cut at 64 characters are used in their cut form; the one exact-64 key is whole.
    for (const char* k : {"failed_create_workflow_template_check_whether_template_table_exi",
                          "failed_save_template_check_whether_workflow_exists_whether_permi",
                          "inline_webhook_does_not_support_redelivery_configuration_not_per",
                          "result_variable_name_alphanumeric_underscore_start_letter_unders",
                          "password_reset_successfully_notify_user_change_password_promptly",
                          "pdf_renderer_not_installed", "spreadsheet_library_not_installed"}) {
        EXPECT_TRUE(has_key(k)) << k;
    }
    // Lookup neither folds case nor trims blanks.
    EXPECT_FALSE(has_key("Operation_Success"));
    EXPECT_FALSE(has_key("operation_success "));
}

TEST(Catalogue, EveryTextIsWellFormedWithTheSamePlaceholdersInBothLanguages) {
    std::set<std::string> names;
    int positional = 0;
    for (const auto& m : MESSAGES()) {
        for (std::string_view t : {m.zh_cn, m.en_us}) {
            // Fatal, because front() and back() on an empty view are undefined.
            ASSERT_FALSE(t.empty()) << m.key;
            EXPECT_NE(t.front(), ' ') << m.key;
            EXPECT_NE(t.back(), ' ') << m.key;
            EXPECT_EQ(t.find_first_of("\t\r\n"), std::string_view::npos) << m.key;
        }
        auto zh = placeholders(m.zh_cn);
        auto en = placeholders(m.en_us);
        // Compared as multisets: "{0} {1}" agrees with "{1} {0}", since word order differs between
        // languages, but "{0} {0}" does not agree with "{0}".
        EXPECT_EQ(zh, en) << m.key;
        // The password text lists "{}" among its special characters. That is literal text, and it
        // would otherwise enter `names` as an empty name.
        if (m.key == "password_require_special" || en.empty()) continue;
        bool any_number = false, any_name = false;
        for (const auto& p : en) {
            (is_number(p) ? any_number : any_name) = true;
            if (!is_number(p)) names.insert(p);
        }
        EXPECT_FALSE(any_number && any_name) << "mixed placeholders in " << m.key;
        // Counts messages, not placeholders: a text with {0} and {1} adds one.
        if (any_number) ++positional;
    }
    EXPECT_EQ(positional, 118);
    // An exact match in both directions: a new placeholder name has to be added here, and one that
    // no text uses any more has to go.
    EXPECT_EQ(names, (std::set<std::string>{
                         "count",  "current",  "detail",     "entry",     "error",
                         "field",  "host",     "id",         "limit",     "min_length",
                         "name",   "path",     "plugin_id",  "range",     "registration_time",
                         "scheme", "scope",    "status",     "supported", "table",
                         "type",   "uploaded", "user_email", "user_name", "version",
                         "window"}));
}

TEST(Catalogue, GivenTextsAreExact) {
    struct Row {
        const char* key;
        const char* zh;
        const char* en;
    };
    const Row rows[] = {
        {"operation_success", "操作成功", "Operation successful"},
        {"no_permission_access_base_3", "无权访问该 Base", "No permission to access this base"},
        {"user", "用户", "User"},
        {"password_require_special", "密码必须包含特殊字符 (!@#$%^&*()_+-=[]{}|;:,.<>?/)",
         "Password must contain special characters (!@#$%^&*()_+-=[]{}|;:,.<>?/)"},
        {"empty_result_action_skip_error", "empty_result_action 必须为 'skip' 或 'error'",
         "empty_result_action must be 'skip' or 'error'"},
        {"link_conflict_existing_type", "已存在不同类型的关联字段 \"{0}\"，类型为 {1}",
         "A link field \"{0}\" with a different type already exists, type: {1}"},
        {"notify_fixed_recipients_required", "站内信节点选择了「指定成员」，请至少选择一名成员",
         "The notification node uses \"Specific members\", please select at least one member"},
        {"plugin_version_invalid",
         "version 字段 \"{version}\" 不是合法的语义化版本号（需 x.y.z 形式，如 1.0.0）",
         "The version field \"{version}\" is not a valid semantic version (expected x.y.z, e.g. "
         "1.0.0)"},
        {"plugin_engines_incompatible",
         "当前宿主版本 {host} 不满足插件声明的引擎兼容范围 engines.quorvel: "
         "\"{range}\"（请升级宿主或放宽插件声明）",
         "Host version {host} does not satisfy the plugin engines.quorvel range \"{range}\"; "
         "upgrade the host or relax the plugin declaration"},
        {"result_variable_name_alphanumeric_underscore_start_letter_unders",
         "结果变量名必须为字母数字下划线且以字母或下划线开头（≤64 字符）",
         "The result variable name must be alphanumeric/underscore and start with a letter or "
         "underscore (max 64 characters)"},
        {"notification_register_content",
         "您好 {user_name}，感谢您注册 Quorvel 账户！我们很高兴您加入我们。您的账户信息：邮箱 "
         "{user_email}，注册时间 {registration_time}。",
         "Hi {user_name}, thank you for registering your Quorvel account! We are glad to have you "
         "with us. Your account information: Email: {user_email}, Registration time: "
         "{registration_time}."},
        {"plugin_proxy_response_too_large", "上游响应超过 {limit} 字节上限",
         "The upstream response exceeds {limit} bytes"},
        {"untitled_record", "未命名记录", "Untitled record"},
        {"request_body_timeout", "请求体传输过慢或已中断，未在限定时间内送达，连接已关闭",
         "The request body came too slowly or stopped and did not arrive in time; the connection "
         "was closed"},
        {"request_body_too_large", "请求体超过 {limit} 的大小上限",
         "The request body exceeds the {limit} size limit"},
    };
    for (const auto& r : rows) {
        // Comparing optionals makes a failed lookup show up as a plain mismatch, and string_view
        // compares the characters, not the pointers.
        EXPECT_EQ(message_text(r.key, "zh-CN"), std::optional<std::string_view>(r.zh)) << r.key;
        EXPECT_EQ(message_text(r.key, "en-US"), std::optional<std::string_view>(r.en)) << r.key;
    }
    // message_text reports an unknown language as no value; the fall back to Chinese happens in
    // translate_to.
    EXPECT_EQ(message_text("operation_success", "fr-FR"), std::nullopt);
    EXPECT_EQ(message_text("no_such_key", "zh-CN"), std::nullopt);
}

}  // namespace
}  // namespace quorvel::i18n
