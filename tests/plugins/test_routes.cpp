// The plugin routes over HTTP: who may do what, the order of the checks and their answers,
// uploads as multipart forms, the sandbox pages and files, and hostile input on every route.
#include "accounts/auth_service.h"
#include "core/bases.h"
#include "core/server_config.h"
#include "core/users.h"
#include "i18n/i18n.h"
#include "plugin_fixture.h"
#include "plugins/packages.h"
#include "plugins/proxy.h"
#include "plugins/sandbox.h"
#include "store/schema.h"
#include "util/uuid.h"

namespace quorvel::testing::plugin_tests {
namespace {

using plugins::PluginService;

// The expected text comes from the same catalogue as the answer, so rewording a message does not
// break the tests. The language is fixed to zh-CN, in which the routes answer these requests.
std::string zh(const std::string& key, const json& args = nullptr) {
    return i18n::translate_to("zh-CN", key, args);
}

struct User {
    std::string id, token;
};

// Must not occur in the bytes of a part, or the form would be split in the middle of a package.
const char* kBoundary = "qv-form-boundary-7d3";

// A missing file name and an empty one are different inputs: nullopt leaves the attribute out,
// while "" writes filename="".
std::string form_part(const std::string& name, const std::optional<std::string>& filename,
                      const std::string& bytes) {
    std::string part =
        std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (filename) part += "; filename=\"" + *filename + "\"";
    return part + "\r\nContent-Type: application/zip\r\n\r\n" + bytes + "\r\n";
}
// The two dashes after the boundary close the form; without them the body counts as cut short.
std::string form(const std::string& parts) {
    return parts + "--" + kBoundary + "--\r\n";
}
std::string form_type() {
    return std::string("multipart/form-data; boundary=") + kBoundary;
}

// One server, one set of users and two bases serve all tests of the suite. Plugins installed by
// one test remain for the later ones, so each test uses ids of its own and looks for them by id.
class PluginRoutesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        uploads_ = new TempDir();
        // The body limit has to leave room for the upload that is one byte past the largest
        // package; otherwise the server would turn it down before the route could give its own
        // answer.
        server_ = new TestServer({{"UPLOAD_FOLDER", uploads_->path()},
                                  {"JWT_SECRET_KEY", "routes-jwt"},
                                  {"SECRET_KEY", "routes-secret"},
                                  {"MAX_CONTENT_LENGTH", "60000000"}});
        // Only this user has the global admin role. The five below are all global editors and
        // differ just in their role in the base.
        admin_ = make_user("admin");
        owner_ = make_user("editor");
        base_admin_ = make_user("editor");
        editor_ = make_user("editor");
        viewer_ = make_user("editor");
        outsider_ = make_user("editor");
        auto& s = store::session();
        s.begin();
        // Ownership comes from owner_id on the base itself; the owner is not added as a member.
        base_ = store::insert_row(s, "bases", {{"name", "Plan"}, {"owner_id", owner_.id}})["id"];
        // Has the same owner but gets no members and no installations, so tests can ask about a
        // base where a plugin is absent.
        other_base_ =
            store::insert_row(s, "bases", {{"name", "Other"}, {"owner_id", owner_.id}})["id"];
        // A base admin is not a global administrator, and the tests below rely on the difference.
        // outsider_ is left out of the members on purpose.
        core::add_member(s, base_, base_admin_.id, "admin");
        core::add_member(s, base_, editor_.id, "editor");
        core::add_member(s, base_, viewer_.id, "viewer");
        // The base's only table, which is why the script that counts tables returns 1.
        store::insert_row(s, "tables", {{"base_id", base_}, {"name", "Tasks"}});
        // The server works through sessions of its own and sees the users' roles and the bases
        // only once they are committed.
        s.commit();
        store::end_session();
    }
    static void TearDownTestSuite() {
        store::end_session();
        // The server goes before the folder it stores packages in.
        delete server_;
        delete uploads_;
        server_ = nullptr;
    }
    void TearDown() override { store::end_session(); }

    // Creates and commits a user, then signs in through the service rather than over HTTP. Part of
    // a UUID in the mail address keeps users apart although they share a name and password.
    static User make_user(const std::string& role) {
        auto& s = store::session();
        s.begin();
        core::NewUser nu("u-" + util::uuid4().substr(0, 8) + "@example.com", "Passw0rd!", "U");
        nu.role = role;
        json row = core::create_user(s, nu);
        s.commit();
        store::end_session();
        const std::string id = row["id"];
        return {id, accounts::AuthService::generate_tokens(id)["access_token"]};
    }

    // Sends the body exactly as given. A null user sends no Authorization header, and an empty
    // content type sends no Content-Type, which lets a test leave out either one.
    static HttpReply raw(const std::string& method, const std::string& path,
                         const std::string& body, const std::string& content_type,
                         const User* who) {
        std::map<std::string, std::string> headers;
        if (who) headers["Authorization"] = "Bearer " + who->token;
        if (!content_type.empty()) headers["Content-Type"] = content_type;
        return server_->request(method, path, body, headers);
    }
    static HttpReply call(const std::string& method, const std::string& path, const json& body,
                          const User& who) {
        // A null body becomes an empty request without a content type, not the JSON text null; the
        // hostile input test sends that text through raw().
        return raw(method, path, body.is_null() ? "" : body.dump(),
                   body.is_null() ? "" : "application/json", &who);
    }

    // Installs a package through the service and sets its status.
    static void installed(const json& m, const std::string& status = "enabled",
                          std::vector<ZipEntry> extra = {}) {
        PluginService::install_or_upgrade(package(m, std::move(extra)), "tester");
        // A fresh install has the status "installed" and is not yet enabled, so the wanted status
        // is set in a second step.
        PluginService::set_status(m["id"], status);
        store::end_session();
    }

    static std::string plugin_folder(const std::string& id) {
        return uploads_->path() + "/plugins/" + id;
    }

    static TempDir* uploads_;
    static TestServer* server_;
    static User admin_, owner_, base_admin_, editor_, viewer_, outsider_;
    static std::string base_, other_base_;
};
TempDir* PluginRoutesTest::uploads_ = nullptr;
TestServer* PluginRoutesTest::server_ = nullptr;
User PluginRoutesTest::admin_, PluginRoutesTest::owner_, PluginRoutesTest::base_admin_,
    PluginRoutesTest::editor_, PluginRoutesTest::viewer_, PluginRoutesTest::outsider_;
