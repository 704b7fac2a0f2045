// The API documentation pages: the catalogue as JSON and as an HTML page, the OpenAPI 2.0
// description of the mounted routes, and the interactive page with every file it names served
// from the server itself, all without a token.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <tuple>

#include "access/guards.h"
#include "access/tokens.h"
#include "cache/cache.h"
#include "support/harness.h"
#include "util/html.h"
#include "util/uuid.h"
#include "web/api_docs.h"
#include "web/guards.h"
#include "web/heavy_work.h"
#include "web/route_guards.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

class ApiDocsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new TestServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static TestServer* server_;
};
TestServer* ApiDocsTest::server_ = nullptr;

TEST_F(ApiDocsTest, CatalogueJsonIsTheBareObject) {
    auto r = server_->get("/api/docs.json");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    const json doc = r.body_json();
    EXPECT_FALSE(doc.contains("success"));
    EXPECT_FALSE(doc.contains("code"));
    EXPECT_FALSE(doc.contains("message"));
    EXPECT_EQ(doc["name"], "Quorvel API");
    EXPECT_EQ(doc["version"], "1.0.0");
    EXPECT_EQ(doc["description"], "Quorvel 数据管理系统 RESTful API 文档");
    EXPECT_EQ(doc["base_url"], "/api");
    EXPECT_EQ(doc["authentication"],
              json({{"type", "JWT"},
                    {"header", "Authorization: Bearer <token>"},
                    {"description", "大部分 API 需要在请求头中携带 JWT Token 进行身份验证"}}));
    EXPECT_EQ(doc["endpoints"].size(), 23u);
    std::size_t entries = 0;
    for (const auto& [name, group] : doc["endpoints"].items()) {
        ASSERT_TRUE(group["prefix"].is_string()) << name;
        for (const auto& route : group["routes"]) {
            ++entries;
            EXPECT_EQ(route.size(), 3u);
            EXPECT_FALSE(route["description"].get<std::string>().empty());
        }
    }
    EXPECT_EQ(entries, 201u);
    EXPECT_EQ(doc["field_types"].size(), 25u);
    EXPECT_EQ(doc["field_types"][20],
              json({{"type", "GEOLOCATION"},
                    {"name", "地理位置"},
                    {"description", "省份/城市/区县/国家和地区/经纬度/地图选点"}}));
    EXPECT_EQ(doc["response_codes"].size(), 8u);
    EXPECT_EQ(doc["response_codes"]["422"], "请求格式正确但语义错误");

    // Group sizes and a few quoted entries.
    const std::vector<std::pair<std::string, std::size_t>> sizes = {
        {"认证模块 (Auth)", 14},
        {"验证码模块 (Auth Captcha)", 1},
        {"数据基础模块 (Bases)", 12},
        {"插件模块 (Plugins)", 17},
        {"工作流模板模块 (Workflow Templates)", 3},
        {"实时协作模块 (Realtime)", 1}};
    for (const auto& [name, n] : sizes)
        EXPECT_EQ(doc["endpoints"][name]["routes"].size(), n) << name;
    EXPECT_EQ(doc["endpoints"]["认证模块 (Auth)"]["routes"][0],
              json({{"method", "POST"}, {"path", "/register"}, {"description", "用户注册"}}));
    EXPECT_EQ(doc["endpoints"]["数据基础模块 (Bases)"]["routes"][11]["description"],
              "复制数据基础");
    EXPECT_EQ(doc["endpoints"]["地理位置模块 (Geo)"]["routes"][0]["description"],
              "获取地图服务配置（天地图 Key）");
    EXPECT_EQ(doc["endpoints"]["附件模块 (Attachments)"]["prefix"], "/api/attachments");
}

TEST_F(ApiDocsTest, HtmlPageEscapesEveryValueAndKeepsCatalogueOrder) {
    for (const std::string path : {"/api/", "/api"}) {
        auto r = server_->get(path);
        ASSERT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
        EXPECT_EQ(r.header("x-frame-options"), "DENY");
        const std::string& h = r.body;
        EXPECT_NE(h.find("<html lang=\"zh-CN\">"), std::string::npos);
        EXPECT_NE(h.find("<title>Quorvel API - API 文档</title>"), std::string::npos);
        EXPECT_NE(h.find("<a class=\"button\" href=\"/api/docs.json\">查看 JSON 格式</a>"),
                  std::string::npos);
        EXPECT_NE(h.find("/&lt;base_id&gt;/star"), std::string::npos);
        EXPECT_NE(h.find("Authorization: Bearer &lt;token&gt;"), std::string::npos);
        // No raw placeholder survives in the text.
        EXPECT_EQ(h.find("<base_id>"), std::string::npos);
        EXPECT_EQ(h.find("<token>"), std::string::npos);
        // Groups in catalogue order, not in the JSON object's key order.
        std::size_t last = 0;
        for (const auto& group : web::api_documentation_group_order()) {
            auto at = h.find("<h3>" + util::html_escape(group) + "</h3>");
            ASSERT_NE(at, std::string::npos) << group;
            EXPECT_GT(at, last) << group;
            last = at;
        }
    }
    EXPECT_EQ(util::html_escape("<a href=\"x\">'&'</a>"),
              "&lt;a href=&quot;x&quot;&gt;&#x27;&amp;&#x27;&lt;/a&gt;");
}

