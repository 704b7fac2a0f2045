// Installations of ui plugins in bases and the global and per-base configurations.
#include "core/users.h"
#include "plugin_fixture.h"
#include "plugins/errors.h"
#include "plugins/packages.h"
#include "store/schema.h"
#include "util/uuid.h"

namespace quorvel::testing::plugin_tests {
namespace {

using plugins::PluginService;
using plugins::PluginValidationError;

// The base's owner_id is the id of this user.
struct Owner {
    json user;
    json base;
};

// The suite shares one database, so each call puts eight characters of a fresh UUID into the
// e-mail address to keep users apart. The rows are committed before they are returned, so the
// service calls that follow can find them. The session is left open for TearDown to end.
Owner make_base() {
    auto& s = store::session();
    s.begin();
    json user =
        core::create_user(s, core::NewUser{"owner-" + util::uuid4().substr(0, 8) + "@example.com",
                                           "Passw0rd!", "owner"});
    json base = store::insert_row(s, "bases", {{"name", "Plan"}, {"owner_id", user["id"]}});
    s.commit();
    return {user, base};
}

TEST_F(PluginsTest, InstallationsInABase) {
    const std::string id = "com.example.panel";
    PluginService::install_or_upgrade(package(manifest(id, "1.0.0")), "tester");
    // A script plugin is stored like a ui one; the refusal comes only later, when it is to be
    // installed in a base.
    PluginService::install_or_upgrade(package(manifest("com.example.job", "1.0.0", "script")),
                                      "tester");
    Owner o = make_base();
    const json base = o.base["id"];

    json first = PluginService::install_to_base(id, base, o.user["id"]);
    EXPECT_EQ(first["enabled"], true);
    EXPECT_EQ(first["installed_by"], o.user["id"]);
    json off = PluginService::set_base_enabled(id, base, false);
    EXPECT_EQ(off["enabled"], false);
    // Installing again switches it on and keeps who installed it and when.
    json again = PluginService::install_to_base(id, base, nullptr);
    // The same id shows that the existing row was updated, and the null user of the second call
    // did not overwrite installed_by.
    EXPECT_EQ(again["id"], first["id"]);
    EXPECT_EQ(again["enabled"], true);
    EXPECT_EQ(again["installed_by"], o.user["id"]);
    EXPECT_EQ(again["installed_at"], first["installed_at"]);

    // The global status and the base's own switch are separate. Disabling the plugin leaves the
    // installation row alone, so baseInstallEnabled stays true while baseEnabled, which needs
    // both, turns false.
    PluginService::set_status(id, "disabled");
    for (const auto& p : PluginService::list_plugins(base))
        if (p["id"] == id) {
            EXPECT_EQ(p["baseInstalled"], true);
            EXPECT_EQ(p["baseInstallEnabled"], true);
            EXPECT_EQ(p["baseEnabled"], false);  // switched off globally
        }

    // A plain try block is used because the fields of the error are checked too; ADD_FAILURE
    // catches a call that returns normally.
    try {
        PluginService::install_to_base("com.example.job", base, nullptr);
        ADD_FAILURE();
    } catch (const PluginValidationError& e) {
        EXPECT_EQ(e.error_code, "PLUGIN_TYPE_NOT_INSTALLABLE");
        EXPECT_EQ(e.detail, "plugin_type_not_installable");
        EXPECT_TRUE(e.params.empty());
    }
    EXPECT_THROW(PluginService::install_to_base("com.example.none", base, nullptr),
                 plugins::PluginNotFoundError);

    // Written before the uninstall and read again at the end of the test: a base's configuration
    // must survive removing and reinstalling the plugin.
    PluginService::set_config(id, "base", base, {{"a", 1}}, o.user["id"]);
    EXPECT_TRUE(PluginService::uninstall_from_base(id, base));
    try {
        PluginService::uninstall_from_base(id, base);
        ADD_FAILURE();
    } catch (const plugins::PluginNotFoundError& e) {
        EXPECT_EQ(e.target, "installation " + id + "@" + base.get<std::string>());
    }
    // Switching needs an existing installation; it does not create one.
    EXPECT_THROW(PluginService::set_base_enabled(id, base, true), plugins::PluginNotFoundError);
    // Reinstalling after removal makes a new row with a new id, unlike the repeated install above.
    // The plugin is still globally disabled here, which does not stop an installation.
    EXPECT_NE(PluginService::install_to_base(id, base, nullptr)["id"], first["id"]);
    EXPECT_EQ(PluginService::get_scope_config(id, "base", base), json({{"a", 1}}));
}

TEST_F(PluginsTest, ConfigurationsOverlayShallowly) {
    const std::string id = "com.example.configured";
    json m = manifest(id, "1.0.0");
    // The schema constrains only "a"; "style" is not listed and is still accepted, since
    // additional properties are not forbidden.
    m["configSchema"] = {{"type", "object"}, {"properties", {{"a", {{"type", "integer"}}}}}};
    PluginService::install_or_upgrade(package(m), "tester");
    Owner o = make_base();
    const json base = o.base["id"];

    // A global configuration sent with a base id is still the one global row, without a base.
    json global = PluginService::set_config(
        id, "global", base, {{"a", 1}, {"style", {{"color", "red"}, {"size", 2}}}}, o.user["id"]);
    EXPECT_EQ(global["scope"], "global");
    EXPECT_TRUE(global["base_id"].is_null());
    PluginService::set_config(id, "base", base, {{"style", {{"color", "blue"}}}}, o.user["id"]);
    // Only top-level keys are overlaid. The base's "style" replaces the global one whole, so size
    // 2 is lost, while "a" comes through from the global row.
    EXPECT_EQ(PluginService::get_effective_config(id, base),
              json({{"a", 1}, {"style", {{"color", "blue"}}}}));
    EXPECT_EQ(PluginService::get_effective_config(id),
              json({{"a", 1}, {"style", {{"color", "red"}, {"size", 2}}}}));
    // An unknown plugin gives an empty object here, whereas get_scope_config throws for it at the
    // end of this test.
    EXPECT_EQ(PluginService::get_effective_config("com.example.none", base), json::object());

    // Rewriting the global row keeps one row.
    json rewritten = PluginService::set_config(id, "global", nullptr, {{"a", 2}}, nullptr);
    EXPECT_EQ(rewritten["id"], global["id"]);
    EXPECT_EQ(store::select_rows(store::session(), "plugin_configs",
                                 "plugin_id = ? AND scope = 'GLOBAL'", {id})
                  .size(),
              1u);
    // The count above opened a session in the test itself, so it is ended before the service is
    // called again.
    store::end_session();

    try {
        PluginService::set_config(id, "global", nullptr, {{"a", "text"}}, nullptr);
        ADD_FAILURE();
    } catch (const PluginValidationError& e) {
        EXPECT_EQ(e.error_code, "CONFIG_INCOMPATIBLE");
        EXPECT_EQ(e.detail, "plugin_config_schema_invalid");
        EXPECT_TRUE(e.params["error"].is_string());
    }
    // The refused write left the row as it was. The missing "style" also shows that rewriting
    // replaces the configuration and does not merge into it.
    EXPECT_EQ(PluginService::get_scope_config(id, "global"), json({{"a", 2}}));
    // The stored spelling, an unknown word and a non-string are all refused. The empty
    // configuration satisfies the schema, so the scope alone causes the error.
    for (const json& scope : {json("GLOBAL"), json("team"), json(1)}) {
        try {
            PluginService::set_config(id, scope, nullptr, json::object(), nullptr);
            ADD_FAILURE() << scope.dump();
        } catch (const PluginValidationError& e) {
            EXPECT_EQ(e.detail, "plugin_invalid_scope") << scope.dump();
        }
    }
    EXPECT_THROW(PluginService::get_scope_config("com.example.none", "global"),
                 plugins::PluginNotFoundError);
}

}  // namespace
}  // namespace quorvel::testing::plugin_tests