std::string PluginRoutesTest::base_, PluginRoutesTest::other_base_;

// Status, then the message (a catalogue key, translated here) or the error code for validation
// refusals; "" for a success.
struct Want {
    // Compared both with the HTTP status and with the code member inside the body.
    int status;
    std::string key;
};

// Checks one answer against a Want. The first letter of the key decides where to look: capitals
// such as INVALID_PACKAGE are compared with the error member, lower-case keys are translated and
// compared with the message, and an empty key checks the status alone.
void expect_answer(const HttpReply& r, const Want& want, const std::string& name) {
    EXPECT_EQ(r.status, want.status) << name << ": " << r.body;
    // The last argument turns off exceptions, so a body that is not JSON becomes a discarded value
    // and fails the next check with its text shown.
    const json body = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << name << ": " << r.body;
    EXPECT_EQ(body["code"], want.status) << name;
    // The success flag is tested for 200 only. The cast further down is needed because isupper is
    // undefined for negative char values.
    if (want.status == 200) {
        EXPECT_EQ(body["success"], true) << name;
    } else if (!want.key.empty() && std::isupper(static_cast<unsigned char>(want.key[0]))) {
        EXPECT_EQ(body["error"], want.key) << name << ": " << r.body;
    } else if (!want.key.empty()) {
        EXPECT_EQ(body["message"], zh(want.key)) << name << ": " << r.body;
    }
}

// Runs the upload route from permission and form errors to the service's refusals. The forms
// differ in one detail each, so a wrong answer points at that detail.
TEST_F(PluginRoutesTest, UploadsAsMultipartForms) {
    const std::string path = "/api/plugins/upload";
    const json m = manifest("com.example.up", "1.0.0");
    // All three start as copies of the same manifest and differ in the version only. Once 1.1.0 is
    // in place, both 1.0.5 and 1.1.0-beta.1 rank below it.
    json newer = m, older = m;
    json beta = m;
    newer["version"] = "1.1.0";
    older["version"] = "1.0.5";
    beta["version"] = "1.1.0-beta.1";
    const std::string zip = package(m);
    struct Case {
        const char* name;
        const User* who;
        std::string body, type;
        Want want;
    };
    // The order is part of the test. Nothing may be installed before "new", or that case would
    // fail; "same version" needs it, and the last two need the upgrade. The form cut to 120 bytes
    // ends within the part's own headers, before the blank line that would start the package. In
    // "new" a foreign field comes first and must be skipped.
    const std::vector<Case> cases = {
        {"not an administrator",
         &editor_,
         form(form_part("package", "p.zip", zip)),
         form_type(),
         {403, "insufficient_permissions_perform_operation"}},
        {"JSON body", &admin_, "{}", "application/json", {400, "package_file_required"}},
        {"no body", &admin_, "", "", {400, "package_file_required"}},
        {"other field",
         &admin_,
         form(form_part("file", "p.zip", zip)),
         form_type(),
         {400, "package_file_required"}},
        {"no file name",
         &admin_,
         form(form_part("package", std::nullopt, zip)),
         form_type(),
         {400, "package_file_required"}},
        {"empty file name",
         &admin_,
         form(form_part("package", "", zip)),
         form_type(),
         {400, "package_file_required"}},
        {"empty file",
         &admin_,
         form(form_part("package", "p.zip", "")),
         form_type(),
         {400, "package_file_required"}},
        {"no boundary",
         &admin_,
         form(form_part("package", "p.zip", zip)),
         "multipart/form-data",
         {400, "package_file_required"}},
        {"cut short",
         &admin_,
         form_part("package", "p.zip", zip).substr(0, 120),
         form_type(),
         {400, "package_file_required"}},
        {"not a zip",
         &admin_,
         form(form_part("package", "p.zip", "hello")),
         form_type(),
         {400, "INVALID_PACKAGE"}},
        {"new",
         &admin_,
         form(form_part("note", std::nullopt, "x") + form_part("package", "p.zip", zip)),
         form_type(),
         {200, ""}},
        {"same version",
         &admin_,
         form(form_part("package", "p.zip", zip)),
         form_type(),
         {400, "VERSION_EXISTS"}},
        {"upgrade",
         &admin_,
         form(form_part("package", "p.zip", package(newer))),
         form_type(),
         {200, ""}},
        {"older",
         &admin_,
         form(form_part("package", "p.zip", package(older))),
         form_type(),
         {400, "DOWNGRADE_FORBIDDEN"}},
        {"pre-release of the current",
         &admin_,
         form(form_part("package", "p.zip", package(beta))),
         form_type(),
         {400, "DOWNGRADE_FORBIDDEN"}},
    };
    for (const auto& c : cases)
        expect_answer(raw("POST", path, c.body, c.type, c.who), c.want, c.name);
    // The upgrade kept the first version's folder beside its own.
    EXPECT_TRUE(std::filesystem::exists(plugin_folder("com.example.up") + "/1.0.0/index.js"));
    EXPECT_TRUE(std::filesystem::exists(plugin_folder("com.example.up") + "/1.1.0/index.js"));
    // The refused 1.0.5 left no folder.
    EXPECT_FALSE(std::filesystem::exists(plugin_folder("com.example.up") + "/1.0.5"));

    // A validation refusal: the translated detail as message and in the one details entry.
    auto again = raw("POST", path, form(form_part("package", "p.zip", zip)), form_type(), &admin_)
                     .body_json();
    const std::string text =
        zh("plugin_downgrade_forbidden", {{"current", "1.1.0"}, {"uploaded", "1.0.0"}});
    // 1.0.0 is still kept as an older version, yet the answer speaks of a downgrade: the
    // comparison with the current 1.1.0 decides here, not the existence of a row for 1.0.0. The
    // placeholders in the text are filled with both versions.
    EXPECT_EQ(again["message"], text);
    EXPECT_EQ(again["details"],
              json::array({{{"error_code", "DOWNGRADE_FORBIDDEN"}, {"detail", text}}}));
    auto up =
        raw("POST", path,
            form(form_part("package", "p.zip", package(manifest("com.example.up2", "2.0.0")))),
            form_type(), &admin_)
            .body_json();
    EXPECT_EQ(up["data"]["action"], "installed");
    EXPECT_EQ(up["data"]["plugin"]["id"], "com.example.up2");
    // Uploading over HTTP does not enable the plugin either; that takes a separate status request.
    EXPECT_EQ(up["data"]["plugin"]["status"], "installed");

    // One byte past the largest package is refused before it is opened.
    auto large =
        raw("POST", path,
            form(form_part("package", "p.zip", std::string(plugins::MAX_PACKAGE_SIZE + 1, 'z'))),
            form_type(), &admin_);
    expect_answer(large, {400, "package_too_large"}, "too large");
    // The answer carries both a message and a code. The check above compares the message, because
    // its key starts in lower case, so the code is compared here.
    EXPECT_EQ(large.body_json()["error"], "INVALID_PACKAGE");
}