TEST_F(ApiDocsTest, OpenApiDescription) {
    auto r = server_->get("/apispec_1.json");
    ASSERT_EQ(r.status, 200);
    const json spec = r.body_json();
    EXPECT_EQ(spec["swagger"], "2.0");
    EXPECT_EQ(spec["info"], json({{"title", "Quorvel API"},
                                  {"description", "Quorvel 数据管理系统 RESTful API 文档"},
                                  {"version", "1.0.0"},
                                  {"contact", {{"name", "Quorvel Team"}}}}));
    EXPECT_EQ(spec["basePath"], "/api");
    EXPECT_EQ(spec["schemes"], json({"http", "https"}));
    EXPECT_EQ(spec["securityDefinitions"]["Bearer"],
              json({{"type", "apiKey"},
                    {"name", "Authorization"},
                    {"in", "header"},
                    {"description", "JWT Token 认证，格式：Bearer <token>"}}));
    // The 22 declared tags, then the others the routes carry.
    ASSERT_EQ(spec["tags"].size(), 29u);
    EXPECT_EQ(
        spec["tags"][0],
        json({{"name", "Auth"}, {"description", "用户认证相关接口（登录、注册、密码重置等）"}}));
    EXPECT_EQ(spec["tags"][21]["name"], "Plugins");

    const json& paths = spec["paths"];
    // Relative to basePath, "{name}" parameters, each route under its group's tag.
    ASSERT_TRUE(paths.contains("/auth/login"));
    EXPECT_EQ(paths["/auth/login"]["post"]["tags"], json({"Auth"}));
    EXPECT_EQ(paths["/health"]["get"]["summary"], "健康检查");
    bool saw_parameter = false;
    for (const auto& [path, ops] : paths.items()) {
        EXPECT_EQ(path.find('<'), std::string::npos) << path;
        EXPECT_EQ(path.rfind("/api/", 0), std::string::npos) << path;
        if (path.find("{table_id}") != std::string::npos) saw_parameter = true;
        for (const auto& [method, op] : ops.items()) {
            EXPECT_TRUE(method == "get" || method == "post" || method == "put" ||
                        method == "delete" || method == "patch")
                << path << " " << method;
            EXPECT_TRUE(op.contains("responses")) << path;
        }
    }
    EXPECT_TRUE(saw_parameter);
    ASSERT_TRUE(paths.contains("/tables/{table_id}/records"));
    EXPECT_EQ(paths["/tables/{table_id}/records"]["get"]["tags"], json({"Records"}));
    EXPECT_TRUE(paths.contains("/docs.json"));

    // Blocks kept beside the route groups: security on token routes, the path's parameters.
    EXPECT_EQ(paths["/auth/login"]["post"]["summary"], "用户登录");
    EXPECT_FALSE(paths["/auth/login"]["post"].contains("security"));
    EXPECT_EQ(paths["/auth/me"]["get"]["security"], json::array({{{"Bearer", json::array()}}}));
    EXPECT_EQ(paths["/auth/me"]["get"]["responses"]["401"]["description"], "未授权，需要登录");
    const json& params = paths["/tables/{table_id}/records"]["post"]["parameters"];
    EXPECT_EQ(params[0], json({{"name", "table_id"},
                               {"in", "path"},
                               {"required", true},
                               {"type", "string"},
                               {"format", "uuid"}}));
    EXPECT_EQ(params[1]["in"], "body");
    // The documentation's own pages live outside the base path and are not listed.
    for (const auto& [path, ops] : paths.items()) {
        EXPECT_EQ(path.rfind("/apidocs", 0), std::string::npos) << path;
        EXPECT_EQ(path.rfind("/apispec", 0), std::string::npos) << path;
    }
    // Sign-up and sign-in describe the members their schemas load, `captcha` among them.
    for (const std::string path : {"/auth/register", "/auth/login"}) {
        const json& body = paths[path]["post"]["parameters"][0];
        ASSERT_EQ(body["in"], "body") << path;
        EXPECT_TRUE(body["schema"]["properties"].contains("captcha")) << path;
        EXPECT_FALSE(body["schema"]["properties"].contains("captcha_code")) << path;
        EXPECT_FALSE(body["schema"]["properties"].contains("captcha_token")) << path;
        EXPECT_EQ(body["schema"]["additionalProperties"], false) << path;
    }
    EXPECT_EQ(paths["/auth/register"]["post"]["parameters"][0]["schema"]["required"],
              json({"email", "password", "captcha"}));
}

TEST_F(ApiDocsTest, RouteBlocksAreMergedIntoTheDescription) {
    web::Router router;
    router.get("/api/records/<int:record_id>", [](web::Request&) { return web::Response{}; });
    router.document_last({{"tags", {"Records"}},
                          {"security", {{{"Bearer", json::array()}}}},
                          {"responses", {{"404", {{"description", "missing"}}}}}});
    router.post("/api/things/<path:rest>", [](web::Request&) { return web::Response{}; });
    router.document_last({{"tags", {"Documents"}}});
    const json spec = web::build_openapi_spec(router);
    const json& op = spec["paths"]["/records/{record_id}"]["get"];
    EXPECT_EQ(op["tags"], json({"Records"}));
    EXPECT_EQ(op["security"], json::array({{{"Bearer", json::array()}}}));
    EXPECT_EQ(op["responses"]["404"], json({{"description", "missing"}}));
    EXPECT_EQ(spec["paths"]["/things/{rest}"]["post"]["tags"], json({"Documents"}));
    EXPECT_TRUE(router.document("POST", "/api/things/<path:rest>", {{"summary", "x"}}));
    EXPECT_FALSE(router.document("GET", "/api/things/<path:rest>", {{"summary", "x"}}));
}

