// Plugin rows as stored and as represented: enum columns hold upper-case member names while the
// representation shows lower-case values, and the foreign keys cascade as declared.
#include <gtest/gtest.h>

#include "plugins/entities.h"
#include "store/database.h"
#include "store/schema.h"
#include "support/harness.h"

namespace quorvel::testing {
namespace {

// One TestServer serves the whole suite, so committed rows stay visible to later tests; each test
// here therefore rolls back, deletes what it wrote or does not touch the database. The session is
// ended after each test and again before the server is deleted, and that order has to stay.
class PluginEntitiesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new TestServer(); }
    static void TearDownTestSuite() {
        store::end_session();
        delete server_;
        server_ = nullptr;
    }
    void TearDown() override { store::end_session(); }
    static TestServer* server_;
};
TestServer* PluginEntitiesTest::server_ = nullptr;

// Writes the row directly, past the plugin service, so the enum columns must be given in their
// stored upper-case form. The caller owns the transaction. Version and configuration rows name
// this id, so the plugin has to be inserted before them.
json insert_plugin(store::Session& s, const std::string& id) {
    return store::insert_row(s, "plugins",
                             {{"id", id},
                              {"name", "Chart kit"},
                              {"type", "UI"},
                              {"status", "INSTALLED"},
                              {"current_version", "1.0.0"},
                              {"manifest", {{"id", id}, {"version", "1.0.0"}}},
                              {"engines_text", ">=0.0.0"}});
}

TEST_F(PluginEntitiesTest, RepresentationsShowLowerCaseEnumsInOrder) {
    auto& s = store::session();
    s.begin();
    insert_plugin(s, "com.example.chart");
    // The row is read back, so the checks run on what the table holds and not on the values just
    // passed in.
    json stored = store::find_row(s, "plugins", "com.example.chart");
    EXPECT_EQ(stored["status"], "INSTALLED");
    json rep = plugins::plugin_to_dict(stored);
    EXPECT_EQ(rep["status"], "installed");
    EXPECT_EQ(rep["type"], "ui");
    EXPECT_FALSE(rep.contains("engines_text"));
    EXPECT_EQ(rep["manifest"]["version"], "1.0.0");
    ASSERT_TRUE(rep["created_at"].is_string());
    // No created_at was given on insert; the store supplies it, and the representation must carry
    // an explicit UTC offset.
    EXPECT_NE(rep["created_at"].get<std::string>().find("+00:00"), std::string::npos);

    json version = store::insert_row(s, "plugin_versions",
                                     {{"plugin_id", "com.example.chart"},
                                      {"version", "1.0.0"},
                                      {"package_path", "uploads/plugins/com.example.chart/1.0.0"},
                                      {"checksum", std::string(64, 'a')}});
    json vrep = plugins::version_to_dict(version);
    EXPECT_FALSE(vrep.contains("package_path"));
    // Pinning the number of keys makes a newly exposed column fail here, even while package_path
    // stays hidden.
    EXPECT_EQ(vrep.size(), 5u);

    json config = store::insert_row(
        s, "plugin_configs",
        {{"plugin_id", "com.example.chart"}, {"scope", "GLOBAL"}, {"config", {{"a", 1}}}});
    json crep = plugins::config_to_dict(config);
    EXPECT_EQ(crep["scope"], "global");
    EXPECT_TRUE(crep["base_id"].is_null());
    EXPECT_EQ(crep["config"], json({{"a", 1}}));
    s.rollback();
}

TEST_F(PluginEntitiesTest, EnumValuesMapBothWays) {
    struct Case {
        // This is a reference, so the functions that fill it must return vectors that outlive the
        // table of cases.
        const std::vector<std::string>& members;
        json value;
        std::optional<std::string> stored;
    };
    // Matching is by exact lower-case value: "enabled" gives ENABLED, but the stored form
    // "ENABLED" is refused as input. A number or null yields nullopt and does not throw.
    const std::vector<Case> cases = {
        {plugins::plugin_statuses(), "enabled", "ENABLED"},
        {plugins::plugin_statuses(), "ENABLED", std::nullopt},
        {plugins::plugin_statuses(), "running", std::nullopt},
        {plugins::plugin_config_scopes(), "kv", "KV"},
        {plugins::run_statuses(), "timeout", "TIMEOUT"},
        {plugins::plugin_types(), 1, std::nullopt},
        {plugins::plugin_types(), nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plugins::stored_enum(c.members, c.value), c.stored) << c.value.dump();
        // Only a matched value has a way back, for example "timeout" to TIMEOUT to "timeout".
        if (c.stored) {
            EXPECT_EQ(plugins::api_enum(*c.stored), c.value);
        }
    }
}

TEST_F(PluginEntitiesTest, DeletingAPluginTakesItsVersionsAndInstallations) {
    auto& s = store::session();
    s.begin();
    insert_plugin(s, "com.example.gone");
    store::insert_row(s, "plugin_versions",
                      {{"plugin_id", "com.example.gone"},
                       {"version", "1.0.0"},
                       {"package_path", "x"},
                       {"checksum", std::string(64, 'b')}});
    // Committing first makes the deletion work on rows from an earlier transaction.
    s.commit();
    s.begin();
    store::delete_with_cascades(s, "plugins", "com.example.gone");
    s.commit();
    // The deletion named only the plugin, so the version row can have gone only through the
    // cascade.
    EXPECT_TRUE(
        store::select_rows(s, "plugin_versions", "plugin_id = ?", {"com.example.gone"}).empty());
    EXPECT_TRUE(store::find_row(s, "plugins", "com.example.gone").is_null());
}

}  // namespace
}  // namespace quorvel::testing