// Takes one plugin with two versions through status changes, a rollback and its removal, and
// checks at each route who is let through and which error wins.
TEST_F(PluginRoutesTest, PackagesStatusRollbackAndUninstall) {
    const std::string id = "com.example.life";
    json second = manifest(id, "1.1.0");
    // Gives the newer version a name of its own, so that after the rollback the name shows which
    // manifest is in force.
    second["name"] = "Second";
    installed(manifest(id, "1.0.0"), "installed");
    installed(second, "installed");
    const std::string p = "/api/plugins/" + id;
    struct Case {
        const char* name;
        std::string method, path;
        json body;
        const User* who;
        Want want;
    };
    // The refused requests must leave the state alone, because the two successful changes build on
    // it: first the plugin is enabled, then it is rolled back to 1.0.0. "error" is a status a
    // plugin can be in but not one a caller can set. An empty version is answered as missing, an
    // unknown one as a validation refusal, and an unknown plugin as 404.
    const std::vector<Case> cases = {
        {"detail", "GET", p, nullptr, &viewer_, {200, ""}},
        {"detail of nothing",
         "GET",
         "/api/plugins/com.example.none",
         nullptr,
         &viewer_,
         {404, "plugin_not_found"}},
        {"status by an editor",
         "PUT",
         p + "/status",
         {{"status", "enabled"}},
         &editor_,
         {403, "insufficient_permissions_perform_operation"}},
        {"status error",
         "PUT",
         p + "/status",
         {{"status", "error"}},
         &admin_,
         {400, "invalid_status"}},
        {"status missing", "PUT", p + "/status", json::object(), &admin_, {400, "invalid_status"}},
        {"status not text",
         "PUT",
         p + "/status",
         {{"status", 1}},
         &admin_,
         {400, "invalid_status"}},
        {"status of nothing",
         "PUT",
         "/api/plugins/com.example.none/status",
         {{"status", "enabled"}},
         &admin_,
         {404, "plugin_not_found"}},
        {"status enabled", "PUT", p + "/status", {{"status", "enabled"}}, &admin_, {200, ""}},
        {"rollback without version",
         "POST",
         p + "/rollback",
         {{"version", ""}},
         &admin_,
         {400, "version_required"}},
        {"rollback to no version",
         "POST",
         p + "/rollback",
         {{"version", "9.9.9"}},
         &admin_,
         {400, "VERSION_INVALID"}},
        {"rollback of nothing",
         "POST",
         "/api/plugins/com.example.none/rollback",
         {{"version", "1.0.0"}},
         &admin_,
         {404, "plugin_not_found"}},
        {"rollback", "POST", p + "/rollback", {{"version", "1.0.0"}}, &admin_, {200, ""}},
    };
    for (const auto& c : cases)
        expect_answer(call(c.method, c.path, c.body, *c.who), c.want, c.name);

    json detail = call("GET", p, nullptr, viewer_).body_json()["data"];
    EXPECT_EQ(detail["current_version"], "1.0.0");
    EXPECT_EQ(detail["name"], "Plugin " + id);  // the target's own manifest came back
    // The rollback kept the status set before it.
    EXPECT_EQ(detail["status"], "enabled");
    // Rolling back removes nothing: 1.1.0 stays listed and can be chosen again.
    EXPECT_EQ(detail["versions"].size(), 2u);

    // Listing with a base needs a role in it.
    expect_answer(call("GET", "/api/plugins?base_id=" + base_, nullptr, outsider_),
                  {403, "no_permission_access_base"}, "list outsider");
    json listed =
        call("GET", "/api/plugins?base_id=" + base_, nullptr, viewer_).body_json()["data"];
    // The list also holds plugins from other tests of this suite, so the loop searches for the id
    // instead of relying on a position or a count.
    bool seen = false;
    for (const auto& item : listed)
        if (item["id"] == id) {
            seen = true;
            EXPECT_EQ(item["baseInstalled"], false);
        }
    EXPECT_TRUE(seen);

    expect_answer(call("DELETE", p, nullptr, editor_),
                  {403, "insufficient_permissions_perform_operation"}, "uninstall by an editor");
    auto gone = call("DELETE", p, nullptr, admin_);
    expect_answer(gone, {200, ""}, "uninstall");
    // The double braces make an object with the one member uninstalled, not an array.
    EXPECT_EQ(gone.body_json()["data"], json({{"uninstalled", id}}));
    EXPECT_FALSE(std::filesystem::exists(uploads_->path() + "/plugins/" + id));
    expect_answer(call("DELETE", p, nullptr, admin_), {404, "plugin_not_found"}, "uninstall again");
}

