/*
 * Holds the fixed catalogue of field types, with the rules, labels and configuration keys that go
 * with each, and answers lookups by name or group. The table is built and checked on first use and
 * then kept unchanged for the life of the program. All lookups pass through field_type_specs(), so
 * none can see an unchecked table. They scan it in order, and pointers and references they return
 * point into that one shared copy.
 */
#include "core/field_types.h"

#include <set>
#include <stdexcept>

namespace quorvel::core {

namespace {

using G = FieldGroup;
using E = EmptyValue;
using D = DefaultRule;
using V = ValueRule;
using I = ImportRule;

// Entries are filled by position: rules, then three flags, then label, icon, description and
// configuration keys. Swapping two neighbouring flags or strings still compiles, and check()
// catches only some such slips. The group does not settle the other rules: number and currency are
// both Numeric, but only number has V::Number. Row order is also the order in which
// field_types_of() returns names.
std::vector<FieldTypeSpec> make_table() {
    // clang-format off
    return {
        {"single_line_text", G::Text, E::Text, D::Text, V::Any, I::Text, false, true, false, "单行文本",
         "text", "单行文本输入", {"default_value", "placeholder"}},
        {"long_text", G::Text, E::Text, D::Text, V::Any, I::Text, false, true, false, "多行文本",
         "align-left", "多行文本输入", {"default_value", "placeholder", "max_length"}},
        {"rich_text", G::Text, E::Text, D::Text, V::Any, I::Text, false, true, false, "富文本",
         "file-text", "富文本编辑器", {"default_value"}},
        {"number", G::Numeric, E::Null, D::Number, V::Number, I::Number, false, true, false, "数字",
         "hash", "数值输入", {"default_value", "precision", "min", "max", "format"}},
        {"currency", G::Numeric, E::Null, D::Number, V::Any, I::Number, false, true, false, "货币",
         "dollar-sign", "货币金额", {"default_value", "currency_symbol", "precision"}},
        {"percent", G::Numeric, E::Null, D::Number, V::Any, I::Number, false, true, false, "百分比",
         "percent", "百分比值", {"default_value", "precision"}},
        {"rating", G::Numeric, E::Null, D::Number, V::Any, I::Number, false, true, false, "评分",
         "star", "星级评分", {"max_rating", "icon"}},
        {"date", G::Date, E::Null, D::Date, V::Any, I::Date, false, true, false, "日期", "calendar",
         "日期选择", {"default_value", "format", "include_time"}},
        {"date_time", G::Date, E::Null, D::Date, V::Any, I::DateTime, false, true, false, "日期时间",
         "clock", "日期时间选择", {"default_value", "format", "time_zone"}},
        {"duration", G::Numeric, E::Null, D::Number, V::Any, I::Number, false, true, false, "时长",
         "watch", "时间时长", {"format"}},
        {"single_select", G::Other, E::Null, D::Option, V::Any, I::Option, false, true, true, "单选",
         "circle", "单选下拉框", {"choices", "default_value", "allow_add"}},
        {"multi_select", G::Other, E::List, D::Options, V::Any, I::Options, false, true, true, "多选",
         "check-square", "多选下拉框", {"choices", "default_value", "allow_add"}},
        {"checkbox", G::Other, E::False, D::Boolean, V::Any, I::Boolean, false, true, false, "复选框",
         "check", "布尔值复选框", {"default_value"}},
        {"link_to_record", G::Other, E::List, D::List, V::Any, I::Text, false, false, false, "关联记录",
         "link", "关联到其他表格的记录", {"linked_table_id", "allow_multiple"}},
        {"link", G::Other, E::List, D::List, V::Any, I::Text, false, false, false, "关联记录", "link",
         "关联到其他表格的记录", {"linked_table_id", "allow_multiple"}},
        {"lookup", G::Other, E::List, D::Any, V::Any, I::Text, false, false, false, "查找引用",
         "search", "引用关联记录的字段值", {"linked_field_id", "rollup_function"}},
        {"rollup", G::Other, E::Null, D::Any, V::Any, I::Text, false, false, false, "汇总", "layers",
         "汇总关联记录的值", {"linked_field_id", "function"}},
        {"created_by", G::Other, E::Null, D::Any, V::Any, I::Text, true, false, false, "创建者",
         "user-plus", "自动记录创建者", {}},
        {"last_modified_by", G::Other, E::Null, D::Any, V::Any, I::Text, true, false, false,
         "最后修改者", "edit", "自动记录最后修改者", {}},
        {"collaborator", G::Other, E::List, D::List, V::Any, I::Text, false, true, false, "协作者",
         "users", "选择协作者", {"allow_multiple", "restrict_to_base_members"}},
        {"attachment", G::Other, E::List, D::List, V::Any, I::Text, false, true, false, "附件",
         "paperclip", "文件附件", {"max_files", "allowed_types", "max_size"}},
        {"formula", G::Other, E::Null, D::Any, V::Any, I::Text, false, true, false, "公式",
         "function", "计算公式", {"formula", "format", "precision"}},
        {"auto_number", G::Other, E::Null, D::Any, V::Any, I::WholeNumber, true, false, false,
         "自动编号", "hash", "自动递增编号", {"prefix", "suffix", "start_number"}},
        {"barcode", G::Other, E::Null, D::Any, V::Any, I::Text, false, true, false, "条形码",
         "maximize", "条形码/二维码", {"format"}},
        {"email", G::Contact, E::Text, D::Text, V::Email, I::Text, false, true, false, "邮箱", "mail",
         "邮箱地址", {"default_value", "placeholder"}},
        {"phone", G::Contact, E::Text, D::Text, V::Any, I::Text, false, true, false, "电话", "phone",
         "电话号码", {"default_value", "format", "country_code"}},
        {"url", G::Contact, E::Text, D::Text, V::Url, I::Text, false, true, false, "URL", "globe",
         "网址链接", {"default_value", "placeholder"}},
        {"button", G::Other, E::Null, D::Any, V::Any, I::Text, false, false, false, "按钮",
         "mouse-pointer", "可点击按钮", {"label", "action", "style"}},
        {"geolocation", G::Other, E::Null, D::Object, V::Any, I::Text, false, true, false, "地理位置",
         "map-pin", "省份/城市/区县/国家和地区/经纬度/地图选点", {"geo_format", "geo_language", "default_value"}},
    };
    // clang-format on
}

// A table that cannot be right stops the server at its first use of a field type.
void check(const std::vector<FieldTypeSpec>& table) {
    // The views point at the names inside table, which outlives this set, so nothing is copied.
    std::set<std::string_view> names;
    for (const auto& t : table) {
        // The list of configuration keys is not tested because it may be empty, as it is for
        // created_by.
        if (t.name.empty() || t.label.empty() || t.icon.empty() || t.description.empty())
            throw std::logic_error("field type table: incomplete entry " + std::string(t.name));
        // insert() reports false in second when the name is already there. A duplicate must not
        // pass, because field_type_spec() stops at the first match and the later entry could never
        // be found by name.
        if (!names.insert(t.name).second)
            throw std::logic_error("field type table: " + std::string(t.name) + " twice");
        if (t.system && t.convertible)
            throw std::logic_error("field type table: system type " + std::string(t.name) +
                                   " marked convertible");
    }
}

}  // namespace

// The returned reference stays valid until the program ends, so callers may keep it.
const std::vector<FieldTypeSpec>& field_type_specs() {
    // Initialisation of a local static runs once even when several threads arrive together. If
    // check() throws, the table does not count as initialised: the exception reaches the caller,
    // and the next call builds and checks it again.
    static const std::vector<FieldTypeSpec> table = [] {
        auto t = make_table();
        check(t);
        return t;
    }();
    return table;
}

// The match is exact and case-sensitive. The result points into the static table, so the caller
// must not delete it.
const FieldTypeSpec* field_type_spec(std::string_view name) {
    for (const auto& t : field_type_specs())
        if (t.name == name) return &t;
    // An unknown name is an ordinary outcome and not an error, so callers have to test for null
    // before using the result.
    return nullptr;
}

// Copies the names into strings the caller owns. FieldGroup::Contact, for example, gives email,
// phone and url in that order; a group without entries gives an empty list.
std::vector<std::string> field_types_of(FieldGroup group) {
    std::vector<std::string> out;
    for (const auto& t : field_type_specs())
        if (t.group == group) out.emplace_back(t.name);
    return out;
}

// An unknown name belongs to no group and gives false. "duration" is true for Numeric and false
// for Date, since the group comes from the table and not from the sense of the name.
bool is_field_type_of(std::string_view name, FieldGroup group) {
    const FieldTypeSpec* t = field_type_spec(name);
    // The null test has to come first, as it keeps an unknown name from being dereferenced.
    return t && t->group == group;
}

}  // namespace quorvel::core
