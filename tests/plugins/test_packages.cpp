// Uploads, hostile archives, rollbacks, status changes and uninstalling of plugin packages.
#include <atomic>
#include <thread>

#include "core/model.h"
#include "plugin_fixture.h"
#include "plugins/errors.h"
#include "plugins/packages.h"
#include "store/schema.h"

namespace quorvel::testing::plugin_tests {
namespace {

using plugins::PluginService;
using plugins::PluginValidationError;

// The code and key of an upload's refusal, or "ok".
std::string upload_outcome(const std::string& zip) {
    // Only PluginValidationError is turned into text. Another exception type leaves the function
    // and fails the calling test, and inside a thread, as in the concurrent test below, it would
    // end the whole process.
    try {
        PluginService::install_or_upgrade(zip, "tester");
        return "ok";
    } catch (const PluginValidationError& e) {
        // One space joins the two, so a table can state a refusal as a single string such as
        // "VERSION_EXISTS plugin_version_already_installed".
        return e.error_code + " " + e.detail;
    }
}

// Counts or samples the version rows of one plugin. No order is asked for, so a caller that takes
// element 0 must be content with whichever row comes first.
std::vector<json> version_rows(const std::string& id) {
    auto rows = store::select_rows(store::session(), "plugin_versions", "plugin_id = ?", {id});
    store::end_session();
    return rows;
}

// Follows one plugin through a first install, a series of refused and accepted uploads, and the
// state they leave in the rows and on disk.
TEST_F(PluginsTest, UploadsInstallUpgradeAndRefuseOlderVersions) {
    const std::string id = "com.example.uploads";
    json first = PluginService::install_or_upgrade(package(manifest(id, "1.0.0")), "tester");
    EXPECT_EQ(first["action"], "installed");
    EXPECT_EQ(first["plugin"]["status"], "installed");
    EXPECT_EQ(first["plugin"]["current_version"], "1.0.0");
    EXPECT_TRUE(exists(plugin_folder(id) + "/1.0.0/index.js"));

    struct Case {
        std::string version;
        std::string outcome;
    };
    // The order matters because each upload is compared with the current version at that moment.
    // 1.1.0-rc.1 is a downgrade only because 1.1.0 was accepted just before it; a pre-release
    // ranks below its release, which is also why 1.0.0-beta loses to 1.0.0.
    const std::vector<Case> cases = {
        {"1.0.0", "VERSION_EXISTS plugin_version_already_installed"},
        {"0.9.0", "DOWNGRADE_FORBIDDEN plugin_downgrade_forbidden"},
        {"1.0.0-beta", "DOWNGRADE_FORBIDDEN plugin_downgrade_forbidden"},
        {"1.1.0", "ok"},
        {"1.1.0-rc.1", "DOWNGRADE_FORBIDDEN plugin_downgrade_forbidden"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(upload_outcome(package(manifest(id, c.version))), c.outcome) << c.version;

    json plugin = PluginService::get_plugin(id);
    EXPECT_EQ(plugin["current_version"], "1.1.0");
    // Two entries, 1.0.0 and 1.1.0: the four refused uploads added nothing. It is an ASSERT
    // because the next lines index the list, which puts the newer version first.
    ASSERT_EQ(plugin["versions"].size(), 2u);
    EXPECT_EQ(plugin["versions"][0]["version"], "1.1.0");
    EXPECT_EQ(plugin["versions"][0]["checksum"].get<std::string>().size(), 64u);
    EXPECT_TRUE(exists(plugin_folder(id) + "/1.0.0/index.js"));
    EXPECT_TRUE(exists(plugin_folder(id) + "/1.1.0/index.js"));
    // Whichever of the two rows comes first will do here, since both folders were just found on
    // disk. The column's value goes through resolve_package_path before it is used as a path.
    const std::string stored = core::string_or_empty(version_rows(id)[0]["package_path"]);
    EXPECT_TRUE(exists(PluginService::resolve_package_path(stored)));
    // The service's own lookup by id and version has to agree with the path stored in that
    // version's row, so the two ways to a folder cannot drift apart.
    EXPECT_EQ(PluginService::get_package_dir(id, "1.1.0"),
              PluginService::resolve_package_path(core::string_or_empty(store::select_rows(
                  store::session(), "plugin_versions", "plugin_id = ? AND version = ?",
                  {id, "1.1.0"})[0]["package_path"])));
    EXPECT_THROW(PluginService::get_package_dir(id, "9.9.9"), plugins::PluginNotFoundError);
}

// Sends one damaged or malicious archive after another for the same id and checks that each
// refusal leaves neither a plugin row nor a folder.
TEST_F(PluginsTest, HostileArchivesLeaveNoRowAndNoFolder) {
    const std::string id = "com.example.hostile";
    const json m = manifest(id, "1.0.0");
    // A copy, so that the asset is declared in one case only and the others keep the plain
    // manifest.
    json with_asset = m;
    with_asset["assets"] = {{"styles", {"./index.css"}}};
    std::vector<ZipEntry> many;
    // These 500 come on top of the manifest and entry file that package() writes itself, which
    // takes the archive past 500 entries.
    for (int i = 0; i < 500; ++i) many.push_back({"f" + std::to_string(i) + ".txt", "x"});
    std::vector<ZipEntry> big;
    // Six entries of 9 MiB make 54 MiB, just past the 50 MiB in the case's name; five would make
    // 45 MiB and stay below it.
    const std::string nine_mib(9 * 1048576, 'q');
    for (int i = 0; i < 6; ++i) big.push_back({"big" + std::to_string(i), nine_mib, true});
    struct Case {
        const char* name;
        std::string zip;
        std::string outcome;
    };
    // The path cases cover climbing out directly, climbing out after a harmless first part,
    // absolute paths, drive letters and backslashes. The NUL name is built with an explicit length
    // of 8 because a plain literal would end at the NUL, and it is exactly as long as the
    // "evil.js#" it stands in for.
    const std::vector<Case> cases = {
        {"not a zip", "PK\x03\x04 nonsense", "INVALID_PACKAGE plugin_package_not_valid_zip"},
        {"no manifest", make_zip({{"index.js", "x"}}),
         "INVALID_PACKAGE plugin_manifest_missing_in_package"},
        {"manifest not JSON", make_zip({{"manifest.json", "{oops"}}),
         "INVALID_PACKAGE plugin_manifest_parse_error"},
        {"501 entries", package(m, many), "INVALID_PACKAGE plugin_package_too_many_files"},
        {"../x", package(m, {{"../x", "evil"}}), "INVALID_PACKAGE plugin_package_unsafe_path"},
        {"a/../../x", package(m, {{"a/../../x", "evil"}}),
         "INVALID_PACKAGE plugin_package_unsafe_path"},
        {"a/..", package(m, {{"a/b/../../..", "evil"}}),
         "INVALID_PACKAGE plugin_package_unsafe_path"},
        {"/x", package(m, {{"/x", "evil"}}), "INVALID_PACKAGE plugin_package_unsafe_path"},
        {"C:x", package(m, {{"C:x", "evil"}}), "INVALID_PACKAGE plugin_package_unsafe_path"},
        {"backslashes", package(m, {{"a\\..\\..\\x", "evil"}}),
         "INVALID_PACKAGE plugin_package_unsafe_path"},
        {"NUL in a name",
         with_name_bytes(package(m, {{"evil.js#tail", "x", true}}), "evil.js#",
                         std::string("evil.js\0", 8)),
         "INVALID_PACKAGE plugin_package_unsafe_path"},
        {"symlink", package(m, {{"link", "/etc/passwd", true, true}}),
         "INVALID_PACKAGE plugin_package_unsafe_path"},
        {"ratio above 200", package(m, {{"zeros", std::string(1048576, '\0')}}),
         "INVALID_PACKAGE plugin_package_suspicious_compression"},
        {"above 50 MiB", package(m, big), "INVALID_PACKAGE plugin_package_too_large"},
        {"sizes that lie",
         with_last_size(package(m, {{"big.txt", std::string(4000, 'a'), true}}), 10),
         "INVALID_PACKAGE plugin_package_too_large"},
        {"entry missing", make_zip({{"manifest.json", m.dump()}}),
         "ENTRY_MISSING plugin_entry_missing"},
        {"asset missing", package(with_asset, {{"index.css", ""}}),
         "ENTRY_MISSING plugin_asset_missing"},
    };
    // The cases share one id and can do so only while each refusal leaves nothing behind; a
    // leftover row would change the outcome of the next upload.
    for (const auto& c : cases) {
        EXPECT_EQ(upload_outcome(c.zip), c.outcome) << c.name;
        EXPECT_TRUE(store::find_row(store::session(), "plugins", id).is_null()) << c.name;
        store::end_session();
        // Not even an empty folder of the plugin stays behind.
        EXPECT_FALSE(exists(plugin_folder(id))) << c.name;
        // The check above looks only into the plugin's own folder, so a member named x that
        // climbed up to the upload folder is looked for separately.
        EXPECT_FALSE(exists(uploads_->path() + "/x")) << c.name;
    }
}

// Covers versions that stay on disk beside the current one: a failed upload of the same number
// must not damage them, and a rollback must be able to use them.
TEST_F(PluginsTest, RefusedReuploadKeepsARetainedVersion) {
    const std::string id = "com.example.retained";
    PluginService::install_or_upgrade(package(manifest(id, "1.0.0")), "tester");
    json m2 = manifest(id, "2.0.0");
    m2["name"] = "Second";
    PluginService::install_or_upgrade(package(m2), "tester");
    json back = PluginService::rollback(id, "1.0.0");
    EXPECT_EQ(back["current_version"], "1.0.0");
    EXPECT_EQ(back["name"], "Plugin " + id);  // the target's own manifest comes back
    EXPECT_EQ(back["manifest"]["version"], "1.0.0");

    // 2.0.0 again, but broken: refused after unpacking, and the kept 2.0.0 files survive.
    EXPECT_EQ(upload_outcome(make_zip({{"manifest.json", m2.dump()}})),
              "ENTRY_MISSING plugin_entry_missing");
    EXPECT_TRUE(exists(plugin_folder(id) + "/2.0.0/index.js"));
    // Rolling forward works with the same call as rolling back, and the name "Second" shows that
    // the manifest kept for 2.0.0 was not replaced by the broken upload.
    EXPECT_EQ(PluginService::rollback(id, "2.0.0")["name"], "Second");
    // Makes 1.0.0 current again; with 2.0.0 current, the upload below would be refused as an
    // existing version.
    EXPECT_EQ(PluginService::rollback(id, "1.0.0")["current_version"], "1.0.0");

    // Uploading 2.0.0 again after the rollback is an upgrade with a second row.
    json again = PluginService::install_or_upgrade(package(m2), "tester");
    EXPECT_EQ(again["action"], "upgraded");
    // The rows are 1.0.0, the first 2.0.0 and the second 2.0.0. A version number is therefore not
    // unique among a plugin's rows, and the broken upload added none.
    EXPECT_EQ(version_rows(id).size(), 3u);

    // A try block instead of EXPECT_THROW, because the fields of the exception are compared too.
    // ADD_FAILURE is reached only when nothing was thrown.
    try {
        PluginService::rollback(id, "3.0.0");
        ADD_FAILURE();
    } catch (const PluginValidationError& e) {
        EXPECT_EQ(e.error_code, "VERSION_INVALID");
        EXPECT_EQ(e.params, json({{"version", "3.0.0"}, {"plugin_id", id}}));
    }
    // Only the files go; the row for 1.0.0 stays. That separates this refusal from the one above,
    // where the version had no row at all.
    std::filesystem::remove_all(plugin_folder(id) + "/1.0.0");
    try {
        PluginService::rollback(id, "1.0.0");
        ADD_FAILURE();
    } catch (const PluginValidationError& e) {
        EXPECT_EQ(e.detail, "plugin_package_files_missing");
    }
    EXPECT_THROW(PluginService::rollback("com.example.none", "1.0.0"),
                 plugins::PluginNotFoundError);
}

TEST_F(PluginsTest, StatusesAndUpgrades) {
    const std::string id = "com.example.status";
    PluginService::install_or_upgrade(package(manifest(id, "1.0.0")), "tester");
    EXPECT_EQ(PluginService::set_status(id, "enabled")["status"], "enabled");
    // An upgrade keeps the plugin enabled, so an administrator need not switch it on again.
    EXPECT_EQ(
        PluginService::install_or_upgrade(package(manifest(id, "1.1.0")), "t")["plugin"]["status"],
        "enabled");
    auto& s = store::session();
    s.begin();
    // Written straight to the table, in the upper case the column uses, while the service reports
    // and accepts lower case. The next upgrade then leads from the error state to "installed", not
    // back to "error".
    store::update_row(s, "plugins", id, {{"status", "ERROR"}});
    s.commit();
    EXPECT_EQ(
        PluginService::install_or_upgrade(package(manifest(id, "1.2.0")), "t")["plugin"]["status"],
        "installed");
    // The upper-case spelling stored in the table is refused as input just like an unknown word, a
    // number or null.
    for (const json& bad : {json("ENABLED"), json("running"), json(3), json(nullptr)}) {
        try {
            PluginService::set_status(id, bad);
            ADD_FAILURE() << bad.dump();
        } catch (const PluginValidationError& e) {
            EXPECT_EQ(e.error_code, "MANIFEST_INVALID");
            EXPECT_EQ(e.detail, "plugin_invalid_status");
        }
    }
    EXPECT_THROW(PluginService::set_status("com.example.none", "enabled"),
                 plugins::PluginNotFoundError);
}

TEST_F(PluginsTest, IncompatibleConfigurationRefusesTheUpgrade) {
    const std::string id = "com.example.config";
    PluginService::install_or_upgrade(package(manifest(id, "1.0.0")), "tester");
    auto& s = store::session();
    s.begin();
    // Inserted directly, past the service's own checks, and committed before the upload so that
    // the upgrade finds a stored value to test against the new schema.
    store::insert_row(s, "plugin_configs",
                      {{"plugin_id", id}, {"scope", "GLOBAL"}, {"config", {{"limit", "many"}}}});
    s.commit();
    store::end_session();
    json m = manifest(id, "1.1.0");
    // The new schema wants an integer for limit, and the stored row holds the text "many".
    m["configSchema"] = {{"type", "object"}, {"properties", {{"limit", {{"type", "integer"}}}}}};
    try {
        PluginService::install_or_upgrade(package(m), "tester");
        ADD_FAILURE();
    } catch (const PluginValidationError& e) {
        EXPECT_EQ(e.error_code, "CONFIG_INCOMPATIBLE");
        // One entry for the one clashing row; ASSERT, because the next line indexes it.
        ASSERT_EQ(e.params["detail"].size(), 1u);
        // rfind with position 0 can match only at the very start, so this is a prefix test. The
        // entry names the scope in lower case and shows "-" for a row without a base; the reason
        // in the brackets is left open.
        EXPECT_EQ(e.params["detail"][0].get<std::string>().rfind("global:- (", 0), 0u);
    }
    EXPECT_FALSE(exists(plugin_folder(id) + "/1.1.0"));
    EXPECT_TRUE(exists(plugin_folder(id) + "/1.0.0/index.js"));  // the installed one stays
    EXPECT_EQ(PluginService::get_plugin(id)["current_version"], "1.0.0");
    EXPECT_EQ(store::select_rows(store::session(), "plugin_configs", "plugin_id = ?", {id}).size(),
              1u);
    store::end_session();
}

TEST_F(PluginsTest, UninstallLeavesNothing) {
    const std::string id = "com.example.gone";
    PluginService::install_or_upgrade(package(manifest(id, "1.0.0")), "tester");
    PluginService::install_or_upgrade(package(manifest(id, "1.1.0")), "tester");
    auto& s = store::session();
    s.begin();
    // Gives the uninstall a configuration to delete; without this row the check of plugin_configs
    // would pass even if nothing were cleaned up.
    store::insert_row(s, "plugin_configs",
                      {{"plugin_id", id}, {"scope", "GLOBAL"}, {"config", json::object()}});
    s.commit();
    EXPECT_TRUE(PluginService::uninstall(id));
    // The plugins table is keyed by id and the others refer to it through plugin_id, hence the two
    // conditions.
    for (const char* table : {"plugins", "plugin_versions", "plugin_configs",
                              "plugin_installations", "plugin_run_logs"})
        EXPECT_TRUE(store::select_rows(s, table,
                                       std::string(table) == "plugins" ? "id = ?" : "plugin_id = ?",
                                       {id})
                        .empty())
            << table;
    store::end_session();
    EXPECT_FALSE(exists(plugin_folder(id)));
    EXPECT_THROW(PluginService::uninstall(id), plugins::PluginNotFoundError);
}

// Six threads upload the same package at once. Exactly one may install it, and the others must get
// the ordinary refusal for an existing version rather than a database or file error.
TEST_F(PluginsTest, ConcurrentUploadsOfOneIdInstallOnce) {
    const std::string id = "com.example.race";
    const std::string zip = package(manifest(id, "1.0.0"));
    std::atomic<int> installed{0}, exists_refusals{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            const std::string outcome = upload_outcome(zip);
            if (outcome == "ok")
                ++installed;
            else if (outcome == "VERSION_EXISTS plugin_version_already_installed")
                ++exists_refusals;
            else
                ++other;
            // The thread ends the session it worked with itself, before it exits.
            store::end_session();
        });
    // The threads hold references to the counters and the archive, so all must be joined before
    // the counts are read and the locals go away.
    for (auto& t : threads) t.join();
    // One install and five refusals account for the six threads; a value in other would mean that
    // the race surfaced as a different error.
    EXPECT_EQ(installed.load(), 1);
    EXPECT_EQ(exists_refusals.load(), 5);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(version_rows(id).size(), 1u);
    EXPECT_TRUE(exists(plugin_folder(id) + "/1.0.0/index.js"));
}

TEST_F(PluginsTest, ListingShowsTheBaseFlags) {
    const std::string id = "com.example.listed";
    PluginService::install_or_upgrade(package(manifest(id, "1.0.0")), "tester");
    json all = PluginService::list_plugins();
    ASSERT_FALSE(all.empty());
    // The flags belong to a base, so a listing without one leaves the members out instead of
    // sending false.
    EXPECT_FALSE(all[0].contains("baseInstalled"));
    // A well-formed id of a base in which nothing was installed, so both flags must be present and
    // false for each plugin listed.
    json with_base = PluginService::list_plugins("00000000-0000-4000-8000-000000000000");
    for (const auto& p : with_base) {
        EXPECT_EQ(p["baseInstalled"], false);
        EXPECT_EQ(p["baseEnabled"], false);
    }
}

}  // namespace
}  // namespace quorvel::testing::plugin_tests