// Covers two kinds of right that are easily confused: installing into a base and its configuration
// belong to the base's owner, while the global configuration belongs to a global administrator.
// Being admin of a base is enough for neither.
TEST_F(PluginRoutesTest, InstallationsAndConfigurations) {
    const std::string ui = "com.example.board", job = "com.example.batch";
    json m = manifest(ui, "1.0.0");
    // Schema for the configuration cases: limit must be an integer, and code may hold lower-case
    // letters only, including none at all.
    m["configSchema"] = {{"type", "object"},
                         {"properties",
                          {{"limit", {{"type", "integer"}}},
                           {"code", {{"type", "string"}, {"pattern", "^[a-z]*$"}}}}}};
    installed(m);
    installed(manifest(job, "1.0.0", "script"));
    // Disabled for everyone, so even the owner cannot install it into a base.
    installed(manifest("com.example.off", "1.0.0"), "disabled");
    const std::string inst = "/api/plugins/" + ui + "/installations";
    const std::string conf = "/api/plugins/" + ui + "/config";
    // Valid under the pattern as it stands. With one "!" added it fails only at the last
    // character, after 100000 matching ones, which is the costly case for a matcher that tries
    // again from shorter matches.
    const std::string long_code(100000, 'a');
    struct Case {
        const char* name;
        std::string method, path;
        json body;
        const User* who;
        Want want;
    };
    // The successful "install" comes before the cases that need an installation, and both
    // configurations are stored before the reads after the table. A base that does not exist gets
    // the same 403 as one the caller may not manage. The text "false" is no flag: enabled must be
    // a JSON boolean. Asking for a scope of an unknown plugin gives 404, unlike the read without a
    // scope further down.
    const std::vector<Case> cases = {
        {"install without base", "POST", inst, json::object(), &owner_, {400, "base_id_required"}},
        {"install by a base admin",
         "POST",
         inst,
         {{"base_id", base_}},
         &base_admin_,
         {403, "no_permission_manage_plugin_in_base"}},
        {"install into no base",
         "POST",
         inst,
         {{"base_id", util::uuid4()}},
         &owner_,
         {403, "no_permission_manage_plugin_in_base"}},
        {"install a disabled plugin",
         "POST",
         "/api/plugins/com.example.off/installations",
         {{"base_id", base_}},
         &owner_,
         {403, "plugin_not_enabled"}},
        {"install nothing",
         "POST",
         "/api/plugins/com.example.none/installations",
         {{"base_id", base_}},
         &owner_,
         {404, "plugin_not_found"}},
        {"install a script plugin",
         "POST",
         "/api/plugins/" + job + "/installations",
         {{"base_id", base_}},
         &owner_,
         {400, "PLUGIN_TYPE_NOT_INSTALLABLE"}},
        {"install", "POST", inst, {{"base_id", base_}}, &owner_, {200, ""}},
        {"read without base", "GET", inst, nullptr, &viewer_, {400, "base_id_required"}},
        {"read by an outsider",
         "GET",
         inst + "?base_id=" + base_,
         nullptr,
         &outsider_,
         {403, "no_permission_access_base"}},
        {"switch without flag",
         "PUT",
         inst,
         {{"base_id", base_}, {"enabled", "false"}},
         &owner_,
         {400, "base_id_and_enabled_required"}},
        {"switch by a base admin",
         "PUT",
         inst,
         {{"base_id", base_}, {"enabled", false}},
         &base_admin_,
         {403, "no_permission_manage_plugin_in_base"}},
        {"switch where none is",
         "PUT",
         inst,
         {{"base_id", other_base_}, {"enabled", false}},
         &owner_,
         {404, "plugin_not_found"}},
        // Configurations: the global row needs an administrator, a base row the base's owner.
        {"global by the owner",
         "PUT",
         conf,
         {{"scope", "global"}, {"config", {{"limit", 1}}}},
         &owner_,
         {403, "admin_required_for_global_config"}},
        {"global",
         "PUT",
         conf,
         {{"scope", "global"}, {"config", {{"limit", 1}, {"code", "g"}}}},
         &admin_,
         {200, ""}},
        {"base by a base admin",
         "PUT",
         conf,
         {{"base_id", base_}, {"config", {{"code", "b"}}}},
         &base_admin_,
         {403, "no_permission_manage_plugin_in_base"}},
        {"base without base",
         "PUT",
         conf,
         {{"config", {{"code", "b"}}}},
         &owner_,
         {400, "base_id_required"}},
        {"unknown scope",
         "PUT",
         conf,
         {{"scope", "kv"}, {"config", json::object()}},
         &admin_,
         {400, "scope_and_config_required"}},
        {"config not an object",
         "PUT",
         conf,
         {{"base_id", base_}, {"config", json::array()}},
         &owner_,
         {400, "scope_and_config_required"}},
        {"against the schema",
         "PUT",
         conf,
         {{"base_id", base_}, {"config", {{"limit", "x"}}}},
         &owner_,
         {400, "CONFIG_INCOMPATIBLE"}},
        {"long text checked in one pass",
         "PUT",
         conf,
         {{"base_id", base_}, {"config", {{"code", long_code + "!"}}}},
         &owner_,
         {400, "CONFIG_INCOMPATIBLE"}},
        {"base",
         "PUT",
         conf,
         {{"base_id", base_}, {"config", {{"code", long_code}}}},
         &owner_,
         {200, ""}},
        {"scope base without base",
         "GET",
         conf + "?scope=base",
         nullptr,
         &viewer_,
         {400, "base_id_required"}},
        {"scope unknown",
         "GET",
         conf + "?scope=kv",
         nullptr,
         &viewer_,
         {400, "scope_and_config_required"}},
        {"scope of nothing",
         "GET",
         "/api/plugins/com.example.none/config?scope=global",
         nullptr,
         &viewer_,
         {404, "plugin_not_found"}},
        {"effective by an outsider",
         "GET",
         conf + "?base_id=" + base_,
         nullptr,
         &outsider_,
         {403, "no_permission_access_base"}},
    };
    for (const auto& c : cases)
        expect_answer(call(c.method, c.path, c.body, *c.who), c.want, c.name);

    // The base row lies over the global one, member by member.
    EXPECT_EQ(call("GET", conf + "?base_id=" + base_, nullptr, viewer_).body_json()["data"],
              json({{"limit", 1}, {"code", long_code}}));
    // Without a base only the global row applies, so code is "g" again. In the merged answer
    // above, limit came from the global row and code from the base row.
    EXPECT_EQ(call("GET", conf, nullptr, viewer_).body_json()["data"],
              json({{"limit", 1}, {"code", "g"}}));
    EXPECT_EQ(call("GET", conf + "?scope=global", nullptr, viewer_).body_json()["data"],
              json({{"limit", 1}, {"code", "g"}}));
    // Without a scope an unknown plugin has an empty effective configuration and is no error.
    EXPECT_EQ(
        call("GET", "/api/plugins/com.example.none/config", nullptr, viewer_).body_json()["data"],
        json::object());
    EXPECT_EQ(
        call("GET", inst + "?base_id=" + base_, nullptr, viewer_).body_json()["data"]["enabled"],
        true);
    // No installation in this base is answered with null data and not with 404, unlike the attempt
    // to switch one that does not exist.
    EXPECT_TRUE(call("GET", inst + "?base_id=" + other_base_, nullptr, owner_)
                    .body_json()["data"]
                    .is_null());

    // Switched off while disabled globally; switching on then needs the plugin enabled.
    call("PUT", "/api/plugins/" + ui + "/status", {{"status", "disabled"}}, admin_);
    // Switching off stays possible while the plugin is disabled for everyone, so an owner is never
    // stuck with an active installation.
    expect_answer(call("PUT", inst, {{"base_id", base_}, {"enabled", false}}, owner_), {200, ""},
                  "switch off");
    expect_answer(call("PUT", inst, {{"base_id", base_}, {"enabled", true}}, owner_),
                  {403, "plugin_not_enabled"}, "switch on");
    // Restores the global status; what follows is then decided by the base and the caller's role
    // alone.
    call("PUT", "/api/plugins/" + ui + "/status", {{"status", "enabled"}}, admin_);

    expect_answer(call("DELETE", inst, nullptr, owner_), {400, "base_id_required"},
                  "remove without base");
    expect_answer(call("DELETE", inst + "?base_id=" + base_, nullptr, base_admin_),
                  {403, "no_permission_manage_plugin_in_base"}, "remove by a base admin");
    auto removed = call("DELETE", inst + "?base_id=" + base_, nullptr, owner_);
    EXPECT_EQ(removed.body_json()["data"], json({{"removed", ui}}));
    // The first removal really deleted the installation, so a repeat finds nothing.
    expect_answer(call("DELETE", inst + "?base_id=" + base_, nullptr, owner_),
                  {404, "plugin_not_found"}, "remove again");
}