TEST_F(ApiDocsTest, InteractivePageAndItsFilesAreServedLocally) {
    auto page = server_->get("/apidocs/");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<title>Quorvel API</title>"), std::string::npos);
    EXPECT_NE(page.body.find("docExpansion: \"none\""), std::string::npos);
    EXPECT_NE(page.body.find("showExtensions: true"), std::string::npos);
    EXPECT_NE(page.body.find("url: \"/apispec_1.json\""), std::string::npos);
    EXPECT_EQ(page.body.find("preauthorize"), std::string::npos);
    EXPECT_EQ(page.body.find("http://"), std::string::npos);
    EXPECT_EQ(page.body.find("https://"), std::string::npos);

    std::regex ref(R"((?:src|href)=\"([^\"]+)\")");
    std::set<std::string> named;
    for (std::sregex_iterator it(page.body.begin(), page.body.end(), ref), end; it != end; ++it)
        named.insert((*it)[1]);
    EXPECT_GE(named.size(), 3u);
    const std::map<std::string, std::string> types = {
        {".js", "application/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".png", "image/png"}};
    for (const auto& path : named) {
        SCOPED_TRACE(path);
        ASSERT_EQ(path.rfind("/apidocs/", 0), 0u);
        auto r = server_->get(path);
        EXPECT_EQ(r.status, 200);
        EXPECT_GT(r.body.size(), 0u);
        EXPECT_EQ(r.header("content-type"), types.at(path.substr(path.rfind('.'))));
    }
    // Only the package's own files are served there.
    for (const std::string path : {"/apidocs/VERSION", "/apidocs/..%2FVERSION",
                                   "/apidocs/index.html", "/apidocs/..%2F..%2Fcatalogue.tsv"})
        EXPECT_EQ(server_->get(path).status, 404) << path;
}

// "/api/bases/<base_id>" as the description lists it: "/bases/{base_id}".
std::string described_path(const std::string& pattern) {
    std::string out = pattern == "/api" ? "/" : pattern.substr(4);
    return std::regex_replace(out, std::regex(R"(<(?:[a-z]+:)?([A-Za-z_]+)>)"), "{$1}");
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Walks the router's own table: every route under the base path appears once, documented, with
// exactly the path parameters of its pattern, typed as the pattern types them.
TEST_F(ApiDocsTest, EveryRouteOfTheRouterIsDescribedWithItsParameters) {
    const web::Router& router = server_->app().router;
    EXPECT_EQ(web::undocumented_routes(router), std::vector<std::string>{});
    const json spec = web::build_openapi_spec(router);
    std::set<std::pair<std::string, std::string>> seen;
    std::size_t routes = 0;
    for (const auto& route : router.describe()) {
        if (route.pattern != "/api" && route.pattern.rfind("/api/", 0) != 0) continue;
        ++routes;
        const std::string path = described_path(route.pattern);
        for (const auto& method : route.methods) {
            SCOPED_TRACE(method + " " + route.pattern);
            EXPECT_TRUE(seen.insert({path, lower(method)}).second) << "described twice";
            ASSERT_TRUE(spec["paths"].contains(path));
            ASSERT_TRUE(spec["paths"][path].contains(lower(method)));
            const json& op = spec["paths"][path][lower(method)];
            EXPECT_FALSE(op.value("summary", "").empty());
            ASSERT_TRUE(op.contains("responses"));
            bool success = false;
            for (const auto& [status, answer] : op["responses"].items()) {
                success = success || status[0] == '2';
                EXPECT_FALSE(answer.value("description", "").empty()) << status;
            }
            EXPECT_TRUE(success);
            // Security and the 401 reply as the route's guard reads the caller's token.
            const web::TokenGuard guard = web::token_guard_of(route.doc);
            const json bearer = {{"Bearer", json::array()}};
            switch (guard.need) {
                case web::TokenNeed::None:
                    EXPECT_FALSE(op.contains("security"));
                    break;
                case web::TokenNeed::Required:
                    EXPECT_EQ(op["security"], json::array({bearer}));
                    break;
                case web::TokenNeed::Optional:
                    EXPECT_EQ(op["security"], json::array({bearer, json::object()}));
                    break;
            }
            if (guard.need != web::TokenNeed::None) {
                EXPECT_EQ(op["responses"]["401"]["schema"]["$ref"],
                          guard.bare_refusal ? "#/definitions/TokenFailureReply"
                                             : "#/definitions/ErrorReply");
            }
            EXPECT_FALSE(op.contains(web::kTokenGuardMember));
            // The path parameters, in pattern order, with the pattern's types.
            std::vector<json> expected;
            std::regex param(R"(<(?:([a-z]+):)?([A-Za-z_]+)>)");
            for (std::sregex_iterator it(route.pattern.begin(), route.pattern.end(), param), end;
                 it != end; ++it) {
                const std::string conv = (*it)[1], name = (*it)[2];
                json p = {{"name", name}, {"in", "path"}, {"required", true}, {"type", "string"}};
                if (conv == "int")
                    p["type"] = "integer";
                else if (conv == "uuid" ||
                         (conv.empty() && name.ends_with("_id") && name != "plugin_id"))
                    p["format"] = "uuid";
                expected.push_back(p);
            }
            std::vector<json> described;
            std::set<std::string> names;
            for (const auto& p : op.value("parameters", json::array())) {
                EXPECT_TRUE(
                    names.insert(p["in"].get<std::string>() + ":" + p["name"].get<std::string>())
                        .second)
                    << "parameter listed twice: " << p["name"];
                if (p["in"] == "path") described.push_back(p);
            }
            EXPECT_EQ(json(described), json(expected));
        }
    }
    std::size_t operations = 0;
    for (const auto& [path, ops] : spec["paths"].items()) operations += ops.size();
    EXPECT_EQ(operations, seen.size());
    EXPECT_GT(routes, 250u);
    RecordProperty("routes", static_cast<int>(routes));
    RecordProperty("operations", static_cast<int>(operations));
}

// A block for a route that does not exist, a route documented twice and a route left without
// a block are each caught.
TEST_F(ApiDocsTest, DocumentationMustMatchTheRouteTable) {
    web::take_token_guard_note();  // none made by an earlier test
    web::Router router;
    const web::Handler plain = [](web::Request&) { return web::Response{}; };
    router.get("/api/things/<uuid:thing_id>", access::jwt_required(plain));
    router.post("/api/things", access::jwt_required(plain));
    EXPECT_THROW(web::document_routes(
                     router, "/api", "Things",
                     {{"GET", "/thing/<uuid:thing_id>", "get_thing", "x", true, "", "", {}}}),
                 std::logic_error);
    // A route needs a name of its own, and a reply the description knows.
    for (const web::RouteDoc& bad : std::vector<web::RouteDoc>{
             {"GET", "/things/<uuid:thing_id>", "", "x", true, "", "", {}},
             {"GET", "/things/<uuid:thing_id>", "Get-Thing", "x", true, "", "", {}},
             {"GET", "/things/<uuid:thing_id>", "get_thing", "x", true, "", "Thing", {}},
             {"GET", "/things/<uuid:thing_id>", "get_thing", "x", true, "", "page<Thing>", {}}})
        EXPECT_THROW(web::document_routes(router, "/api", "Things", {bad}), std::logic_error)
            << bad.name << " " << bad.reply;
    web::document_routes(
        router, "/api", "Things",
        {{"GET", "/things/<uuid:thing_id>", "get_thing", "读取", true, "", "", {}}});
    EXPECT_THROW(
        web::document_routes(
            router, "/api", "Things",
            {{"GET", "/things/<uuid:thing_id>", "get_thing_again", "again", true, "", "", {}}}),
        std::logic_error);
    // Two routes of one name are refused, whichever group documents the second.
    EXPECT_THROW(web::document_routes(router, "/api", "Other",
                                      {{"POST", "/things", "get_thing", "新建", true, "", "", {}}}),
                 std::logic_error);
    EXPECT_EQ(web::undocumented_routes(router), std::vector<std::string>{"POST /api/things"});
    // Undocumented or not, an operation declares its path's parameters.
    const json spec = web::build_openapi_spec(router);
    const json& op = spec["paths"]["/things/{thing_id}"]["get"];
    EXPECT_EQ(op["parameters"][0]["format"], "uuid");
    EXPECT_EQ(op["responses"]["401"]["description"], "未授权，需要登录");
    EXPECT_EQ(op["responses"]["404"]["description"], "资源不存在");
    // The short parameter list: query, form and body members, required marks, enumerations.
    const json params = web::doc_parameters(
        "?page:integer=1, ?ids:array<uuid>, @file*:file, name*:string, "
        "role:string(owner|viewer)=viewer, tags:array<string>");
    ASSERT_EQ(params.size(), 4u);
    EXPECT_EQ(params[0],
              json({{"name", "page"}, {"in", "query"}, {"type", "integer"}, {"default", 1}}));
    EXPECT_EQ(params[1]["collectionFormat"], "multi");
    EXPECT_EQ(params[1]["items"], json({{"type", "string"}, {"format", "uuid"}}));
    EXPECT_EQ(params[2],
              json({{"name", "file"}, {"in", "formData"}, {"required", true}, {"type", "file"}}));
    EXPECT_EQ(params[3]["schema"]["required"], json({"name"}));
    EXPECT_EQ(params[3]["schema"]["properties"]["role"],
              json({{"type", "string"}, {"enum", {"owner", "viewer"}}, {"default", "viewer"}}));
    EXPECT_THROW(web::doc_parameters("name:text"), std::logic_error);
}

// Each route's token guard is filed with the route as the guard is made, however the guards are
// stacked, and the description's security and 401 reply follow it; a block whose token mark
// says otherwise is refused.
TEST_F(ApiDocsTest, SecurityFollowsTheRoutesGuards) {
    web::take_token_guard_note();  // none made by an earlier test
    web::Router router;
    const web::Handler plain = [](web::Request&) { return web::Response{}; };
    const access::TokenHandler account = [](web::Request&, const access::VerifiedToken&) {
        return web::Response{};
    };
    router.get("/api/open", web::write_rate_limit(plain));
    router.get("/api/signed/<thing_id>", web::write_rate_limit(access::jwt_required(plain)));
    router.get("/api/admin", access::jwt_required(access::admin_required(plain)));
    router.post("/api/account", access::token_required("access", account));
    router.get("/api/tables/<table_id>", access::form_share_or_jwt(plain));
    router.post("/api/either", web::token_optional(web::upload_rate_limit(plain)));
    router.get("/api/after", plain);
    const json bearer = json::array({{{"Bearer", json::array()}}});
    const json either = json::array({{{"Bearer", json::array()}}, json::object()});
    const std::vector<std::tuple<std::string, json, std::string>> expected = {
        {"/open", nullptr, ""},
        {"/signed/{thing_id}", bearer, "ErrorReply"},
        {"/admin", bearer, "ErrorReply"},
        {"/account", bearer, "TokenFailureReply"},
        {"/tables/{table_id}", either, "ErrorReply"},
        {"/either", either, "ErrorReply"},
        {"/after", nullptr, ""}};
    const json spec = web::build_openapi_spec(router);
    for (const auto& [path, security, refusal] : expected) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(spec["paths"].contains(path));
        const json& op = spec["paths"][path].begin().value();
        EXPECT_EQ(op.value("security", json()), security);
        EXPECT_EQ(op["responses"].contains("401"), !refusal.empty());
        if (!refusal.empty()) {
            EXPECT_EQ(op["responses"]["401"]["schema"]["$ref"], "#/definitions/" + refusal);
            EXPECT_TRUE(spec["definitions"].contains(refusal));
        }
        EXPECT_FALSE(op.contains(web::kTokenGuardMember));
    }
    // A documented route keeps its guard; a block that contradicts it is refused.
    web::document_routes(router, "/api", "Things",
                         {{"GET", "/signed/<thing_id>", "get_thing", "读取", true, "", "", {}}});
    EXPECT_EQ(web::build_openapi_spec(router)["paths"]["/signed/{thing_id}"]["get"]["security"],
              bearer);
    for (const web::RouteDoc& wrong :
         std::vector<web::RouteDoc>{{"GET", "/open", "get_open", "x", true, "", "", {}},
                                    {"POST", "/account", "post_account", "x", false, "", "", {}},
                                    {"POST", "/either", "post_either", "x", false, "", "", {}}})
        EXPECT_THROW(web::document_routes(router, "/api", "Things", {wrong}), std::logic_error)
            << wrong.path;
}

// The refusals the server answers beside a route's own are described where it answers them:
// 503 on every operation (any request may wait past its bound for a worker), 408 and 413 where a
// body is taken, 429 where a guard limits the rate or the share of heavy work; each 429 and 503
// names its Retry-After header.
TEST_F(ApiDocsTest, RefusalsOfTheServerAndTheGuardsAreDescribed) {
    web::take_token_guard_note();  // none made by an earlier test
    web::take_guard_refusal_notes();
    web::Router router;
    const web::Handler plain = [](web::Request&) { return web::Response{}; };
    router.get("/api/limited", web::query_rate_limit(plain));
    router.post("/api/heavy", web::heavy_work(plain));
    router.post("/api/things", plain);
    router.get("/api/plain", plain);
    // Documenting a route keeps what its guards answer.
    web::document_routes(
        router, "/api", "Things",
        {{"GET", "/limited", "get_limited", "读取", false, "", "", {}},
         {"POST", "/things", "post_thing", "新建", false, "name*:string", "", {}}});
    const json spec = web::build_openapi_spec(router);
    const std::vector<std::pair<std::string, std::set<std::string>>> expected = {
        {"/limited", {"429", "503"}},
        {"/heavy", {"429", "503"}},
        {"/things", {"408", "413", "503"}},
        {"/plain", {"503"}}};
    const json retry_after = {{"type", "integer"}, {"description", "可以重试之前要等待的秒数"}};
    for (const auto& [path, statuses] : expected) {
        SCOPED_TRACE(path);
        const json& op = spec["paths"][path].begin().value();
        std::set<std::string> refusals;
        for (const auto& [status, answer] : op["responses"].items()) {
            if (status == "408" || status == "413" || status == "429" || status == "503")
                refusals.insert(status);
            if (status[0] != '2') {
                EXPECT_EQ(answer["schema"]["$ref"], "#/definitions/ErrorReply") << status;
            }
            EXPECT_EQ(answer.contains("headers"), status == "429" || status == "503") << status;
            if (answer.contains("headers")) {
                EXPECT_EQ(answer["headers"], json({{"Retry-After", retry_after}})) << status;
            }
        }
        EXPECT_EQ(refusals, statuses);
        EXPECT_FALSE(op.contains(web::kGuardRefusalsMember));
    }

    // The served description: the same rules over every operation, and the routes that answer
    // them named.
    const json served = server_->get("/apispec_1.json").body_json();
    for (const auto& [path, ops] : served["paths"].items()) {
        for (const auto& [method, op] : ops.items()) {
            SCOPED_TRACE(method + " " + path);
            const json& responses = op["responses"];
            bool body = false;
            for (const auto& p : op.value("parameters", json::array()))
                body = body || p["in"] == "body" || p["in"] == "formData";
            EXPECT_EQ(responses.contains("408"), body);
            EXPECT_EQ(responses.contains("413"), body);
            ASSERT_TRUE(responses.contains("503"));
            for (const char* status : {"429", "503"}) {
                if (responses.contains(status)) {
                    EXPECT_EQ(responses[status]["headers"]["Retry-After"], retry_after) << status;
                }
            }
        }
    }
    for (const auto& [path, method] :
         std::vector<std::pair<std::string, std::string>>{{"/bases", "get"},
                                                          {"/auth/login", "post"},
                                                          {"/shares/{token}/validate", "post"},
                                                          {"/export/csv", "post"},
                                                          {"/import", "post"},
                                                          {"/tables/{table_id}/records", "post"}}) {
        SCOPED_TRACE(method + " " + path);
        EXPECT_TRUE(served["paths"][path][method]["responses"].contains("429"));
    }
    EXPECT_FALSE(served["paths"]["/bases/{base_id}"]["delete"]["responses"].contains("429"));
}

// A route marked with the Bearer scheme alone refuses a request without a token, one that also
// takes another proof of access refuses a request with neither, and one without the mark never
// answers with a token guard's refusal.
TEST_F(ApiDocsTest, TokenMarksAreTrueToTheRoutes) {
    const json spec = server_->get("/apispec_1.json").body_json();
    // The refusals of a request without a token: the sign-in guard's, the account routes' check.
    // (A share's own token refused may use the same words, for another reason.)
    auto reason = [](const json& answer) {
        return answer.value("message", "") + " / " + answer.value("error", "");
    };
    std::set<std::string> refusals;
    for (const std::string path : {"/api/bases", "/api/auth/me"}) {
        const json refusal = server_->get(path).body_json();
        ASSERT_FALSE(refusal.value("message", "").empty()) << path;
        refusals.insert(reason(refusal));
    }
    ASSERT_EQ(refusals.size(), 2u);
    int n = 0;
    for (const auto& [path, ops] : spec["paths"].items()) {
        std::string concrete = std::regex_replace(path, std::regex(R"(\{[A-Za-z_]*_id\})"),
                                                  "3f2b8c1e-9a4d-4c6b-8e2f-1a2b3c4d5e6f");
        concrete = std::regex_replace(concrete, std::regex(R"(\{[A-Za-z_]+\})"), "probe");
        for (const auto& [method, op] : ops.items()) {
            SCOPED_TRACE(method + " " + path);
            std::string verb = method;
            for (auto& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // Each probe from an address of its own, so no limiter counts another's requests.
            const std::string ip = "127.0.9." + std::to_string(++n % 250 + 1);
            std::map<std::string, std::string> headers = {{"X-Forwarded-For", ip}};
            std::string body;
            if (verb == "POST" || verb == "PUT") {
                body = "{}";
                headers["Content-Type"] = "application/json";
            }
            auto r = server_->request(verb, "/api" + concrete, body, headers);
            const std::size_t ways = op.value("security", json::array()).size();
            if (ways == 1) {
                EXPECT_EQ(r.status, 401) << r.body.substr(0, 300);
            } else if (ways > 1) {
                EXPECT_GE(r.status, 400) << r.body.substr(0, 300);
            } else if (r.status == 401) {
                const json answer = json::parse(r.body, nullptr, false);
                if (answer.is_object()) {
                    EXPECT_FALSE(refusals.count(reason(answer))) << r.body;
                }
            }
        }
    }
}

// The folder of the description's Node tools (swagger-parser, the client generator, the
// TypeScript compiler, swagger-client and a schema validator), installed by `npm ci` when
// missing; empty when node is not installed.
std::string node_tools() {
    if (std::system("node --version >/dev/null 2>&1") != 0) return "";
    const char* source = std::getenv("QUORVEL_SOURCE_DIR");
    const std::string dir = std::string(source ? source : ".") + "/tests/front/openapi";
    const std::string installed =
        "test -d '" + dir + "/node_modules/@apidevtools/swagger-parser' && test -d '" + dir +
        "/node_modules/openapi-typescript-codegen' && test -d '" + dir +
        "/node_modules/typescript' && test -d '" + dir +
        "/node_modules/swagger-client' && test -d '" + dir + "/node_modules/ajv'";
    if (std::system(installed.c_str()) != 0) {
        const std::string install =
            "cd '" + dir + "' && npm ci --no-audit --no-fund >/dev/null 2>&1";
        EXPECT_EQ(std::system(install.c_str()), 0) << "npm ci failed in " << dir;
    }
    return dir;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The served description passes swagger-parser's validation without errors or warnings.
TEST_F(ApiDocsTest, DescriptionPassesSwaggerParser) {
    const std::string dir = node_tools();
    if (dir.empty())
        GTEST_SKIP() << "node is not installed: the description is not validated with "
                        "swagger-parser";
    auto r = server_->get("/apispec_1.json");
    ASSERT_EQ(r.status, 200);
    TempDir tmp;
    const std::string file = tmp.path() + "/apispec_1.json";
    {
        std::ofstream out(file);
        out << r.body;
    }
    const std::string output = tmp.path() + "/check.txt";
    const int status =
        std::system(("node '" + dir + "/check.js' '" + file + "' >'" + output + "' 2>&1").c_str());
    const std::string report = file_text(output);
    EXPECT_EQ(status, 0) << report;
    EXPECT_EQ(report, "valid\n");
}

// What a client generator needs of every operation: a name of its own, its media types and the
// schema of its success reply; every tag it carries is listed, the declared ones first.
TEST_F(ApiDocsTest, EveryOperationIsNamedTypedAndTagged) {
    const json spec = server_->get("/apispec_1.json").body_json();
    const json& definitions = spec["definitions"];
    std::set<std::string> names, used_tags;
    int operations = 0, typed = 0;
    for (const auto& [path, ops] : spec["paths"].items()) {
        for (const auto& [method, op] : ops.items()) {
            SCOPED_TRACE(method + " " + path);
            ++operations;
            const std::string name = op.value("operationId", "");
            EXPECT_TRUE(std::regex_match(name, std::regex("[a-z][a-z0-9_]*"))) << name;
            EXPECT_TRUE(names.insert(name).second) << "two operations named " << name;
            EXPECT_FALSE(op.value("produces", json::array()).empty());
            EXPECT_FALSE(op.value("consumes", json::array()).empty());
            for (const auto& tag : op.value("tags", json::array())) used_tags.insert(tag);
            bool has_schema = true;
            for (const auto& [status, answer] : op["responses"].items()) {
                ASSERT_TRUE(answer.contains("schema")) << status;
                const json& schema = answer["schema"];
                if (schema.contains("$ref")) {
                    const std::string ref = schema["$ref"];
                    EXPECT_TRUE(definitions.contains(ref.substr(ref.rfind('/') + 1))) << ref;
                }
                has_schema = has_schema && !schema.empty();
            }
            typed += has_schema ? 1 : 0;
        }
    }
    EXPECT_EQ(typed, operations);
    // The declared tags in their order, then every other tag an operation carries.
    const std::vector<std::string> declared = {"Auth",          "Auth Captcha",
                                               "Bases",         "Tables",
                                               "Fields",        "Geo",
                                               "Records",       "Views",
                                               "Dashboards",    "Dashboards Share",
                                               "Workflows",     "Workflow Templates",
                                               "Approvals",     "Attachments",
                                               "Import/Export", "Shares",
                                               "Form Shares",   "Admin",
                                               "Email",         "Notifications",
                                               "Realtime",      "Plugins"};
    std::vector<std::string> listed;
    for (const auto& tag : spec["tags"]) listed.push_back(tag["name"]);
    ASSERT_GE(listed.size(), declared.size());
    EXPECT_EQ(std::vector<std::string>(listed.begin(), listed.begin() + declared.size()), declared);
    for (const auto& tag : used_tags)
        EXPECT_NE(std::find(listed.begin(), listed.end(), tag), listed.end()) << tag;
    for (const std::string tag :
         {"Users", "Lookup", "Documents", "Document Versions", "Webhooks", "OAuth", "Open API"})
        EXPECT_TRUE(used_tags.count(tag)) << tag;

    // The main families' replies are typed, a page carries its pagination, and the captcha
    // route names the keys the forms ask it with.
    const json& paths = spec["paths"];
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> replies = {
        {"/auth/register", "post", "201", "SignInReply"},
        {"/auth/login", "post", "200", "SignInReply"},
        {"/auth/me", "get", "200", "UserReply"},
        {"/bases", "get", "200", "BaseListReply"},
        {"/bases", "post", "201", "BaseReply"},
        {"/bases/{base_id}/tables", "post", "201", "TableReply"},
        {"/tables/{table_id}/fields", "get", "200", "FieldListReply"},
        {"/tables/{table_id}/records", "get", "200", "TableRecordPageReply"},
        {"/records/{record_id}", "get", "200", "TableRecordReply"},
        {"/views/{view_id}", "get", "200", "ViewReply"},
        {"/workflows/{workflow_id}", "get", "200", "WorkflowDetailReply"},
        {"/admin/users", "get", "200", "UserPageReply"},
        {"/attachments/{attachment_id}/download", "get", "200", ""},
    };
    for (const auto& [path, method, status, reply] : replies) {
        SCOPED_TRACE(method + " " + path);
        const json& answer = paths[path][method]["responses"][status];
        if (reply.empty()) {
            EXPECT_EQ(answer["schema"], json({{"type", "file"}}));
            continue;
        }
        EXPECT_EQ(answer["schema"]["$ref"], "#/definitions/" + reply);
    }
    const json& page = definitions["TableRecordPageReply"];
    EXPECT_EQ(page["required"], json({"success", "code", "message", "data", "meta"}));
    EXPECT_EQ(page["properties"]["data"]["items"]["$ref"], "#/definitions/TableRecord");
    EXPECT_EQ(definitions["PageMeta"]["properties"]["pagination"]["$ref"],
              "#/definitions/Pagination");
    EXPECT_EQ(paths["/auth/captcha"]["get"]["parameters"][0],
              json({{"name", "key"},
                    {"in", "query"},
                    {"type", "string"},
                    {"enum", {"default", "register", "login", "forgot_password"}},
                    {"default", "default"}}));
    EXPECT_EQ(paths["/attachments/upload"]["post"]["consumes"], json({"multipart/form-data"}));
    // A download names only its file's types (JSON only for a JSON file); its refusals are the
    // error envelope.
    const std::vector<std::tuple<std::string, std::string, json>> downloads = {
        {"/attachments/{attachment_id}/download", "get", {"application/octet-stream"}},
        {"/attachments/{attachment_id}/thumbnail", "get", {"image/jpeg"}},
        {"/export/excel",
         "post",
         {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}},
        {"/export/csv", "post", {"text/csv"}},
        {"/export/json", "post", {"application/json"}},
        {"/documents/{doc_id}/download-pdf", "get", {"application/pdf"}}};
    for (const auto& [path, method, types] : downloads) {
        SCOPED_TRACE(method + " " + path);
        const json& op = paths[path][method];
        EXPECT_EQ(op["produces"], types);
        EXPECT_EQ(op["responses"]["200"]["schema"], json({{"type", "file"}}));
        for (const auto& [status, answer] : op["responses"].items())
            if (status[0] != '2') {
                EXPECT_EQ(answer["schema"]["$ref"], "#/definitions/ErrorReply") << status;
            }
    }
    // The account routes' 401 is the token check's body: no `code`.
    EXPECT_EQ(paths["/auth/me"]["get"]["responses"]["401"]["schema"]["$ref"],
              "#/definitions/TokenFailureReply");
    EXPECT_EQ(definitions["TokenFailureReply"]["required"], json({"success", "message", "error"}));
    EXPECT_EQ(paths["/bases"]["get"]["responses"]["401"]["schema"]["$ref"],
              "#/definitions/ErrorReply");

    RecordProperty("operations", operations);
    RecordProperty("named", static_cast<int>(names.size()));
    RecordProperty("typed", typed);
    RecordProperty("definitions", static_cast<int>(definitions.size()));
    std::cout << "[description] operations " << operations << ", named " << names.size()
              << ", with a typed success reply " << typed << ", definitions " << definitions.size()
              << std::endl;
}

// The real server program on a fresh database and Redis of its own, in development mode, taking
// "QV42" as the answer of every captcha.
class ProgramUnderTest {
  public:
    ProgramUnderTest() {
        if (!redis_.start()) return;
        port_ = free_port();
        const std::map<std::string, std::string> env = {
            {"DATA_DIR", dir_.path() + "/data"},
            {"FLASK_ENV", "development"},
            {"FLASK_HOST", "127.0.0.1"},
            {"FLASK_PORT", std::to_string(port_)},
            {"DATABASE_URL", fresh_database_url(dir_.path())},
            {"REDIS_URL", redis_.url()},
            {"CAPTCHA_FIXED_ANSWER", "QV42"},
            {"TEST_DATABASE_URL", "\x01unset"},
            {"DEFAULT_ADMIN_EMAIL", "\x01unset"},
            {"DEFAULT_ADMIN_PASSWORD", "\x01unset"}};
        server_ = std::make_unique<ServerProcess>(env, dir_.path());
        healthy_ = server_->started() && wait_healthy(port_);
    }
    bool healthy() const { return healthy_; }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const std::string& dir() const { return dir_.path(); }
    std::string log() const {
        return file_text(dir_.path() + "/server-" + std::to_string(port_) + ".log");
    }

  private:
    TempDir dir_;
    ThrowawayRedis redis_;
    int port_ = 0;
    std::unique_ptr<ServerProcess> server_;
    bool healthy_ = false;
};

// Runs a command and answers its exit status and its output.
std::pair<int, std::string> run_command(const std::string& command, const std::string& dir) {
    const std::string output = dir + "/command.txt";
    const int status = std::system((command + " >'" + output + "' 2>&1").c_str());
    return {status, file_text(output)};
}

// A client generated from the served description by a real generator compiles strictly against
// the description's types and, with nothing but that client, signs up and in, creates a base, a
// table, a field and a record and reads the page back from the real server program.
TEST(GeneratedClient, SignsUpAndReadsBackARecordWithTypedReplies) {
    const std::string tools = node_tools();
    if (tools.empty()) GTEST_SKIP() << "node is not installed: no client is generated";
    ProgramUnderTest program;
    ASSERT_TRUE(program.healthy()) << program.log();
    const HttpReply spec = http_request(program.port(), "GET", "/apispec_1.json");
    ASSERT_EQ(spec.status, 200);
    const std::string file = program.dir() + "/apispec_1.json";
    {
        std::ofstream out(file);
        out << spec.body;
    }
    const auto [status, report] =
        run_command("node '" + tools + "/client_check.js' '" + file + "' '" + program.dir() +
                        "/client' '" + program.url() + "' QV42",
                    program.dir());
    EXPECT_EQ(status, 0) << report << "\n" << program.log().substr(0, 4000);
    EXPECT_EQ(report, "ok\n");
}

// A client that follows the description to the letter (swagger-client: a token only where an
// operation's security names it, an Accept header from its produces, a body read as the reply's
// type says) uploads an attachment with its token, downloads it and an export as files, and
// finds every account route's 401 without a token as the description describes it.
TEST(GeneratedClient, UploadsWithItsTokenDownloadsFilesAndReadsTokenRefusals) {
    const std::string tools = node_tools();
    if (tools.empty()) GTEST_SKIP() << "node is not installed: no client is generated";
    ProgramUnderTest program;
    ASSERT_TRUE(program.healthy()) << program.log();
    const auto [status, report] = run_command(
        "node '" + tools + "/swagger_client_check.js' '" + program.url() + "' QV42", program.dir());
    EXPECT_EQ(status, 0) << report << "\n" << program.log().substr(0, 4000);
    EXPECT_EQ(report, "ok\n");
}

// A value for one described member: an identifier already made, an example, the first
// enumerated value, else a value of the member's type.
json sample(const std::string& name, const json& schema, const std::map<std::string, json>& known) {
    if (auto it = known.find(name); it != known.end()) return it->second;
    if (schema.contains("example")) return schema["example"];
    if (schema.contains("enum")) return schema["enum"][0];
    const std::string type = schema.value("type", "string");
    if (type == "integer") return 1;
    if (type == "number") return 1.5;
    if (type == "boolean") return true;
    if (type == "object") return json::object();
    if (type == "array") return json::array();
    return "示例 " + name;
}

// A body of the operation's described schema: every member the schema requires, plus
// `optional` ones named.
json described_body(const json& op, const std::map<std::string, json>& known,
                    const std::set<std::string>& optional = {}) {
    for (const auto& p : op.value("parameters", json::array())) {
        if (p["in"] != "body") continue;
        const json& schema = p["schema"];
        json body = json::object();
        const json required = schema.value("required", json::array());
        for (const auto& [name, member] : schema["properties"].items()) {
            const bool needed = std::find(required.begin(), required.end(), name) != required.end();
            if (needed || optional.count(name)) body[name] = sample(name, member, known);
        }
        return body;
    }
    return nullptr;
}

// A client that knows only the description signs up and in with the bodies it describes
// (captcha included) and calls routes of several groups with bodies built from their schemas.
TEST_F(ApiDocsTest, ClientBuiltFromTheDescriptionSignsInAndCallsRoutes) {
    const json spec = server_->get("/apispec_1.json").body_json();
    const json& paths = spec["paths"];
    const std::string ip = "127.0.8.7";
    auto captcha = [&](const std::string& scene) {
        auto r = server_->get("/api/auth/captcha?key=" + scene, {{"X-Forwarded-For", ip}});
        EXPECT_EQ(r.status, 200) << r.body;
        auto entry = cache::cache().get("captcha:auth:" + scene + ":" + ip);
        return entry ? (*entry)["code"].get<std::string>() : std::string();
    };
    const std::string email = "docs-" + util::uuid4().substr(0, 8) + "@example.com";
    std::map<std::string, json> known = {{"email", email}, {"captcha", captcha("register")}};
    const json& sign_up = paths["/auth/register"]["post"];
    json body = described_body(sign_up, known, {"name", "username"});
    EXPECT_EQ(body.size(), 5u) << body;
    auto r = server_->post("/api/auth/register", body, {{"X-Forwarded-For", ip}});
    ASSERT_EQ(r.status, 201) << r.body;
    ASSERT_TRUE(sign_up["responses"].contains("201"));

    known["captcha"] = captcha("login");
    const json& sign_in = paths["/auth/login"]["post"];
    body = described_body(sign_in, known);
    EXPECT_EQ(body,
              json({{"email", email}, {"password", "Passw0rd"}, {"captcha", known["captcha"]}}));
    r = server_->post("/api/auth/login", body, {{"X-Forwarded-For", ip}});
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(sign_in["responses"].contains("200"));
    const std::string token = r.body_json()["data"]["tokens"]["access_token"];
    const std::map<std::string, std::string> auth = {{"Authorization", "Bearer " + token},
                                                     {"X-Forwarded-For", ip}};

    // Each call fills its path from ids made before and answers an id of its own.
    struct Call {
        const char* path;
        const char* id_name;  // the name the created object's id is known by
    };
    const std::vector<Call> calls = {{"/bases", "base_id"},
                                     {"/bases/{base_id}/tables", "table_id"},
                                     {"/tables/{table_id}/fields", "field_id"},
                                     {"/tables/{table_id}/records", "record_id"},
                                     {"/bases/{base_id}/dashboards", "dashboard_id"},
                                     {"/bases/{base_id}/workflows", "workflow_id"}};
    std::set<std::string> tags;
    for (const auto& call : calls) {
        SCOPED_TRACE(call.path);
        ASSERT_TRUE(paths.contains(call.path));
        const json& op = paths[call.path]["post"];
        tags.insert(op["tags"][0].get<std::string>());
        std::string path = call.path;
        for (const auto& [name, value] : known)
            path = std::regex_replace(path, std::regex("\\{" + name + "\\}"),
                                      value.is_string() ? value.get<std::string>() : value.dump());
        const json request = described_body(op, known);
        r = server_->post("/api" + path, request.is_null() ? json::object() : request, auth);
        ASSERT_GE(r.status, 200) << request << " " << r.body;
        ASSERT_LT(r.status, 300) << request << " " << r.body;
        EXPECT_TRUE(op["responses"].contains(std::to_string(r.status))) << r.status;
        known[call.id_name] = r.body_json()["data"]["id"];
    }
    EXPECT_EQ(tags.size(), calls.size());
}

}  // namespace
