/*
 * Describes the account endpoints for the API documentation: method, path, summary, whether a
 * token is needed, parameters and the answers by status. Each function hands one table to
 * web::document_routes for one named group and does nothing else, so the handlers and their checks
 * stay in routes.cpp. The tables repeat what the install functions there register, which means
 * that a changed path, method or token rule has to be edited in both places.
 */
#include "accounts/route_docs.h"

#include "web/api_docs.h"

namespace quorvel::accounts {

namespace {

// Shared by the register and login entries, so an edit here changes the documentation of both. The
// text is JSON inside a raw string: the compiler does not check its syntax, and the line breaks
// are harmless only because they fall between JSON tokens, not inside a quoted text.
const char* const kCredentials =
    R"([{"in": "body", "name": "body", "required": true, "schema": {"type": "object",
  "required": ["email", "password"], "properties": {"email": {"type": "string", "example": "user@example.com"},
  "password": {"type": "string", "example": "Passw0rd"}, "name": {"type": "string"},
  "captcha_token": {"type": "string"}, "captcha_code": {"type": "string"}}}}])";

}  // namespace

// Paths are relative to the group, so the prefix has to be the one given to install_auth_routes.
// The bool after the summary is true for the routes registered there through token_required and
// false for the others; "/refresh" is also true, though it takes a refresh token instead of an
// access token. "/me" has two entries because GET and PUT are documented separately.
void document_auth_routes(web::Router& router, const std::string& prefix) {
    web::document_routes(
        router, prefix, "Auth",
        {
            {"POST",
             "/register",
             "用户注册",
             false,
             kCredentials,
             {{201, "注册成功"},
              {400, "请求参数错误"},
              {409, "邮箱已被注册"},
              {429, "请求过于频繁"}}},
            {"POST",
             "/login",
             "用户登录",
             false,
             kCredentials,
             {{200, "登录成功，返回访问令牌和刷新令牌"},
              {401, "邮箱或密码错误"},
              {429, "登录尝试次数过多"}}},
            {"POST", "/refresh", "刷新访问令牌", true, "", {{200, "返回新的访问令牌"}}},
            {"POST", "/logout", "退出登录", true, "", {{200, "已退出登录"}}},
            {"POST", "/logout-all", "退出所有设备", true, "", {{200, "所有设备已退出登录"}}},
            {"GET", "/verify-token", "验证访问令牌", true, "", {{200, "令牌有效"}}},
            {"GET",
             "/check-email",
             "检查邮箱是否可用",
             false,
             R"([{"in": "query", "name": "email", "type": "string", "required": true}])",
             {{200, "检查结果"}, {400, "邮箱格式错误"}, {429, "请求过于频繁"}}},
            {"GET", "/me", "获取当前用户信息", true, "", {{200, "当前用户信息"}}},
            {"PUT",
             "/me",
             "更新当前用户信息",
             true,
             R"([{"in": "body", "name": "body", "required": true, "schema": {"type": "object",
               "properties": {"name": {"type": "string"}, "avatar": {"type": "string"}}}}])",
             {{200, "更新成功"}, {400, "请求参数错误"}}},
            {"PUT",
             "/password",
             "修改密码",
             true,
             R"([{"in": "body", "name": "body", "required": true, "schema": {"type": "object",
               "required": ["old_password", "new_password"], "properties": {"old_password": {"type": "string"},
               "new_password": {"type": "string"}}}}])",
             {{200, "密码已修改"}, {400, "旧密码错误或新密码不符合要求"}}},
            {"GET",
             "/verify-email",
             "验证邮箱地址",
             false,
             R"([{"in": "query", "name": "token", "type": "string", "required": true}])",
             {{200, "邮箱验证成功"}, {400, "验证令牌无效或已过期"}}},
            {"POST",
             "/resend-verification",
             "重新发送验证邮件",
             true,
             "",
             {{200, "验证邮件已发送"}}},
            {"POST",
             "/forgot-password",
             "忘记密码（发送重置邮件）",
             false,
             R"([{"in": "body", "name": "body", "required": true, "schema": {"type": "object",
               "required": ["email"], "properties": {"email": {"type": "string"}}}}])",
             {{200, "重置邮件已发送"}, {429, "请求过于频繁"}}},
            {"POST",
             "/reset-password",
             "重置密码",
             false,
             R"([{"in": "body", "name": "body", "required": true, "schema": {"type": "object",
               "required": ["token", "new_password"], "properties": {"token": {"type": "string"},
               "new_password": {"type": "string"}}}}])",
             {{200, "密码已重置"}, {400, "重置令牌无效或已过期"}}},
        });
}

// Here the path carries "/auth" itself, so the prefix is the one of install_auth_captcha_routes,
// not that of the auth group. The documented default of "key" matches the fallback in
// captcha_route.
void document_auth_captcha_routes(web::Router& router, const std::string& prefix) {
    web::document_routes(
        router, prefix, "Auth Captcha",
        {{"GET",
          "/auth/captcha",
          "获取验证码",
          false,
          R"([{"in": "query", "name": "key", "type": "string", "default": "default"}])",
          {{200, "验证码令牌和图片"}}}});
}

// As with the captcha group, the paths hold their own "/users" part. All three entries are marked
// as needing a token, in line with the jwt_required wrappers in install_users_routes, and
// "<user_id>" is spelled as in the registered path.
void document_users_routes(web::Router& router, const std::string& prefix) {
    web::document_routes(
        router, prefix, "Users",
        {
            {"GET",
             "/users/search",
             "搜索用户",
             true,
             R"([{"in": "query", "name": "query", "type": "string"}, {"in": "query", "name": "base_id", "type": "string"}])",
             {{200, "用户列表"}}},
            {"POST",
             "/users/batch",
             "批量获取用户信息",
             true,
             R"([{"in": "body", "name": "body", "required": true, "schema": {"type": "object",
               "properties": {"ids": {"type": "array", "items": {"type": "string"}}}}}])",
             {{200, "用户列表"}, {400, "请求参数错误"}}},
            {"GET",
             "/users/<user_id>",
             "获取用户信息",
             true,
             "",
             {{200, "用户信息"}, {404, "用户不存在"}}},
        });
}

}  // namespace quorvel::accounts