// Runs scripts, calls an endpoint, uses the proxy route and reads the run logs. The number of log
// entries at the end depends on how many runs got as far as executing, so adding a successful run
// of this plugin changes the totals below.
TEST_F(PluginRoutesTest, RunsCallsProxyAndRunLogs) {
    const std::string job = "com.example.count", panel = "com.example.panel";
    json script = manifest(job, "1.0.0", "script");
    // Lets the script list the tables of the base it runs in.
    script["permissions"] = {{"tables", "read"}};
    // Built by hand rather than with package(), so that main.py is exactly this one line.
    PluginService::install_or_upgrade(make_zip({{"manifest.json", script.dump()},
                                                {"main.py", "result = len(base.list_tables())"}}),
                                      "tester");
    PluginService::set_status(job, "enabled");
    json ui = manifest(panel, "1.0.0");
    // One endpoint, named ping and served by ping.py, which hands its payload back unchanged. The
    // name pong, used later, is deliberately missing here.
    ui["endpoints"] = {{{"name", "ping"}, {"entry", "ping.py"}}};
    ui["permissions"] = {{"records", "read"}, {"network", {"api.example.com"}}};
    installed(ui, "enabled", {{"ping.py", "result = request['payload']"}});
    installed(manifest("com.example.quiet", "1.0.0"));
    installed(manifest("com.example.sleeping", "1.0.0", "script"), "disabled");
    json spin = manifest("com.example.spin", "1.0.0", "script");
    // One second is enough for a loop that never ends, and keeps the test short.
    spin["script"] = {{"timeout", 1}};
    PluginService::install_or_upgrade(
        make_zip({{"manifest.json", spin.dump()}, {"main.py", "while True:\n    pass\n"}}),
        "tester");
    PluginService::set_status("com.example.spin", "enabled");
    store::end_session();
    // Proxy calls are counted per plugin across the process, so the windows are cleared before the
    // proxy cases.
    plugins::reset_proxy_windows();

    const std::string run = "/api/plugins/" + job + "/run";
    const std::string ping = "/api/plugins/" + panel + "/call/ping";
    const std::string proxy = "/api/plugins/" + panel + "/proxy";
    const json in_base = {{"base_id", base_}};
    struct Case {
        const char* name;
        std::string path;
        json body;
        const User* who;
        Want want;
    };
    // At this point no plugin is installed in the base, which is what two of the cases expect.
    // Only the last case really runs the script and so leaves the first log entry; the script
    // plugin needs no installation in the base for it.
    const std::vector<Case> cases = {
        {"run without base", run, json::object(), &editor_, {400, "base_id_required"}},
        {"run by a viewer", run, in_base, &viewer_, {403, "no_permission_run_plugin"}},
        {"run of nothing",
         "/api/plugins/com.example.none/run",
         in_base,
         &editor_,
         {404, "plugin_not_found"}},
        {"run a ui plugin",
         "/api/plugins/" + panel + "/run",
         in_base,
         &editor_,
         {400, "plugin_not_script_type"}},
        {"run a disabled plugin",
         "/api/plugins/com.example.sleeping/run",
         in_base,
         &editor_,
         {403, "plugin_not_enabled"}},
        {"call outside its base", ping, in_base, &editor_, {403, "plugin_not_enabled_in_base"}},
        {"call by a viewer", ping, in_base, &viewer_, {403, "no_permission_run_plugin"}},
        {"proxy without url", proxy, in_base, &editor_, {400, "proxy_url_required"}},
        {"proxy outside its base",
         proxy,
         {{"base_id", base_}, {"url", "https://api.example.com/"}},
         &editor_,
         {403, "plugin_not_enabled_in_base"}},
        {"run", run, in_base, &editor_, {200, ""}},
    };
    for (const auto& c : cases) expect_answer(call("POST", c.path, c.body, *c.who), c.want, c.name);

    // Done only now because the table above needs the plugins to be absent from the base. The
    // owner installs them, and the editor goes on using them.
    call("POST", "/api/plugins/" + panel + "/installations", in_base, owner_);
    call("POST", "/api/plugins/com.example.quiet/installations", in_base, owner_);
    // All of these are refused, so api.example.com is never contacted. The method with blanks and
    // a line break would otherwise become part of the request line. The last two are the proxy's
    // own refusals and carry its error codes, while the earlier ones come with translated
    // messages.
    const std::vector<Case> installed_cases = {
        {"undeclared endpoint",
         "/api/plugins/" + panel + "/call/pong",
         in_base,
         &editor_,
         {404, "plugin_endpoint_not_found"}},
        {"no network declared",
         "/api/plugins/com.example.quiet/proxy",
         {{"base_id", base_}, {"url", "https://api.example.com/"}},
         &editor_,
         {403, "plugin_network_not_declared"}},
        {"method that is no token",
         proxy,
         {{"base_id", base_},
          {"url", "https://api.example.com/"},
          {"method", "GET /x HTTP/1.1\r\n"}},
         &editor_,
         {400, "param_error"}},
        {"headers that are no object",
         proxy,
         {{"base_id", base_}, {"url", "https://api.example.com/"}, {"headers", "x"}},
         &editor_,
         {400, "param_error"}},
        {"undeclared host",
         proxy,
         {{"base_id", base_}, {"url", "http://127.0.0.1/"}},
         &editor_,
         {400, "PERMISSION_DENIED"}},
        {"bad scheme",
         proxy,
         {{"base_id", base_}, {"url", "file:///etc/passwd"}},
         &editor_,
         {400, "INVALID_URL"}},
    };
    for (const auto& c : installed_cases)
        expect_answer(call("POST", c.path, c.body, *c.who), c.want, c.name);

    // A run that fails in its own work is still answered 200.
    auto timed_out = call("POST", "/api/plugins/com.example.spin/run", in_base, editor_);
    // The HTTP status says that the run was carried out; its outcome, here "timeout", is in the
    // data.
    EXPECT_EQ(timed_out.status, 200);
    EXPECT_EQ(timed_out.body_json()["data"]["status"], "timeout") << timed_out.body;

    json ran = call("POST", run, in_base, editor_).body_json()["data"];
    EXPECT_EQ(ran["status"], "success") << ran.dump();
    // The number of tables in the base, which is the single one made in the suite's set-up. This
    // run also writes the second log entry.
    EXPECT_EQ(ran["result"], 1);
    json called = call("POST", ping, {{"base_id", base_}, {"payload", {{"n", 2}}}}, editor_)
                      .body_json()["data"];
    EXPECT_EQ(called["status"], "success") << called.dump();
    // The payload came back whole, so it passed into the script and out again as JSON without
    // change.
    EXPECT_EQ(called["result"], json({{"n", 2}}));

    // Run logs: base admins read them, newest first, in bounded pages; editors do not.
    const std::string logs = "/api/plugins/" + job + "/run-logs?base_id=" + base_;
    // Reading logs takes more than running: the same editor started both runs a moment ago.
    expect_answer(call("GET", logs, nullptr, editor_), {403, "no_permission_access_base"},
                  "logs by an editor");
    expect_answer(call("GET", "/api/plugins/" + job + "/run-logs", nullptr, base_admin_),
                  {400, "base_id_required"}, "logs without base");
    struct Paging {
        std::string query;
        long long page, per_page;
    };
    // Values that are no whole number, or are below 1, fall back to the defaults 1 and 20;
    // per_page=0 gives 20 and not 1. A per_page above the limit is cut to 100. A very large page
    // number is kept as it is and must not overflow when the offset is worked out, hence long long
    // here.
    for (const auto& c :
         std::vector<Paging>{{"", 1, 20},
                             {"&page=0&per_page=0", 1, 20},
                             {"&page=-4&per_page=-1", 1, 20},
                             {"&per_page=500", 1, 100},
                             {"&page=x&per_page=1.5", 1, 20},
                             {"&page=99999999999999999&per_page=1", 99999999999999999, 1},
                             {"&page=2&per_page=1", 2, 1}}) {
        auto r = call("GET", logs + c.query, nullptr, base_admin_);
        ASSERT_EQ(r.status, 200) << c.query << r.body;
        json meta = r.body_json()["meta"]["pagination"];
        EXPECT_EQ(meta["page"], c.page) << c.query;
        EXPECT_EQ(meta["per_page"], c.per_page) << c.query;
        // The run in the table and the one after it. The refused requests for this plugin wrote no
        // entry, and the total does not depend on the page asked for.
        EXPECT_EQ(meta["total"], 2) << c.query;
    }
    json items = call("GET", logs, nullptr, base_admin_).body_json()["data"];
    ASSERT_EQ(items.size(), 2u);
    // The timestamps are compared as text, newest first; equal ones are allowed because two quick
    // runs may share a stamp.
    EXPECT_GE(items[0]["created_at"].get<std::string>(), items[1]["created_at"].get<std::string>());
    // With one entry a page, the second page holds the older of the two.
    EXPECT_EQ(
        call("GET", logs + "&page=2&per_page=1", nullptr, base_admin_).body_json()["data"].size(),
        1u);
}

