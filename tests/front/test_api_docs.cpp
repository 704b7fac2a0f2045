// The API documentation pages: the catalogue as JSON and as an HTML page, the OpenAPI 2.0
// description of the mounted routes, and the interactive page with every file it names served
// from the server itself, all without a token.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "support/harness.h"
#include "web/api_docs.h"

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
            auto at = h.find("<h3>" + web::html_escape(group) + "</h3>");
            ASSERT_NE(at, std::string::npos) << group;
            EXPECT_GT(at, last) << group;
            last = at;
        }
    }
    EXPECT_EQ(web::html_escape("<a href=\"x\">'&'</a>"),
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
    ASSERT_EQ(spec["tags"].size(), 22u);
    EXPECT_EQ(
        spec["tags"][0],
        json({{"name", "Auth"}, {"description", "用户认证相关接口（登录、注册、密码重置等）"}}));
    EXPECT_EQ(spec["tags"][21]["name"], "Plugins");

    const json& paths = spec["paths"];
    // Relative to basePath, "{name}" parameters, each route under its group's tag.
    ASSERT_TRUE(paths.contains("/auth/login"));
    EXPECT_EQ(paths["/auth/login"]["post"]["tags"], json({"Auth"}));
    EXPECT_EQ(paths["/health"]["get"]["responses"]["200"]["description"], "OK");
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
    EXPECT_EQ(params[0],
              json({{"name", "table_id"}, {"in", "path"}, {"required", true}, {"type", "string"}}));
    EXPECT_EQ(params[1]["in"], "body");
    // Every route of a documented group has its block (a block for a path that no route has
    // would leave its route without one).
    const std::set<std::string> documented = {"Auth",   "Auth Captcha", "Users", "Bases", "Tables",
                                              "Fields", "Records",      "Views", "Lookup"};
    for (const auto& [path, ops] : paths.items()) {
        for (const auto& [method, op] : ops.items()) {
            if (op.contains("tags") && documented.count(op["tags"][0].get<std::string>())) {
                EXPECT_TRUE(op.contains("summary")) << method << " " << path;
            }
        }
    }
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
    EXPECT_EQ(op["responses"], json({{"404", {{"description", "missing"}}}}));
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

}  // namespace
