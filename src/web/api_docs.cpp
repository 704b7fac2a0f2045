/*
 * Produces two descriptions of the HTTP API: a hand-written catalogue served as an HTML page and
 * as JSON, and a Swagger 2.0 document built from the routes the router holds. For the second,
 * document_routes turns RouteDoc entries into operation objects and attaches them to routes
 * already registered; build_openapi_spec later reads them back, adds what the guards and the
 * server answer, and collects the definitions they refer to. The short notations for parameters
 * and replies are parsed while routes are being documented, so a mistake there throws at that
 * point rather than when a client asks for the document. The constant tables are function-local
 * statics, built on first use and only read afterwards.
 */
#include "web/api_docs.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>

#include "util/html.h"
#include "util/json_text.h"
#include "util/text.h"
#include "web/route_guards.h"
#include "web/static_files.h"

namespace quorvel::web {

namespace fs = std::filesystem;

namespace {

// The included file has to expand to a string literal, since it stands as the initialiser.
// catalogue() reads the text by lines with tab-separated fields: a line starting with '#' carries
// a group name and its prefix, and other non-empty lines carry a method, a path and a description.
const char* const kCatalogueText =
#include "web/api_catalogue.inc"
    ;

// The group names are kept apart from the object so that the page can follow the order of the
// catalogue text without depending on how a JSON object orders its keys.
struct Catalogue {
    json object;
    std::vector<std::string> group_order;
};

// Keeps empty fields: "a,,b" gives "a", "" and "b", and a trailing separator gives a trailing "".
// An empty line gives one empty string, so the result has at least one element and callers may
// read the first without a check.
std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::size_t i = 0;
    for (;;) {
        std::size_t j = line.find(sep, i);
        out.push_back(line.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return out;
}

// The lambda runs once, on the first call, and C++ makes concurrent first calls wait for it. If it
// throws, the static stays uninitialised and the next call tries again.
const Catalogue& catalogue() {
    static const Catalogue c = [] {
        Catalogue out;
        json endpoints = json::object();
        std::string group;
        std::istringstream lines(kCatalogueText);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.empty()) continue;
            auto f = split(line, '\t');
            // "#Auth", a tab and "/api/auth" opens the group "Auth" with that prefix. A header
            // must come before its routes, because they go to the group opened last, and a group
            // needs a single header, because a second one would start its route list afresh and
            // enter its name in the order twice.
            if (line[0] == '#') {
                group = f[0].substr(1);
                out.group_order.push_back(group);
                endpoints[group] = {{"prefix", f.at(1)}, {"routes", json::array()}};
            } else {
                // The at() calls make a line with fewer than three fields throw std::out_of_range
                // instead of reading past the end of the vector.
                endpoints[group]["routes"].push_back(
                    {{"method", f.at(0)}, {"path", f.at(1)}, {"description", f.at(2)}});
            }
        }
        // Each row is the type's code, its display name and its description. The cards on the page
        // follow the order of these rows, because they are copied into a JSON array.
        const std::vector<std::array<const char*, 3>> field_types = {
            {"SINGLE_LINE_TEXT", "单行文本", "单行文本输入"},
            {"LONG_TEXT", "多行文本", "多行文本输入"},
            {"RICH_TEXT", "富文本", "富文本编辑器"},
            {"NUMBER", "数字", "数值输入"},
            {"CURRENCY", "货币", "货币金额"},
            {"PERCENT", "百分比", "百分比数值"},
            {"DATE", "日期", "日期选择"},
            {"DATE_TIME", "日期时间", "日期时间选择"},
            {"SINGLE_SELECT", "单选", "单选下拉框"},
            {"MULTI_SELECT", "多选", "多选下拉框"},
            {"CHECKBOX", "复选框", "布尔值选择"},
            {"ATTACHMENT", "附件", "文件上传"},
            {"LINK", "关联", "关联到其他表"},
            {"LOOKUP", "查找", "查找关联表字段"},
            {"FORMULA", "公式", "计算公式字段"},
            {"ROLLUP", "汇总", "汇总关联数据"},
            {"PHONE", "电话", "电话号码"},
            {"EMAIL", "邮箱", "邮箱地址"},
            {"URL", "链接", "URL链接"},
            {"AUTO_NUMBER", "自动编号", "自动生成唯一编号"},
            {"GEOLOCATION", "地理位置", "省份/城市/区县/国家和地区/经纬度/地图选点"},
            {"CREATED_TIME", "创建时间", "记录创建时间"},
            {"CREATED_BY", "创建人", "记录创建人"},
            {"LAST_MODIFIED_TIME", "最后修改时间", "记录最后修改时间"},
            {"LAST_MODIFIED_BY", "最后修改人", "记录最后修改人"},
        };
        json types = json::array();
        for (const auto& t : field_types)
            types.push_back({{"type", t[0]}, {"name", t[1]}, {"description", t[2]}});
        // The JSON library reads a braced list as an object when each element is a pair that
        // starts with a string, and as an array otherwise. So response_codes becomes an object
        // keyed by status. The keys used here are the ones render_api_docs_page looks up, so
        // renaming one means changing both.
        out.object = {
            {"name", "Quorvel API"},
            {"version", "1.0.0"},
            {"description", "Quorvel 数据管理系统 RESTful API 文档"},
            {"base_url", "/api"},
            {"authentication",
             {{"type", "JWT"},
              {"header", "Authorization: Bearer <token>"},
              {"description", "大部分 API 需要在请求头中携带 JWT Token 进行身份验证"}}},
            {"endpoints", endpoints},
            {"field_types", types},
            {"response_codes",
             {{"200", "请求成功"},
              {"201", "创建成功"},
              {"400", "请求参数错误"},
              {"401", "未授权，需要登录"},
              {"403", "禁止访问，权限不足"},
              {"404", "资源不存在"},
              {"422", "请求格式正确但语义错误"},
              {"500", "服务器内部错误"}}},
        };
        return out;
    }();
    return c;
}

// Matches upper-case names exactly; "get" would fall through to the grey. The results are string
// literals, so the pointer stays valid for as long as the program runs.
const char* method_colour(const std::string& method) {
    if (method == "GET") return "#61affe";
    if (method == "POST") return "#49cc90";
    if (method == "PUT") return "#fca130";
    if (method == "DELETE") return "#f93e3e";
    if (method == "PATCH") return "#50e3c2";
    return "#999999";
}

// Goes into the page's style element without escaping, so it must not contain a closing style tag.
// The class names have to match those render_api_docs_page writes.
const char* const kPageStyle = R"CSS(
        * { box-sizing: border-box; }
        body { margin: 0; padding: 20px; background: #f5f5f5; color: #333;
               font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", "PingFang SC", "Microsoft YaHei", sans-serif; }
        .container { max-width: 1200px; margin: 0 auto; }
        .header { background: linear-gradient(135deg, #667eea 0%, #764ba2 100%); color: #fff;
                  border-radius: 12px; padding: 32px; margin-bottom: 24px; }
        .header h1 { margin: 0 0 8px 0; font-size: 32px; }
        .version { display: inline-block; background: rgba(255, 255, 255, 0.25); border-radius: 999px;
                   padding: 2px 12px; font-size: 14px; vertical-align: middle; margin-left: 8px; }
        .header p { margin: 8px 0 16px 0; opacity: 0.9; }
        .button { display: inline-block; background: #fff; color: #667eea; text-decoration: none;
                  border-radius: 6px; padding: 8px 16px; font-weight: 600; }
        .section { background: #fff; border-radius: 12px; padding: 24px; margin-bottom: 24px;
                   box-shadow: 0 1px 3px rgba(0, 0, 0, 0.08); }
        .section h2 { color: #667eea; margin-top: 0; }
        .auth-box { background: #f8f9ff; border-left: 4px solid #667eea; border-radius: 6px; padding: 16px; }
        .auth-box h3 { margin-top: 0; }
        code, .path, .type-code { font-family: "SFMono-Regular", Consolas, "Liberation Mono", Menlo, monospace; }
        .group { margin-bottom: 24px; }
        .group h3 { margin-bottom: 4px; }
        .prefix { color: #888; font-size: 14px; margin-bottom: 8px; }
        .route { display: flex; align-items: center; gap: 12px; padding: 8px 0; border-bottom: 1px solid #eee; }
        .method { display: inline-block; min-width: 72px; text-align: center; color: #fff; border-radius: 4px;
                  padding: 3px 8px; font-size: 12px; font-weight: 700; }
        .path { font-size: 14px; }
        .description { color: #888; font-size: 14px; }
        .cards { display: grid; grid-template-columns: repeat(auto-fill, minmax(220px, 1fr)); gap: 12px; }
        .card { border: 1px solid #eee; border-radius: 8px; padding: 12px; }
        .type-code { color: #667eea; font-size: 12px; display: block; margin: 4px 0; }
        .codes { display: grid; grid-template-columns: repeat(auto-fill, minmax(240px, 1fr)); gap: 12px; }
        .code-tile { border: 1px solid #eee; border-radius: 8px; padding: 12px; }
        .status { font-weight: 700; margin-right: 8px; }
)CSS";

// "/api/bases/<int:base_id>" relative to "/api", with "{name}" parameters.
std::string openapi_path(const std::string& pattern) {
    // The base path is cut because the document states it once as basePath. Cutting four
    // characters keeps the slash, so "/api/bases" becomes "/bases", and "/api" and "/api/" both
    // become "/".
    std::string path = pattern;
    if (path == "/api")
        path = "/";
    else if (path.rfind("/api/", 0) == 0)
        path = path.substr(4);
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        // For "<int:base_id>" the inner text is "int:base_id" and the output "{base_id}"; a
        // parameter without a converter keeps its whole inner text. Moving i to the closing
        // bracket lets the loop's increment step past it. A '<' that is never closed is copied as
        // an ordinary character.
        if (path[i] == '<') {
            auto close = path.find('>', i);
            if (close != std::string::npos) {
                std::string inner = path.substr(i + 1, close - i - 1);
                auto colon = inner.find(':');
                out += "{" + (colon == std::string::npos ? inner : inner.substr(colon + 1)) + "}";
                i = close;
                continue;
            }
        }
        out += path[i];
    }
    return out;
}

// The slash in the prefix matters: "/apispec_1.json" and "/apidocs/" also start with "/api" but
// lie outside the base path, and a plain prefix test would let them in.
bool under_base_path(const std::string& pattern) {
    return pattern == "/api" || pattern.rfind("/api/", 0) == 0;
}

// The order here is the order of the tags in the document. The names are compared exactly with the
// tags the operations carry; a tag that differs from its entry by one letter is listed separately
// at the end, without a description.
const std::vector<std::pair<const char*, const char*>>& declared_tags() {
    static const std::vector<std::pair<const char*, const char*>> tags = {
        {"Auth", "用户认证相关接口（登录、注册、密码重置等）"},
        {"Auth Captcha", "验证码相关接口"},
        {"Bases", "数据基础（Base）管理接口"},
        {"Tables", "表格管理接口"},
        {"Fields", "字段管理接口"},
        {"Geo", "地理位置数据接口（行政区划、国家和地区、地图配置）"},
        {"Records", "记录（数据行）管理接口"},
        {"Views", "视图管理接口"},
        {"Dashboards", "仪表盘管理接口"},
        {"Dashboards Share", "仪表盘分享接口"},
        {"Workflows", "工作流管理接口"},
        {"Workflow Templates", "工作流模板接口"},
        {"Approvals", "工作流审批任务接口"},
        {"Attachments", "附件上传下载接口"},
        {"Import/Export", "数据导入导出接口"},
        {"Shares", "基础数据分享接口"},
        {"Form Shares", "表单分享接口"},
        {"Admin", "管理员接口（用户管理、系统设置等）"},
        {"Email", "邮件服务管理接口"},
        {"Notifications", "站内信通知管理接口"},
        {"Realtime", "实时协作状态接口"},
        {"Plugins", "插件管理接口（安装/升级/回滚/生命周期/配置/运行）"},
        {"Users", "用户目录接口（搜索用户、批量获取用户信息）"},
        {"Lookup", "查找字段接口"},
        {"Documents", "文档管理接口"},
        {"Document Versions", "文档版本接口"},
        {"Webhooks", "Webhook 管理接口"},
        {"OAuth", "客户端应用与应用令牌接口"},
        {"Open API", "开放接口（应用令牌访问）"},
    };
    return tags;
}

// A schema of one member of a shared shape: "string", "integer", "boolean", "uuid", "object"
// (an object of any members), "list" (a list of anything), "any", or the name of another
// shape; "?" after it marks a member that may be null.
json member_schema(std::string type) {
    // The emptiness test has to come first, since back() on an empty string is undefined.
    const bool nullable = !type.empty() && type.back() == '?';
    if (nullable) type.pop_back();
    // A word outside the built-in ones becomes a reference without a check, so it has to name an
    // entry of shapes(). A misspelt word would leave a reference with no definition behind it,
    // because reply_definition does not know it either.
    json schema;
    if (type == "uuid")
        schema = {{"type", "string"}, {"format", "uuid"}};
    else if (type == "object")
        schema = {{"type", "object"}, {"additionalProperties", json::object()}};
    else if (type == "list")
        schema = {{"type", "array"}, {"items", json::object()}};
    else if (type == "any")
        schema = json::object();
    else if (type == "string" || type == "integer" || type == "boolean")
        schema = {{"type", type}};
    else
        schema = {{"$ref", "#/definitions/" + type}};
    // Swagger 2.0 has no null type, so the vendor extension carries this. For example "uuid?"
    // gives a string schema with format uuid and x-nullable true.
    if (nullable) schema["x-nullable"] = true;
    return schema;
}

// Both lists become properties of the schema, but only the names in `members` are listed as
// required, so moving a member between the lists changes what a generated client may count on.
struct Shape {
    const char* name;
    const char* description;
    std::vector<std::pair<const char*, const char*>> members;  // always present
    std::vector<std::pair<const char*, const char*>> optional = {};
};

// The shapes the replies share, as the routes write them.
const std::vector<Shape>& shapes() {
    // The names serve as keys: success_reply looks them up for the routes' reply texts, members of
    // other shapes refer to them, and they become the definition names in the document. Renaming
    // one without changing its users makes success_reply throw or leaves a member's reference
    // unresolved.
    static const std::vector<Shape> list = {
        {"Pagination",
         "分页信息",
         {{"page", "integer"},
          {"per_page", "integer"},
          {"total", "integer"},
          {"total_pages", "integer"},
          {"has_next", "boolean"},
          {"has_prev", "boolean"}}},
        {"PageMeta", "分页回复的附加信息", {{"pagination", "Pagination"}}},
        {"User",
         "用户",
         {{"id", "uuid"},
          {"name", "string"},
          {"avatar", "string?"},
          {"role", "string"},
          {"status", "string"},
          {"email_verified", "boolean"},
          {"must_change_password", "boolean"},
          {"password_changed_at", "string?"},
          {"last_login_at", "string?"},
          {"created_at", "string?"},
          {"updated_at", "string?"}},
         {{"email", "string"}}},
        {"Tokens",
         "访问令牌与刷新令牌",
         {{"access_token", "string"},
          {"refresh_token", "string"},
          {"token_type", "string"},
          {"expires_in", "integer"}}},
        {"AccessToken",
         "新的访问令牌",
         {{"access_token", "string"}, {"token_type", "string"}, {"expires_in", "integer"}}},
        {"SignIn", "注册或登录的结果：用户与令牌", {{"user", "User"}, {"tokens", "Tokens"}}},
        {"Captcha",
         "验证码图片（data URL）与有效秒数",
         {{"image", "string"}, {"expire", "integer"}}},
        {"Base",
         "数据基础",
         {{"id", "uuid"},
          {"name", "string"},
          {"description", "string?"},
          {"owner_id", "uuid"},
          {"icon", "string?"},
          {"color", "string?"},
          {"is_personal", "boolean"},
          {"is_starred", "boolean"},
          {"created_at", "string?"},
          {"updated_at", "string?"}},
         {{"member_count", "integer"}, {"table_count", "integer"}, {"share_count", "integer"}}},
        {"Table",
         "表格",
         {{"id", "uuid"},
          {"base_id", "uuid"},
          {"name", "string"},
          {"description", "string?"},
          {"order", "integer"},
          {"primary_field_id", "uuid?"},
          {"created_at", "string?"},
          {"updated_at", "string?"}},
         {{"record_count", "integer"}, {"field_count", "integer"}}},
        {"Field",
         "字段",
         {{"id", "uuid"},
          {"table_id", "uuid"},
          {"name", "string"},
          {"type", "string"},
          {"description", "string?"},
          {"order", "integer"},
          {"is_primary", "boolean"},
          {"is_required", "boolean"},
          {"options", "object"},
          {"config", "object"},
          {"created_at", "string?"},
          {"updated_at", "string?"}},
         {{"defaultValue", "any"}}},
        // Not "Record": a generated TypeScript client would hide its language's own Record type.
        {"TableRecord",
         "记录：values 以字段 id 为键",
         {{"id", "uuid"},
          {"table_id", "uuid"},
          {"values", "object"},
          {"primary_value", "string"},
          {"created_by", "uuid?"},
          {"updated_by", "uuid?"},
          {"created_at", "string?"},
          {"updated_at", "string?"}},
         {{"computed_values", "object"}}},
        {"View",
         "视图",
         {{"id", "uuid"},
          {"table_id", "uuid"},
          {"name", "string"},
          {"type", "string"},
          {"description", "string?"},
          {"order", "integer"},
          {"is_default", "boolean"},
          {"is_public", "boolean"},
          {"parent_field_id", "uuid?"},
          {"filters", "any"},
          {"sort_config", "any"},
          {"sorts", "any"},
          {"group_bys", "any"},
          {"group_config", "any"},
          {"field_visibility", "any"},
          {"hidden_fields", "any"},
          {"frozen_fields", "any"},
          {"row_height", "string"},
          {"field_widths", "any"},
          {"form_config", "any"},
          {"config", "any"},
          {"created_at", "string?"},
          {"updated_at", "string?"}}},
        {"Workflow",
         "工作流",
         {{"id", "uuid"},
          {"base_id", "uuid"},
          {"table_id", "uuid?"},
          {"name", "string"},
          {"description", "string?"},
          {"status", "string"},
          {"current_version", "integer"},
          {"created_by", "uuid?"},
          {"created_at", "string?"},
          {"updated_at", "string?"},
          {"is_deleted", "boolean"}}},
        {"WorkflowDetail",
         "工作流及其当前版本、节点与触发器",
         {{"workflow", "Workflow"},
          {"current_version", "object?"},
          {"nodes", "list"},
          {"triggers", "list"}}},
    };
    return list;
}

// Compares contents, not pointers, since one side is a std::string. The match is exact, including
// case.
bool is_shape(const std::string& name) {
    for (const auto& shape : shapes())
        if (name == shape.name) return true;
    return false;
}

// Member types are expanded one level only: a member that is itself a shape becomes a reference,
// so "SignIn" points to "User" and "Tokens" instead of repeating them.
json shape_schema(const Shape& shape) {
    json properties = json::object();
    json required = json::array();
    for (const auto& [name, type] : shape.members) {
        properties[name] = member_schema(type);
        required.push_back(name);
    }
    for (const auto& [name, type] : shape.optional) properties[name] = member_schema(type);
    return {{"type", "object"},
            {"description", shape.description},
            {"required", required},
            {"properties", properties}};
}

// The success envelope with `data` of the given schema, and `meta` where it pages.
json envelope_schema(const std::string& description, json data, bool paged) {
    // An enum holding the single value true fixes `success` to that value, and the error envelope
    // does the same with false, so the two kinds of reply can be told apart by this member. `data`
    // was taken by value so that it can be moved in here.
    json properties = {{"success", {{"type", "boolean"}, {"enum", {true}}}},
                       {"code", {{"type", "integer"}}},
                       {"message", {{"type", "string"}}},
                       {"data", std::move(data)}};
    json required = {"success", "code", "message", "data"};
    // `meta` goes into both the properties and the required names; with the first alone, a client
    // would have to treat paging data as optional.
    if (paged) {
        properties["meta"] = {{"$ref", "#/definitions/PageMeta"}};
        required.push_back("meta");
    }
    return {{"type", "object"},
            {"description", description},
            {"required", required},
            {"properties", properties}};
}

// An error envelope with the `required` members, and `details` where the reply may carry them.
json error_reply_schema(const char* description, const json& required, bool with_details) {
    // The caller chooses the required names because the error replies differ there: the token
    // failure lists `code` among its properties but does not promise it, while the general error
    // reply does.
    json properties = {{"success", {{"type", "boolean"}, {"enum", {false}}}},
                       {"code", {{"type", "integer"}}},
                       {"message", {{"type", "string"}}},
                       {"error", {{"type", "string"}}},
                       {"request_id", {{"type", "string"}}}};
    // An empty schema accepts a value of whatever type, and the name stays out of `required` at
    // both call sites.
    if (with_details) properties["details"] = json::object();
    return {{"type", "object"},
            {"description", description},
            {"required", required},
            {"properties", properties}};
}

// The replies' own definitions, by name: the envelope of any data ("Reply"), of a page
// ("PageReply"), of one shape ("BaseReply"), of a list of it ("BaseListReply") and of a page of
// it ("TableRecordPageReply"); the error envelope ("ErrorReply"). Null for any other name.
json reply_definition(const std::string& name) {
    // The fixed names are tested before the suffixes. "PageReply" on its own would otherwise match
    // the suffix loop with an empty shape name and come back null.
    if (name == "Reply") return envelope_schema("成功回复", json::object(), false);
    if (name == "PageReply")
        return envelope_schema("分页回复", {{"type", "array"}, {"items", json::object()}}, true);
    if (name == "ErrorReply")
        return error_reply_schema("失败回复", {"success", "code", "message"}, true);
    // The 401 of the account routes' token check: no `code`.
    if (name == "TokenFailureReply")
        return error_reply_schema("令牌校验失败", {"success", "message", "error"}, false);
    // The longer suffixes have to come first, since "TableRecordPageReply" also ends in "Reply";
    // testing that one first would leave "TableRecordPage", which is no shape.
    for (const char* suffix : {"PageReply", "ListReply", "Reply"}) {
        if (!name.ends_with(suffix)) continue;
        // With "TableRecordPageReply", 20 characters less the 9 of "PageReply" leave
        // "TableRecord".
        const std::string shape = name.substr(0, name.size() - std::strlen(suffix));
        // nullptr converts to a JSON null, which build_openapi_spec takes as a name it has no
        // definition for.
        if (!is_shape(shape)) return nullptr;
        const json ref = {{"$ref", "#/definitions/" + shape}};
        if (std::strcmp(suffix, "Reply") == 0) return envelope_schema(shape + " 回复", ref, false);
        // A list and a page both carry an array of the shape in `data`; only the page also
        // requires `meta`.
        return envelope_schema(
            shape + (std::strcmp(suffix, "ListReply") == 0 ? " 列表回复" : " 分页回复"),
            {{"type", "array"}, {"items", ref}}, std::strcmp(suffix, "PageReply") == 0);
    }
    return nullptr;
}

// A success reply: its media types and the schema of its body.
struct SuccessReply {
    json produces;
    json schema;
};

// Writes just the reference. The definition behind it is added when build_openapi_spec walks the
// finished paths, so a reply envelope that no operation uses does not reach the document.
json definition_ref(const std::string& name) {
    return {{"$ref", "#/definitions/" + name}};
}

// Reads the reply notation of a RouteDoc. Empty text is the general envelope, "page" its paged
// form, "bare" an object without the envelope, and "html" a page. "file(a|b)" lists media types,
// "array<X>" and "page<X>" wrap a shape, and a lone shape name gives the envelope of that one
// shape.
SuccessReply success_reply(const std::string& text) {
    const json json_type = {"application/json"};
    // Throws for a name that is no shape, so a misspelt reply stops the documenting of the route
    // instead of ending up as a reference without a definition.
    auto checked = [&](const std::string& shape) {
        if (!is_shape(shape))
            throw std::logic_error("unknown reply shape in a route's documentation: " + text);
        return shape;
    };
    if (text.empty()) return {json_type, definition_ref("Reply")};
    if (text == "page") return {json_type, definition_ref("PageReply")};
    if (text == "bare") return {json_type, {{"type", "object"}}};
    if (text == "html") return {{"text/html"}, {{"type", "string"}}};
    // The empty text has returned above, so back() is defined here. In "file(text/csv)", 14
    // characters long, the substring starts at 5 and takes 8, which is "text/csv"; several types
    // are parted by '|'.
    if (text.rfind("file(", 0) == 0 && text.back() == ')') {
        json types = json::array();
        // The file's own types only: a client reads what comes as the file. (Its refusals are
        // the JSON envelope, described under their statuses.)
        for (const auto& t : split(text.substr(5, text.size() - 6), '|')) types.push_back(t);
        return {types, {{"type", "file"}}};
    }
    if (text.rfind("array<", 0) == 0 && text.back() == '>')
        return {json_type, definition_ref(checked(text.substr(6, text.size() - 7)) + "ListReply")};
    // "page<TableRecord>" has 17 characters, so 11 are taken from position 5, and the reference
    // names "TableRecordPageReply". That name must keep to the pattern reply_definition takes
    // apart.
    if (text.rfind("page<", 0) == 0 && text.back() == '>')
        return {json_type, definition_ref(checked(text.substr(5, text.size() - 6)) + "PageReply")};
    return {json_type, definition_ref(checked(text) + "Reply")};
}

// Names the API's operations may take: a lower-case letter, then lower-case letters, digits and
// underscores.
bool valid_operation_name(const std::string& name) {
    // "get_api_docs" passes, while "getDocs", "2fa_login" and the empty name do not. Plain
    // character ranges keep the answer independent of the locale.
    if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// The interactive page's files, as the package ships them.
const std::set<std::string>& swagger_assets() {
    // init_swagger answers 404 for a name outside this set, so a file the interactive page starts
    // to refer to must be added here as well.
    static const std::set<std::string> files = {
        "swagger-ui-bundle.js", "swagger-ui-standalone-preset.js",
        "swagger-ui.css",       "favicon-16x16.png",
        "favicon-32x32.png",    "oauth2-redirect.html",
        "oauth2-redirect.js"};
    return files;
}

// The addresses in the page are the routes init_swagger registers, and the two have to change
// together. A null validatorUrl keeps Swagger UI from asking an online validator to check the
// document.
const char* const kSwaggerPage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
    <meta charset="UTF-8">
    <title>Quorvel API</title>
    <link rel="stylesheet" type="text/css" href="/apidocs/swagger-ui.css">
    <link rel="icon" type="image/png" href="/apidocs/favicon-32x32.png" sizes="32x32">
    <link rel="icon" type="image/png" href="/apidocs/favicon-16x16.png" sizes="16x16">
    <style>html { box-sizing: border-box; overflow-y: scroll; } body { margin: 0; background: #fafafa; }</style>
</head>
<body>
<div id="swagger-ui"></div>
<script src="/apidocs/swagger-ui-bundle.js"></script>
<script src="/apidocs/swagger-ui-standalone-preset.js"></script>
<script>
window.onload = function () {
    window.ui = SwaggerUIBundle({
        url: "/apispec_1.json",
        dom_id: "#swagger-ui",
        deepLinking: true,
        docExpansion: "none",
        showExtensions: true,
        validatorUrl: null,
        presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
        plugins: [SwaggerUIBundle.plugins.DownloadUrl],
        layout: "BaseLayout",
        oauth2RedirectUrl: window.location.origin + "/apidocs/oauth2-redirect.html"
    });
};
</script>
</body>
</html>
)HTML";

}  // namespace

// Hands out the static object itself, so the first caller pays for parsing the catalogue and later
// ones get the same reference.
const json& api_documentation() {
    return catalogue().object;
}

// Each name here is also a key of the `endpoints` object, which lets the page look groups up
// without testing for them.
const std::vector<std::string>& api_documentation_group_order() {
    return catalogue().group_order;
}

std::string render_api_docs_page() {
    // The reference is const, and operator[] on a const JSON object does not insert an absent key
    // but requires it to exist. Each key read below must therefore be one that catalogue() sets.
    const json& doc = api_documentation();
    // Turns a JSON value into text and then escapes it. Values from the catalogue go through this
    // or through html_escape directly, so a path such as "/bases/<id>" shows up as text instead of
    // being taken for a tag.
    auto e = [](const json& v) { return util::html_escape(util::json_text(v)); };
    std::string h;
    h += "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n    <meta charset=\"UTF-8\">\n";
    h += "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
    h += "    <title>" + e(doc["name"]) + " - API 文档</title>\n    <style>" + kPageStyle +
         "    </style>\n</head>\n<body>\n<div class=\"container\">\n";
    h += "    <div class=\"header\">\n        <h1>" + e(doc["name"]) +
         " <span class=\"version\">v" + e(doc["version"]) + "</span></h1>\n";
    h += "        <p>" + e(doc["description"]) + "</p>\n";
    h += "        <a class=\"button\" href=\"/api/docs.json\">查看 JSON 格式</a>\n    </div>\n";

    const json& auth = doc["authentication"];
    h += "    <div class=\"section\">\n        <h2>🔐 认证方式</h2>\n        <div "
         "class=\"auth-box\">\n";
    h += "            <h3>" + e(auth["type"]) + " Token 认证</h3>\n";
    h += "            <p><strong>Header:</strong> <code>" + e(auth["header"]) + "</code></p>\n";
    h += "            <p>" + e(auth["description"]) + "</p>\n        </div>\n    </div>\n";

    h += "    <div class=\"section\">\n        <h2>📚 API 端点</h2>\n";
    // Goes by the separate order list, so the groups appear as the catalogue text has them.
    for (const auto& name : api_documentation_group_order()) {
        const json& group = doc["endpoints"][name];
        h +=
            "        <div class=\"group\">\n            <h3>" + util::html_escape(name) + "</h3>\n";
        h += "            <div class=\"prefix\">前缀: <code>" + e(group["prefix"]) +
             "</code></div>\n";
        for (const auto& route : group["routes"]) {
            // Kept unescaped because method_colour compares the plain text; the copy that is
            // displayed is escaped below.
            const std::string method = util::json_text(route["method"]);
            h += "            <div class=\"route\"><span class=\"method\" style=\"background: ";
            h += method_colour(method);
            h += "\">" + util::html_escape(method) + "</span><span class=\"path\">" +
                 e(route["path"]) + "</span><span class=\"description\">" +
                 e(route["description"]) + "</span></div>\n";
        }
        h += "        </div>\n";
    }
    h += "    </div>\n";

    h +=
        "    <div class=\"section\">\n        <h2>📝 字段类型</h2>\n        <div class=\"cards\">\n";
    for (const auto& t : doc["field_types"])
        h += "            <div class=\"card\"><strong>" + e(t["name"]) +
             "</strong><span class=\"type-code\">" + e(t["type"]) +
             "</span><div class=\"description\">" + e(t["description"]) + "</div></div>\n";
    h += "        </div>\n    </div>\n";

    h += "    <div class=\"section\">\n        <h2>📊 响应状态码</h2>\n        <div "
         "class=\"codes\">\n";
    for (const auto& [code, meaning] : doc["response_codes"].items()) {
        // The keys are strings such as "404", so they are converted before the ranges are
        // compared. 201 is below 300 and turns green, 404 is past both limits and turns red, and
        // orange is left for the 3xx range.
        int n = std::atoi(code.c_str());
        const char* colour = n < 300 ? "#49cc90" : n < 400 ? "#fca130" : "#f93e3e";
        h += "            <div class=\"code-tile\"><span class=\"status\" style=\"color: ";
        h += colour;
        h += "\">" + util::html_escape(code) + "</span>" + e(meaning) + "</div>\n";
    }
    h += "        </div>\n    </div>\n</div>\n</body>\n</html>\n";
    return h;
}

namespace {

// The schema of one type of the short parameter list.
json type_schema(const std::string& type) {
    // The notation nests, so the function calls itself on the part between the brackets:
    // "array<uuid>" passes on "uuid" and "array<string(a|b)>" passes on "string(a|b)", which puts
    // the enum on the items and not on the array.
    if (type.rfind("array<", 0) == 0 && type.back() == '>')
        return {{"type", "array"}, {"items", type_schema(type.substr(6, type.size() - 7))}};
    // "integer(1|2|3)" has its bracket at 7 and 14 characters, so 5 are taken from position 8,
    // "1|2|3". The part before the bracket is resolved first, because its type decides how the
    // values are stored.
    if (auto open = type.find('('); open != std::string::npos && type.back() == ')') {
        json schema = type_schema(type.substr(0, open));
        json values = json::array();
        for (const auto& v : split(type.substr(open + 1, type.size() - open - 2), '|')) {
            // The values of an integer enum have to be JSON numbers, since the string "1" would
            // not satisfy the type. stoll throws for a value that does not start with a number.
            if (schema["type"] == "integer")
                values.push_back(std::stoll(v));
            else
                values.push_back(v);
        }
        schema["enum"] = values;
        return schema;
    }
    if (type == "uuid") return {{"type", "string"}, {"format", "uuid"}};
    if (type == "email") return {{"type", "string"}, {"format", "email"}};
    // The empty schema accepts anything. doc_parameters relies on its emptiness to notice query
    // and form parameters without a type.
    if (type == "any") return json::object();
    if (type == "string" || type == "integer" || type == "number" || type == "boolean" ||
        type == "object" || type == "file")
        return {{"type", type}};
    throw std::logic_error("unknown parameter type in a route's documentation: " + type);
}

// Gives the default the JSON type its schema asks for: "1" becomes the number 1 for an integer,
// and "true" becomes true for a boolean, where other text counts as false. For the remaining types
// the text is kept as it is.
json default_value(const json& schema, const std::string& text) {
    if (schema.value("type", "") == "integer") return std::stoll(text);
    if (schema.value("type", "") == "boolean") return text == "true";
    return text;
}

}  // namespace

// Accepts two notations. Text that starts with '[' is a complete JSON array of parameters;
// otherwise it is a comma-separated list of items "name:type", with '?' in front for the query or
// '@' for a form field, '*' after the name when required, and "=value" for a default. Items with
// no mark in front are members of the JSON body. A null pointer counts as empty text.
json doc_parameters(const char* parameters, const json& body) {
    json out = json::array();
    const std::string text = parameters ? util::trim(parameters, " \t\n") : "";
    if (!text.empty() && text[0] == '[') {
        // The array is taken over as written, without the checks and adjustments the short
        // notation gets; malformed JSON throws.
        out = json::parse(text);
    } else if (!text.empty()) {
        json members = json::object();
        json required = json::array();
        // Commas part the items before anything else is looked at, so neither an enum value nor a
        // default may contain one; that is why enum values are parted by '|'.
        for (const auto& raw : split(text, ',')) {
            std::string item = util::trim(raw, " \t\n");
            // Tolerates a trailing comma or an empty line between items.
            if (item.empty()) continue;
            char where = 'b';
            if (item[0] == '?' || item[0] == '@') {
                where = item[0];
                item = item.substr(1);
            }
            // The first colon ends the name, so a default may contain colons of its own.
            const auto colon = item.find(':');
            if (colon == std::string::npos)
                throw std::logic_error("parameter without a type in a route's documentation: " +
                                       item);
            std::string name = item.substr(0, colon);
            std::string type = item.substr(colon + 1);
            std::string fallback;
            bool has_default = false;
            // The default has to be cut off before type_schema sees the type, because it would
            // refuse "integer=1". For "?page:integer=1" the name is "page", the type "integer" and
            // the default the number 1, in the query.
            if (auto eq = type.find('='); eq != std::string::npos) {
                fallback = type.substr(eq + 1);
                type = type.substr(0, eq);
                has_default = true;
            }
            // The star belongs to the name and not to the type, as in "title*:string", and is
            // removed before the name is stored.
            const bool is_required = !name.empty() && name.back() == '*';
            if (is_required) name.pop_back();
            json schema = type_schema(type);
            // Body members are only collected here, since Swagger 2.0 allows an operation a single
            // body parameter; they are joined into one object schema after the loop.
            if (where == 'b') {
                if (has_default) schema["default"] = default_value(schema, fallback);
                members[name] = schema;
                if (is_required) required.push_back(name);
                continue;
            }
            // Query and form parameters carry their schema inline; arrays repeat the name.
            json p = {{"name", name}, {"in", where == '?' ? "query" : "formData"}};
            if (is_required) p["required"] = true;
            // Outside the body, Swagger 2.0 demands a type, so "any" is described as a string.
            // This comes before the default is converted, which then stays text.
            if (schema.empty()) schema = {{"type", "string"}};
            for (auto& [k, v] : schema.items()) p[k] = v;
            // Swagger 2.0 has no object type for query and form parameters, so such a value is
            // described as the text that is sent.
            if (p["type"] == "object") p["type"] = "string";
            if (p["type"] == "array") p["collectionFormat"] = "multi";
            if (has_default) p["default"] = default_value(schema, fallback);
            out.push_back(std::move(p));
        }
        // A body schema handed in by the caller replaces the collected members, which keeps the
        // short notation from producing a second body parameter.
        if (!members.empty() && body.is_null()) {
            json schema = {{"type", "object"}, {"properties", members}};
            // Left out when empty, because the schema rules of Swagger 2.0 want at least one name
            // in this list.
            if (!required.empty()) schema["required"] = required;
            out.push_back({{"in", "body"},
                           {"name", "body"},
                           {"required", !required.empty()},
                           {"schema", schema}});
        }
    }
    // Null means that no schema was given; an empty object still counts as one and describes a
    // body of any content. The body as a whole is required only when the schema requires some
    // member of it.
    if (!body.is_null()) {
        const bool needed = body.contains("required") && !body["required"].empty();
        out.push_back({{"in", "body"}, {"name", "body"}, {"required", needed}, {"schema", body}});
    }
    return out;
}

// Describes the parameters of a route pattern in their order. It takes the name after the first
// colon just as openapi_path does; the two must agree, since Swagger matches a path parameter to
// the "{name}" in the path.
json path_parameters(const std::string& pattern) {
    json parameters = json::array();
    for (std::size_t i = pattern.find('<'); i != std::string::npos; i = pattern.find('<', i + 1)) {
        auto close = pattern.find('>', i);
        // Nothing can close after this point, so the search ends; openapi_path leaves the same
        // bracket in the path as plain text.
        if (close == std::string::npos) break;
        std::string inner = pattern.substr(i + 1, close - i - 1);
        auto colon = inner.find(':');
        const std::string conv = colon == std::string::npos ? "" : inner.substr(0, colon);
        const std::string name = colon == std::string::npos ? inner : inner.substr(colon + 1);
        json p = {{"name", name}, {"in", "path"}, {"required", true}, {"type", "string"}};
        // A parameter without a converter is described as a UUID when its name ends in "_id", so
        // "<record_id>" gets the format while "<string:record_id>" and "<name>" stay plain
        // strings. The length test leaves out the bare name "_id", and plugin_id is excepted by
        // name.
        const bool identifier =
            conv.empty() && name.size() > 3 && name.ends_with("_id") && name != "plugin_id";
        if (conv == "int")
            p["type"] = "integer";
        else if (conv == "uuid" || identifier)
            p["format"] = "uuid";
        parameters.push_back(std::move(p));
    }
    return parameters;
}

// Builds the operation object for one entry, without touching the router. A bad name, an unknown
// reply or a malformed parameter list throws before anything is attached.
json route_doc_block(const RouteDoc& doc, const std::string& pattern, const std::string& tag) {
    const std::string name = doc.name ? doc.name : "";
    if (!valid_operation_name(name))
        throw std::logic_error("route without a valid name in its documentation: " +
                               std::string(doc.method) + " " + pattern);
    const SuccessReply reply = success_reply(doc.reply ? doc.reply : "");
    json block = json::object();
    // An empty tag leaves the member out, so the operation is not filed under a tag with an empty
    // name.
    if (!tag.empty()) block["tags"] = {tag};
    block["operationId"] = name;
    block["summary"] = doc.summary;
    // The outer list holds alternatives and the inner empty array means no scopes. The explicit
    // json::array calls keep both as arrays.
    if (doc.bearer) block["security"] = json::array({{{"Bearer", json::array()}}});
    json parameters = path_parameters(pattern);
    // Read before the other parameters are appended, since afterwards a non-empty array would no
    // longer mean that the path has parameters.
    const bool has_path = !parameters.empty();
    bool takes_input = false;
    bool form = false;
    for (auto& p : doc_parameters(doc.parameters, doc.body)) {
        // Decides whether the route can refuse its input with a 400. Path parameters do not count,
        // and neither do optional query parameters.
        if (p["in"] == "body" || p["in"] == "formData" || p.value("required", false))
            takes_input = true;
        form = form || p["in"] == "formData";
        parameters.push_back(std::move(p));
    }
    if (!parameters.empty()) block["parameters"] = parameters;
    // A single form field makes the whole operation multipart, whatever the other parameters are.
    block["consumes"] = {form ? "multipart/form-data" : "application/json"};
    block["produces"] = reply.produces;
    json responses = json::object();
    for (const auto& [status, text] : doc.responses)
        responses[std::to_string(status)] = {{"description", text}};
    bool success = false;
    // The first character gives the class of the status. A route that declares only 201 therefore
    // counts as having a success reply and gets no additional 200.
    for (const auto& [status, answer] : responses.items()) success = success || status[0] == '2';
    if (!success) responses["200"] = {{"description", "成功"}};
    // The implied refusals are added only where the entry does not declare that status itself, so
    // a more exact text of the route's own survives.
    if (takes_input && !responses.contains("400"))
        responses["400"] = {{"description", "请求参数错误"}};
    if (doc.bearer && !responses.contains("401"))
        responses["401"] = {{"description", "未授权，需要登录"}};
    if (has_path && !responses.contains("404")) responses["404"] = {{"description", "资源不存在"}};
    // Success statuses carry the reply's schema; every refusal is the error envelope.
    for (auto& [status, answer] : responses.items())
        answer["schema"] = status[0] == '2' ? reply.schema : definition_ref("ErrorReply");
    block["responses"] = responses;
    return block;
}

// Attaches documentation to routes that are already registered and throws std::logic_error on the
// first entry that does not fit. Entries before that one stay attached.
void document_routes(Router& router, const std::string& prefix, const std::string& tag,
                     const std::vector<RouteDoc>& docs) {
    // Starts from the names already in the router, so an operation name has to be unique across
    // all calls on that router and not just within this list.
    std::set<std::string> names;
    for (const auto& route : router.describe())
        if (route.doc && route.doc->contains("operationId"))
            names.insert((*route.doc)["operationId"].get<std::string>());
    for (const auto& d : docs) {
        const std::string pattern = prefix + d.path;
        // A route may hold a doc object that carries only what its guards do, so the presence of a
        // summary is what marks it as documented.
        bool documented = false;
        for (const auto& route : router.describe())
            if (route.pattern == pattern && route.doc && route.doc->contains("summary") &&
                std::find(route.methods.begin(), route.methods.end(), d.method) !=
                    route.methods.end())
                documented = true;
        if (documented)
            throw std::logic_error(std::string("route documented twice: ") + d.method + " " +
                                   pattern);
        // The comparison below counts a guard that merely accepts a token as reading it, so such a
        // route has to be entered with `bearer` set; build_openapi_spec later adds the alternative
        // without a token.
        json block = route_doc_block(d, pattern, tag);
        // The block says what the route's guard does with the caller's token.
        for (const auto& route : router.describe())
            if (route.pattern == pattern &&
                std::find(route.methods.begin(), route.methods.end(), d.method) !=
                    route.methods.end() &&
                (token_guard_of(route.doc).need != TokenNeed::None) != d.bearer)
                throw std::logic_error(std::string("documentation that says the route ") +
                                       (d.bearer ? "needs" : "reads no") +
                                       " token when its guard says otherwise: " + d.method + " " +
                                       pattern);
        // The name cannot be null at this point, because route_doc_block has already refused an
        // entry without a valid one.
        if (!names.insert(d.name).second)
            throw std::logic_error(std::string("two routes named ") + d.name);
        // The block is moved away here, so the checks that can refuse the entry come before. A
        // false result means that no route takes this method on this pattern.
        if (!router.document(d.method, pattern, std::move(block)))
            throw std::logic_error(std::string("documentation for a route that does not exist: ") +
                                   d.method + " " + pattern);
    }
}

// The handlers are registered before document_routes runs, because it refuses entries whose route
// does not exist yet. The prefix and path join to "/api/" and "/api/docs.json", which must equal
// the registered patterns.
void register_api_docs(Router& router) {
    router.get("/api/", [](Request&) { return text_response(render_api_docs_page(), 200); });
    router.get("/api/docs.json", [](Request&) { return json_response(api_documentation()); });
    document_routes(router, "/api", "",
                    {{"GET",
                      "/",
                      "get_api_docs_page",
                      "API 文档页面（HTML）",
                      false,
                      "",
                      "html",
                      {{200, "API 文档页面"}}},
                     {"GET",
                      "/docs.json",
                      "get_api_docs",
                      "API 文档（JSON）",
                      false,
                      "",
                      "bare",
                      {{200, "API 文档对象"}}}});
}

namespace {

// The security of an operation and its 401 reply, as the route's guard reads the caller's
// token: a route that takes another proof of access in place of a token lists no security as an
// alternative; the account routes' token check answers 401 without `code`.
void describe_token_guard(json& op, const TokenGuard& guard) {
    if (guard.need == TokenNeed::None) return;
    json security = json::array({{{"Bearer", json::array()}}});
    // An empty requirement object is an alternative that asks for nothing, so an optional token
    // yields a list of two: Bearer, or no security at all.
    if (guard.need == TokenNeed::Optional) security.push_back(json::object());
    op["security"] = std::move(security);
    json& responses = op["responses"];
    // operator[] has just created the member as null if it was absent, and a value that is not an
    // object could not take the status below.
    if (!responses.is_object()) responses = json::object();
    json& refusal = responses["401"];
    // The route's own description is kept, but the schema is replaced in any case: route_doc_block
    // has given every refusal the general error envelope, and only the guard knows whether its 401
    // has another form.
    if (!refusal.contains("description")) refusal["description"] = "未授权，需要登录";
    refusal["schema"] = definition_ref(guard.bare_refusal ? "TokenFailureReply" : "ErrorReply");
}

// The refusals the server answers beside a route's own, each the error envelope: every request
// may wait past its bound for a worker (503); a request with a body may be too slow to send it
// (408) or too large (413); the route's guards answer theirs (the 429 of a rate limit or of a
// caller past its share of heavy work). A 429 and a 503 say in Retry-After how long to wait, so a
// client generated from the description reads the header wherever it may come.
void describe_server_refusals(json& op, const std::vector<int>& guard_refusals) {
    json& responses = op["responses"];
    // Fills in only what is absent, so a status the route describes itself keeps its text and
    // schema. Indexing creates the entry when the status is new.
    const auto add = [&](int status, const char* description) {
        json& answer = responses[std::to_string(status)];
        if (!answer.contains("description")) answer["description"] = description;
        if (!answer.contains("schema")) answer["schema"] = definition_ref("ErrorReply");
    };
    bool body = false;
    // Goes by the finished parameter list, so it covers operations documented in either notation.
    // An operation without parameters gets an empty array to loop over.
    for (const json& p : op.value("parameters", json::array()))
        body = body || p.value("in", "") == "body" || p.value("in", "") == "formData";
    if (body) {
        add(408, "请求体未在限定时间内送达，连接随后关闭");
        add(413, "请求体超过大小上限，消息给出上限");
    }
    // Statuses other than 429 that the guards list are passed over here.
    for (int status : guard_refusals)
        if (status == 429) add(429, "请求过于频繁，请在 Retry-After 给出的秒数后重试");
    add(503, "服务器繁忙，请在 Retry-After 给出的秒数后重试");
    // Runs after the additions, so the header reaches the entries made above as well as a 429 or
    // 503 the route declared itself.
    for (const char* status : {"429", "503"}) {
        if (!responses.contains(status)) continue;
        responses[status]["headers"]["Retry-After"] = {{"type", "integer"},
                                                       {"description", "可以重试之前要等待的秒数"}};
    }
}

}  // namespace

// Works in an order that matters: the paths come first, because both the additional tags and the
// reply definitions are found by reading the finished operations. The router is only read, and
// each operation is a copy.
json build_openapi_spec(const Router& router) {
    json tags = json::array();
    for (const auto& [name, description] : declared_tags())
        tags.push_back({{"name", name}, {"description", description}});
    json spec = {
        {"swagger", "2.0"},
        {"info",
         {{"title", "Quorvel API"},
          {"description", "Quorvel 数据管理系统 RESTful API 文档"},
          {"version", "1.0.0"},
          {"contact", {{"name", "Quorvel Team"}}}}},
        {"basePath", "/api"},
        {"schemes", {"http", "https"}},
        {"consumes", {"application/json"}},
        {"produces", {"application/json"}},
        {"securityDefinitions",
         {{"Bearer",
           {{"type", "apiKey"},
            {"name", "Authorization"},
            {"in", "header"},
            {"description", "JWT Token 认证，格式：Bearer <token>"}}}}},
        {"tags", tags},
        {"paths", json::object()},
    };
    json& paths = spec["paths"];
    for (const auto& route : router.describe()) {
        // Only the API under the base path is described; the documentation's own pages and
        // the front end's files live outside it.
        if (!under_base_path(route.pattern)) continue;
        // Patterns that differ only in their converter, such as "/api/x/<int:id>" and
        // "/api/x/<id>", come out as the same path. The test for an existing key below settles
        // which of them is described.
        const std::string path = openapi_path(route.pattern);
        for (const auto& method : route.methods) {
            if (method == "HEAD" || method == "OPTIONS") continue;
            std::string key = method;
            // Swagger names operations by lower-case method. The cast is needed because tolower is
            // undefined for negative values other than EOF, which a plain char can hold.
            for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The first route that takes a method on a path answers it.
            if (paths.contains(path) && paths[path].contains(key)) continue;
            // A copy, so erasing members below leaves the router's own doc untouched. A route
            // without documentation still gets an operation, built from its pattern and its
            // guards.
            json op = route.doc && route.doc->is_object() ? *route.doc : json::object();
            // The guard data is meant for this program and is not part of Swagger, so it is taken
            // out of the copy; the calls below read it from the route's own doc instead.
            op.erase(kTokenGuardMember);
            // Every operation declares its path's parameters, documented or not.
            if (!op.contains("parameters")) {
                json parameters = path_parameters(route.pattern);
                if (!parameters.empty()) op["parameters"] = parameters;
            }
            op.erase(kGuardRefusalsMember);
            // Must come before the two calls below. They add refusals to `responses`, after which
            // an undocumented operation would no longer look as if it had none and would be left
            // without its 200.
            if (!op.contains("responses")) op["responses"] = {{"200", {{"description", "OK"}}}};
            describe_token_guard(op, token_guard_of(route.doc));
            describe_server_refusals(op, guard_refusals_of(route.doc));
            paths[path][key] = std::move(op);
        }
    }
    // Every tag an operation carries is listed: the declared ones first, in their order, then
    // any other in order of name.
    std::set<std::string> listed, used;
    // Holds the declared names only, so that the loop below picks out the tags that have no entry
    // yet; the set it fills removes duplicates and sorts them.
    for (const auto& tag : spec["tags"]) listed.insert(tag["name"].get<std::string>());
    for (const auto& [path, ops] : paths.items())
        for (const auto& [method, op] : ops.items())
            for (const auto& tag : op.value("tags", json::array()))
                if (tag.is_string() && !listed.count(tag.get<std::string>()))
                    used.insert(tag.get<std::string>());
    for (const auto& tag : used) spec["tags"].push_back({{"name", tag}});
    // The shared shapes, and the reply envelopes the operations name.
    json definitions = json::object();
    // All shapes go in at the start, used or not. The walk below covers only the paths and does
    // not look inside the definitions it adds, so the references from an envelope to its shape and
    // to PageMeta rely on this.
    for (const auto& shape : shapes()) definitions[shape.name] = shape_schema(shape);
    // An explicit stack takes the place of recursion. The pointers lead into `paths`, which must
    // not change until the walk is over.
    std::vector<const json*> pending = {&paths};
    while (!pending.empty()) {
        const json* node = pending.back();
        pending.pop_back();
        if (node->is_object() && node->contains("$ref") && (*node)["$ref"].is_string()) {
            const std::string ref = (*node)["$ref"];
            // "#/definitions/UserReply" gives "UserReply". Each name is built once, and a name
            // reply_definition does not know is left without an entry.
            const std::string name = ref.substr(ref.rfind('/') + 1);
            if (!definitions.contains(name))
                if (json reply = reply_definition(name); !reply.is_null())
                    definitions[name] = std::move(reply);
        }
        if (node->is_structured())
            for (const auto& child : *node) pending.push_back(&child);
    }
    spec["definitions"] = std::move(definitions);
    return spec;
}

// Lists entries such as "GET /api/bases/<int:base_id>", with the pattern as registered and one
// entry for each method. Unlike build_openapi_spec it skips no method, and it takes a summary as
// the sign of documentation, as document_routes does.
std::vector<std::string> undocumented_routes(const Router& router) {
    std::vector<std::string> out;
    for (const auto& route : router.describe()) {
        if (!under_base_path(route.pattern)) continue;
        for (const auto& method : route.methods)
            if (!route.doc || !route.doc->contains("summary"))
                out.push_back(method + " " + route.pattern);
    }
    return out;
}

void init_swagger(Router& router, const fs::path& assets) {
    // The document is built anew for each request, so it also covers routes registered after this
    // call. The handler keeps a reference to the router, which therefore has to stay at the same
    // address while it serves.
    router.get("/apispec_1.json",
               [&router](Request&) { return json_response(build_openapi_spec(router)); });
    router.get("/apidocs/", [](Request&) { return text_response(kSwaggerPage, 200); });
    // The directory is captured by value, since the handler runs long after the caller's path may
    // be gone.
    router.get("/apidocs/<name>", [assets](Request& req) {
        const std::string name = req.params["name"];
        // The name is checked against the fixed set before the disk is consulted. An unlisted name
        // and a listed one whose file is absent get the same 404.
        if (!swagger_assets().count(name)) throw HttpError(404, "404 Not Found");
        auto file = contained_regular_file(assets, name);
        if (!file) throw HttpError(404, "404 Not Found");
        return file_response(req, *file, with_charset(frontend_mime_type(name)));
    });
}

}  // namespace quorvel::web