// Walks from the request for a sandbox address through the page and its files, then tries the
// tokens in the wrong places. Two tokens are in play: st opens the loader page, and fst opens the
// files only.
TEST_F(PluginRoutesTest, SandboxPagesAndFiles) {
    const std::string id = "com.example.view";
    json m = manifest(id, "1.0.0");
    m["permissions"]["network"] = {"api.example.com"};
    // The blank in the file name checks that the path is decoded before the file is looked up; it
    // is requested below as logo%20one.svg.
    installed(m, "enabled", {{"img/logo one.svg", "<svg/>"}});
    installed(manifest("com.example.task", "1.0.0", "script"));
    const std::string sandbox = "/api/plugins/" + id + "/sandbox-url";

    // Access to the base is checked before the installation: the outsider learns only that the
    // base is closed, while a member gets the answer about the plugin.
    expect_answer(call("POST", sandbox, {{"base_id", base_}}, outsider_),
                  {403, "no_permission_access_base"}, "outsider with a base");
    expect_answer(call("POST", sandbox, {{"base_id", base_}}, viewer_),
                  {403, "plugin_not_enabled_in_base"}, "not installed in the base");
    expect_answer(
        call("POST", "/api/plugins/com.example.task/sandbox-url", json::object(), viewer_),
        {400, "plugin_not_ui_type"}, "script plugin");
    expect_answer(
        call("POST", "/api/plugins/com.example.none/sandbox-url", json::object(), viewer_),
        {404, "plugin_not_found"}, "nothing");

    // Without a base no base is looked at, even for a caller outside every base.
    json granted = call("POST", sandbox, nullptr, outsider_).body_json()["data"];
    EXPECT_EQ(granted["version"], "1.0.0");
    const std::string fst = granted["fst"];
    const std::string url = granted["url"];
    // The address names the version, so a page already handed out stays tied to it. Position 0
    // makes rfind a prefix test.
    EXPECT_EQ(url.rfind("/api/plugins/" + id + "/versions/1.0.0/loader.html?st=", 0), 0u);

    // Kept so that the setting, which belongs to the shared server, can be put back after the
    // header checks.
    const bool debug = server_->app().debug;
    server_->app().debug = false;  // the frame's own policy applies outside debug mode only
    auto page = server_->get(url);
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("x-frame-options"), "SAMEORIGIN");
    const std::string host = "127.0.0.1:" + std::to_string(server_->port());
    // Compared as a whole because each source matters. The declared host api.example.com is added
    // to scripts, styles, images and connections but not to fonts, and the default of 'none'
    // covers whatever is not listed.
    EXPECT_EQ(page.header("content-security-policy"),
              "default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval' http://" + host +
                  " api.example.com; style-src 'unsafe-inline' http://" + host +
                  " api.example.com; img-src http://" + host + " data: blob: http://" + host +
                  " api.example.com; font-src http://" + host + " data:; connect-src http://" +
                  host + " api.example.com; frame-src 'self';");
    // The page links its script relative to its own address and passes on the file token, not the
    // page token.
    EXPECT_NE(page.body.find("files/index.js?fst="), std::string::npos);

    const std::string files = "/api/plugins/" + id + "/versions/1.0.0/files/";
    auto file = server_->get(files + "index.js?fst=" + fst);
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "console.log('x')");
    EXPECT_EQ(file.header("x-frame-options"), "SAMEORIGIN");
    // The policy is sent with the page only; its files get the frame header but no policy of their
    // own.
    EXPECT_FALSE(file.has_header("content-security-policy"));
    EXPECT_EQ(server_->get(files + "img/logo%20one.svg?fst=" + fst).body, "<svg/>");
    server_->app().debug = debug;

    // Cuts out what stands between "st=" and "&fst=". With "st=" at 10 and "&fst=" at 20, the
    // token starts at 13 and is 20 - 10 - 3 = 7 characters long. The first "st=" found is the
    // right one because st comes before fst in the address.
    const std::string st = url.substr(url.find("st=") + 3, url.find("&fst=") - url.find("st=") - 3);
    struct Case {
        const char* name;
        std::string path;
        Want want;
    };
    // A token is good for one purpose and one version. When both are sent, a bad st is not made up
    // for by a good fst. For the version that is not kept, a matching token is generated directly,
    // so that the request gets past the token check and the 404 is about the version itself.
    const std::vector<Case> cases = {
        {"loader without token",
         "/api/plugins/" + id + "/versions/1.0.0/loader.html",
         {403, "plugin_sandbox_token_invalid"}},
        {"loader with the file token",
         "/api/plugins/" + id + "/versions/1.0.0/loader.html?st=" + fst,
         {403, "plugin_sandbox_token_invalid"}},
        {"loader of another version",
         "/api/plugins/" + id + "/versions/1.0.1/loader.html?st=" + st,
         {403, "plugin_sandbox_token_invalid"}},
        {"file with a bad st beside a good fst",
         files + "index.js?st=x&fst=" + fst,
         {403, "plugin_sandbox_token_invalid"}},
        {"file of a version not kept",
         "/api/plugins/" + id +
             "/versions/2.0.0/files/index.js?st=" + plugins::generate_sandbox_token(id, "2.0.0"),
         {404, "plugin_not_found"}},
        {"vendor name not allowed",
         "/api/plugins/vendor/evil.js",
         {404, "plugin_vendor_not_found"}},
        {"vendor file absent",
         "/api/plugins/" + id + "/versions/1.0.0/vendor/a/vue.global.js",
         {404, "plugin_vendor_not_found"}},
    };
    for (const auto& c : cases) expect_answer(server_->get(c.path), c.want, c.name);
    // These carry a good token, so the 404 comes from the path alone, whether the climb is written
    // plainly or percent-encoded.
    for (const std::string& path :
         {files + "missing.js?fst=" + fst, files + "../../../etc/passwd?fst=" + fst,
          files + "%2e%2e/%2e%2e/manifest.json?fst=" + fst})
        EXPECT_EQ(server_->get(path).status, 404) << path;

    // Vendor files: only the last part of the path counts, under either path.
    const std::filesystem::path vendor =
        std::filesystem::path(core::server_config()->program_folder) / "resources" /
        "plugins_sandbox" / "vendor";
    // The folder may belong to the source tree, so the test remembers whether it was there and
    // later removes only what it made.
    const bool had_folder = std::filesystem::exists(vendor);
    std::filesystem::create_directories(vendor);
    // The unnamed stream is closed at the end of the statement, so the file is complete before the
    // first request.
    std::ofstream(vendor / "vue.global.js") << "/* runtime */";
    // No token is sent, and the second address even names a version that does not exist; vendor
    // files depend on neither.
    for (const std::string& path :
         {std::string("/api/plugins/vendor/vue.global.js"),
          "/api/plugins/" + id + "/versions/9.9.9/vendor/x/vue.global.js"}) {
        auto r = server_->get(path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body, "/* runtime */") << path;
        EXPECT_EQ(r.header("cache-control"), "public, max-age=86400") << path;
        EXPECT_NE(r.header("content-type").find("javascript"), std::string::npos) << path;
    }
    std::filesystem::remove(vendor / "vue.global.js");
    if (!had_folder) std::filesystem::remove(vendor);

    // Without a key nothing is signed and nothing signed before is accepted.
    {
        // A full copy, because the configuration is replaced as a whole and has to be put back
        // unchanged afterwards.
        const core::ServerConfig saved = *core::server_config();
        core::ServerConfig keyless = saved;
        keyless.secret_key.clear();
        core::set_server_config(keyless);
        // The viewer could get an address before; now the route answers 500 instead of handing out
        // an unsigned one.
        expect_answer(call("POST", sandbox, nullptr, viewer_), {500, "plugin_loader_error"},
                      "sandbox URL without a key");
        // The same address opened the page earlier in this test, so only the missing key can be
        // the reason.
        expect_answer(server_->get(url), {403, "plugin_sandbox_token_invalid"},
                      "loader without a key");
        expect_answer(server_->get(files + "index.js?fst=" + fst),
                      {403, "plugin_sandbox_token_invalid"}, "file without a key");
        // The remaining steps and tests need signing to work again.
        core::set_server_config(saved);
    }

    // A plugin switched off keeps serving its files, but not its page.
    call("PUT", "/api/plugins/" + id + "/status", {{"status", "disabled"}}, admin_);
    expect_answer(server_->get(url), {403, "plugin_not_enabled"}, "loader of a disabled plugin");
    // The page checks the plugin's status and the files do not, so a page that is already open can
    // still load its parts.
    EXPECT_EQ(server_->get(files + "index.js?fst=" + fst).status, 200);
}

// Checks the published API description: most plugin routes appear under the Plugins tag, while the
// vendor, call and proxy routes are described without one.
TEST_F(PluginRoutesTest, DescribedUnderTheirTagButForVendorCallAndProxy) {
    const json paths = server_->get("/apispec_1.json").body_json()["paths"];
    struct Case {
        std::string path, method;
        bool tagged;
    };
    // The paths are written as the description lists them, without the /api prefix and with
    // parameters in braces.
    for (const auto& c : std::vector<Case>{
             {"/plugins", "get", true},
             {"/plugins/upload", "post", true},
             {"/plugins/{plugin_id}/run", "post", true},
             {"/plugins/{plugin_id}/versions/{version}/loader.html", "get", true},
             {"/plugins/vendor/{path}", "get", false},
             {"/plugins/{plugin_id}/versions/{version}/vendor/{path}", "get", false},
             {"/plugins/{plugin_id}/call/{endpoint}", "post", false},
             {"/plugins/{plugin_id}/proxy", "post", false},
         }) {
        // Both levels are checked before they are indexed, because reading a missing member of a
        // const json object is undefined. ASSERT ends the test here instead.
        ASSERT_TRUE(paths.contains(c.path) && paths[c.path].contains(c.method)) << c.path;
        const json& op = paths[c.path][c.method];
        if (c.tagged)
            EXPECT_EQ(op.value("tags", json()), json::array({"Plugins"})) << c.path;
        else
            EXPECT_FALSE(op.contains("tags")) << c.path;
    }
}

// Combines each body with each route and id and accepts whatever answer is below 500. That makes 2
// users, 6 ids, 18 routes and 15 bodies, or 3240 requests, so a new entry in one list multiplies
// the running time.
TEST_F(PluginRoutesTest, HostileInputIsRefusedNeverFailed) {
    installed(manifest("com.example.target", "1.0.0"));
    const std::string p = "/api/plugins/com.example.target";
    // After the broken JSON and the values that are no object come members of the wrong type,
    // escaped NUL characters, ids that are no UUID or name no base, and a version of 5000 digits.
    // Those built with base_ name a real base, so they get past the permission checks and reach
    // the code behind them.
    const std::vector<std::string> bodies = {
        "",
        "{bad",
        "null",
        "[]",
        "\"text\"",
        "7",
        R"({"base_id": 5, "status": {}, "version": [1], "enabled": "yes", "scope": 5, "config": 1})",
        R"({"base_id": [], "url": {}, "method": 5, "headers": [], "payload": {"a": [1]}})",
        R"({"base_id": {}, "version": {"a": 1}, "scope": "base", "config": {}})",
        R"({"base_id": "not-a-uuid", "enabled": true, "status": "ENABLED"})",
        R"({"base_id": "00000000-0000-0000-0000-000000000000", "enabled": true, "config": {}})",
        R"({"base_id": "a\u0000b", "version": "1\u0000", "status": "enabled\u0000"})",
        "{\"base_id\": \"" + base_ + "\", \"config\": {\"a\": \"x\\u0000y\"}, \"enabled\": true}",
        "{\"base_id\": \"" + base_ + "\", \"url\": \"http://[::1\\u0000]/\", \"method\": \"GET\"}",
        "{\"version\": \"" + std::string(5000, '9') + "\"}",
    };
    // The id of a real plugin, an unknown one, a NUL, bytes that are not UTF-8, an overlong id,
    // and an encoded slash that may shift where the path is split.
    const std::vector<std::string> ids = {
        "com.example.target", "com.example.none", "%00", "%FF%FE", std::string(300, 'x'), "a%2Fb"};
    // The tails carry hostile query values and path parts of their own. Deleting the plugin itself
    // is left out: the administrator would succeed, and the check at the end would find no target.
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"POST", "/sandbox-url"},
        {"PUT", "/status"},
        {"POST", "/rollback"},
        {"GET", "/installations?base_id=%00"},
        {"POST", "/installations"},
        {"PUT", "/installations"},
        {"DELETE", "/installations?base_id=%FF"},
        {"GET", "/config?scope=base&base_id=%00"},
        {"GET", "/config?base_id=%FF%FE"},
        {"PUT", "/config"},
        {"POST", "/run"},
        {"POST", "/call/%00"},
        {"POST", "/proxy"},
        {"GET", "/run-logs?base_id=" + base_ + "&page=%00&per_page=1e99"},
        {"GET", "/versions/%00/loader.html?st=%00"},
        {"GET", "/versions/1.0.0/files/%00?st=1.x&fst=99999999999999999999.a"},
        {"GET", "/versions/1.0.0/vendor/%FF"},
        {"GET", ""},
    };
    // The owner gets through the checks on the base and the administrator through those on the
    // plugin, so between them they reach code that one user alone would not.
    for (const User* who : {&owner_, &admin_})
        for (const auto& id : ids)
            for (const auto& [method, tail] : routes)
                for (const auto& body : bodies) {
                    const std::string path = "/api/plugins/" + id + tail;
                    auto r = raw(method, path, body, body.empty() ? "" : "application/json", who);
                    // Success is allowed, since some combinations are valid requests, such as the
                    // owner installing the target into base_. What must not happen is a server
                    // error.
                    EXPECT_GE(r.status, 200) << method << " " << path << " " << body;
                    EXPECT_LT(r.status, 500)
                        << method << " " << path << " " << body << " -> " << r.body;
                }
    // The routes without a plugin id in their path, sent as GET requests by the owner.
    for (const char* path : {"/api/plugins?base_id=%00", "/api/plugins?base_id=nope",
                             "/api/plugins/vendor/%00", "/api/plugins/vendor/"})
        EXPECT_LT(server_->get(path, {{"Authorization", "Bearer " + owner_.token}}).status, 500)
            << path;
    // The target is still there, unchanged by all of it.
    json row = store::find_row(store::session(), "plugins", "com.example.target");
    store::end_session();
    // Read straight from the table, where the status is kept in upper case; the routes would
    // report "enabled". None of the status bodies above was a valid one.
    EXPECT_EQ(row["status"], "ENABLED");
    // None of the hostile versions led to a rollback.
    EXPECT_EQ(row["current_version"], "1.0.0");
}

}  // namespace
}  // namespace quorvel::testing::plugin_tests
