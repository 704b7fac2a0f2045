// The manifest check in its fixed order, the strict semantic versions, the host-version ranges
// and the reading of version.json.
#include <gtest/gtest.h>

#include <fstream>

#include "plugins/errors.h"
#include "plugins/manifest.h"
#include "support/harness.h"

namespace quorvel::testing {
namespace {

using plugins::Json;

// A manifest that passes each check, returned by value so that a test can spoil its own copy. Its
// engines range starts at 0.0.0, so it does not depend on the release number.
Json ui_manifest() {
    return {{"id", "com.example.chart"},
            {"name", "Chart kit"},
            {"version", "1.0.0"},
            {"type", "ui"},
            {"apiVersion", "1"},
            {"engines", {{"quorvel", ">=0.0.0"}}},
            {"entry", "dist/index.js"},
            {"permissions", {{"records", "read"}, {"network", {"api.example.com"}}}},
            {"extensionPoints", {{{"type", "side-panel"}, {"title", "Charts"}}}}};
}

// Drops extensionPoints, which a ui plugin must have and a script may leave out.
Json script_manifest() {
    Json m = ui_manifest();
    m["type"] = "script";
    m["entry"] = "main.py";
    m.erase("extensionPoints");
    return m;
}

// Each refused case changes one thing in a passing manifest, so the expected code and key tell
// which check caught it. Moving a check or folding it into the schema shows up as a different key.
TEST(PluginManifest, ChecksInOrder) {
    struct Case {
        const char* name;
        Json manifest;
        const char* code;  // "" for a manifest that passes
        const char* key;
    };
    // The manifest is taken by value, so the change stays in this copy. Writing through a JSON
    // pointer creates a missing key, which is how "/extra" and "/assets" get in.
    auto with = [](Json m, const Json::json_pointer& at, const Json& v) {
        m[at] = v;
        return m;
    };
    auto without = [](Json m, const char* key) {
        m.erase(key);
        return m;
    };
    // Similar faults can fail at different stages. A numeric apiVersion breaks the schema, while
    // the string "2" passes it and fails the version comparison. An empty extensionPoints array is
    // a schema error, while a missing one is reported by the later ui check. The extension
    // comparison is case-sensitive, so "index.JS" is refused.
    const std::vector<Case> cases = {
        {"ui passes", ui_manifest(), "", ""},
        {"script without extension points passes", script_manifest(), "", ""},
        {"extra top-level key", with(ui_manifest(), "/extra"_json_pointer, 1), "MANIFEST_INVALID",
         "plugin_manifest_invalid"},
        {"extra key in permissions", with(ui_manifest(), "/permissions/files"_json_pointer, "read"),
         "MANIFEST_INVALID", "plugin_manifest_invalid"},
        {"missing entry", without(ui_manifest(), "entry"), "MANIFEST_INVALID",
         "plugin_manifest_invalid"},
        {"apiVersion as number", with(ui_manifest(), "/apiVersion"_json_pointer, 1),
         "MANIFEST_INVALID", "plugin_manifest_invalid"},
        {"empty extension points",
         with(ui_manifest(), "/extensionPoints"_json_pointer, Json::array()), "MANIFEST_INVALID",
         "plugin_manifest_invalid"},
        {"upper-case id", with(ui_manifest(), "/id"_json_pointer, "Com.example"),
         "MANIFEST_INVALID", "plugin_manifest_invalid"},
        {"pre-release with leading zero", with(ui_manifest(), "/version"_json_pointer, "1.0.0-01"),
         "VERSION_INVALID", "plugin_version_invalid"},
        {"apiVersion 2", with(ui_manifest(), "/apiVersion"_json_pointer, "2"),
         "API_VERSION_MISMATCH", "plugin_api_version_mismatch"},
        {"engines out of range", with(ui_manifest(), "/engines/quorvel"_json_pointer, ">=2.0.0"),
         "ENGINES_INCOMPATIBLE", "plugin_engines_incompatible"},
        {"ui entry .JS", with(ui_manifest(), "/entry"_json_pointer, "index.JS"), "ENTRY_MISSING",
         "plugin_entry_must_be_js"},
        {"script entry .js", with(script_manifest(), "/entry"_json_pointer, "main.js"),
         "ENTRY_MISSING", "plugin_script_entry_must_be_py"},
        {"ui without extension points", without(ui_manifest(), "extensionPoints"),
         "MANIFEST_INVALID", "plugin_no_extension_points"},
        {"style not css", with(ui_manifest(), "/assets"_json_pointer, {{"styles", {"a.scss"}}}),
         "MANIFEST_INVALID", "plugin_asset_style_must_be_css"},
        {"script asset not js",
         with(ui_manifest(), "/assets"_json_pointer, {{"scripts", {"a.ts"}}}), "MANIFEST_INVALID",
         "plugin_asset_script_must_be_js"},
        {"endpoint entry not py",
         with(ui_manifest(), "/endpoints"_json_pointer, {{{"name", "sync"}, {"entry", "sync.js"}}}),
         "MANIFEST_INVALID", "plugin_endpoint_entry_must_be_py"},
        {"script timeout 301", with(script_manifest(), "/script"_json_pointer, {{"timeout", 301}}),
         "MANIFEST_INVALID", "plugin_manifest_invalid"},
    };
    for (const auto& c : cases) {
        plugins::ManifestCheck r = plugins::_validate_manifest(c.manifest);
        // A passing manifest has an empty code and an empty key, so the expected result follows
        // from the code alone.
        EXPECT_EQ(r.ok, std::string(c.code).empty()) << c.name;
        EXPECT_EQ(r.error_code, c.code) << c.name;
        EXPECT_EQ(r.key, c.key) << c.name;
    }
}

TEST(PluginManifest, RefusalsCarryTheirParameters) {
    Json m = ui_manifest();
    m["apiVersion"] = "2";
    EXPECT_EQ(plugins::_validate_manifest(m).params, Json({{"supported", "1"}}));
    m = ui_manifest();
    m["engines"]["quorvel"] = ">= 0.0.0";  // blank after the operator: never satisfied
    // The range is returned exactly as the manifest wrote it, blank included, next to the host
    // version it was compared with.
    EXPECT_EQ(plugins::_validate_manifest(m).params,
              Json({{"host", plugins::get_host_version()}, {"range", ">= 0.0.0"}}));
    m = ui_manifest();
    m["extra"] = true;
    auto r = plugins::_validate_manifest(m);
    // Only the presence of an explanation is pinned; its wording is left open.
    ASSERT_TRUE(r.params["error"].is_string());
    EXPECT_FALSE(r.params["error"].get<std::string>().empty());
    EXPECT_TRUE(plugins::_validate_manifest(ui_manifest()).params.empty());
}

TEST(PluginManifest, StrictSemanticVersions) {
    // Blanks around the version are tolerated, but leading zeros are refused in the core numbers
    // and in numeric pre-release parts. The last case has a major number of twenty digits, above
    // the 64-bit limit, so the parts must not be read into a machine integer.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"1.0.0", true},         {" 1.2.3 ", true},
        {"1.0.0-beta.1", true},  {"1.0.0+build.7", true},
        {"1.0.0-x-y.0+z", true}, {"1.0", false},
        {"01.0.0", false},       {"1.0.0-01", false},
        {"1.0.0-", false},       {"1.0.0+", false},
        {"1.0.0-a..b", false},   {"v1.0.0", false},
        {"1.0.0.0", false},      {"", false},
        {"1.0.0-β", false},      {"99999999999999999999.0.0", true},
    };
    for (const auto& [text, ok] : cases)
        EXPECT_EQ(plugins::parse_semver(text).has_value(), ok) << text;
    // A JSON value that is not a string is simply no version; it does not throw.
    EXPECT_FALSE(plugins::parse_semver(Json(1)).has_value());
    EXPECT_TRUE(plugins::semver_gt("1.1.0", "1.0.9"));
    EXPECT_FALSE(plugins::semver_gt("1.3.0-beta", "1.3.0"));  // pre-release parts are ignored
    EXPECT_FALSE(plugins::semver_gt("1.3.0", "1.3.0-beta"));
    // Twenty-one digits against twenty: plain text order would put "1..." below "9...", and 64-bit
    // integers would overflow, so the numbers must be compared by true size.
    EXPECT_TRUE(plugins::semver_gt("100000000000000000000.0.0", "99999999999999999999.0.0"));
    // An unreadable version is never greater, so the answer is false and not an error.
    EXPECT_FALSE(plugins::semver_gt("x", "1.0.0"));
}

TEST(PluginManifest, Ranges) {
    struct Case {
        const char* version;
        const char* range;
        bool holds;
    };
    // Comparators separated by blanks or tabs must all hold. The caret keeps only the major
    // number, even below 1.0.0: ^0.2.3 accepts 0.9.0 and stops at 1.0.0. The tilde keeps the minor
    // number too, so ~1.7.0 refuses 1.8.2. A blank range accepts any valid version, but "bad"
    // fails even against "*". The forms "1.x" and "||" do not match.
    const std::vector<Case> cases = {
        {"1.8.2", ">=1.7.0 <2.0.0", true},
        {"1.8.2", "^1.7.0", true},
        {"1.8.2", "~1.8.0", true},
        {"1.8.2", "~1.7.0", false},
        {"1.8.2", ">=2.0.0", false},
        {"0.9.0", "^0.2.3", true},
        {"1.0.0", "^0.2.3", false},
        {"0.0.0", "*", true},
        {"0.0.0", "  ", true},
        {"0.0.0", ">=0.0.0", true},
        {"0.0.0", ">=1.0.0", false},
        {"1.0.0", ">= 1.0.0", false},
        {"1.0.0", "1.x", false},
        {"2.0.0", "1.0.0 || 2.0.0", false},
        {"1.0.0", "1.0.0", true},
        {"1.0.0", "=1.0.0", true},
        {"1.0.1", "<=1.0.0", false},
        {"1.0.0", ">1.0.0-rc", false},
        {"bad", "*", false},
        {"1.0.0", "<1.0.1\t>0.9.9", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plugins::satisfies_range(c.version, c.range), c.holds)
            << c.version << " " << c.range;
}

TEST(PluginManifest, HostVersionFromTheFirstFileFound) {
    TempDir dir;
    const std::string first = dir.path() + "/a.json", second = dir.path() + "/b.json";
    const std::string missing = dir.path() + "/missing.json";
    // With no file to be found the version falls back to 0.0.0, which a range such as >=1.0.0
    // refuses.
    EXPECT_EQ(plugins::read_host_version({missing}), "0.0.0");
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the next line reads it.
    std::ofstream(second) << R"({"version": "1.8.2"})";
    EXPECT_EQ(plugins::read_host_version({missing, first, second}), "1.8.2");
    // The first file that exists decides, even when it is useless. Without a version, and then
    // with broken JSON, it gives 0.0.0, and the 1.8.2 in the second file is not consulted.
    std::ofstream(first) << R"({"name": "quorvel"})";
    EXPECT_EQ(plugins::read_host_version({first, second}), "0.0.0");
    std::ofstream(first, std::ios::trunc) << "{not json";
    EXPECT_EQ(plugins::read_host_version({first, second}), "0.0.0");
    EXPECT_EQ(plugins::get_host_version(), plugins::get_host_version());
}

// The release ships its version.json in the program folder, so a plugin that asks for this
// release or an older one is accepted and one that asks for a later release is refused.
TEST(PluginManifest, TheShippedVersionFileGivesTheReleaseVersion) {
    // The release number is pinned here, so raising it means changing this line and the ranges
    // below. The ">=2.0.0" case in ChecksInOrder also relies on the host staying below 2.0.0.
    EXPECT_EQ(plugins::get_host_version(), "1.0.0");
    // The ranges sit close around 1.0.0: >=1.0.1 is a single patch step too high and must already
    // be refused.
    for (const auto& [range, accepted] : std::vector<std::pair<std::string, bool>>{
             {">=1.0.0", true}, {"^1.0.0", true}, {">=0.9.0 <2.0.0", true}, {">=1.0.1", false}}) {
        Json m = ui_manifest();
        m["engines"]["quorvel"] = range;
        const auto r = plugins::_validate_manifest(m);
        EXPECT_EQ(r.ok, accepted) << range;
        EXPECT_EQ(r.error_code, accepted ? "" : "ENGINES_INCOMPATIBLE") << range;
    }
}

TEST(PluginManifest, ConfigSchemasAreCheckedWithoutAborting) {
    const Json schema = {{"type", "object"},
                         {"properties", {{"limit", {{"type", "integer"}, {"maximum", 10}}}}},
                         {"required", {"limit"}}};
    // An empty optional means the value conforms; otherwise it holds the reason. With a maximum of
    // 10, a limit of 3 passes and 11 does not, and the empty object lacks the required key.
    EXPECT_FALSE(plugins::schema_violation(schema, {{"limit", 3}}).has_value());
    EXPECT_TRUE(plugins::schema_violation(schema, {{"limit", 11}}).has_value());
    EXPECT_TRUE(plugins::schema_violation(schema, Json::object()).has_value());
    // A schema that cannot be compiled is a refusal, never a crash.
    auto bad = plugins::schema_violation({{"type", 7}}, Json::object());
    ASSERT_TRUE(bad.has_value());
    auto remote =
        plugins::schema_violation({{"$ref", "http://example.com/s.json"}}, Json::object());
    // A reference to a schema at a URL ends in a refusal as well, so a plugin's schema has to be
    // self-contained.
    ASSERT_TRUE(remote.has_value());
}

// Patterns come from plugin manifests, so neither a costly pattern nor a long text may stall the
// host. No time limit is set here; a matcher that backtracks would show itself by hanging or
// overflowing the stack.
TEST(PluginManifest, SchemaPatternsAreBounded) {
    const std::string long_text(200000, 'a');
    // The closing "!" makes ^(a+)+$ fail only at the very end, the point at which a backtracking
    // matcher would start trying the countless ways to split the run of a's.
    const Json long_value = {{"v", long_text + "!"}};
    struct Case {
        const char* name;
        Json schema;
        Json instance;
        std::string outcome;  // "" conforms, "invalid schema", "violation"
    };
    auto text_pattern = [](const std::string& p) {
        return Json{{"properties", {{"v", {{"type", "string"}, {"pattern", p}}}}}};
    };
    // With additional properties forbidden, a name that the pattern does not match becomes a
    // violation; otherwise "y" would pass unnoticed.
    auto names_pattern = [](const std::string& p) {
        return Json{{"patternProperties", {{p, {{"type", "string"}}}}},
                    {"additionalProperties", false}};
    };
    // The counts in "((a{100}){100})" are each within the limit but multiply to 10,000, so nesting
    // has to be counted as well. "a)(b" would become valid if it were wrapped in a group, so it
    // must be judged as it stands. Name patterns are held to stricter rules than text patterns:
    // ^(a+)+$ is accepted for a value but refused for a name, and a name of 302 characters is a
    // violation although ^x- fits it.
    const std::vector<Case> cases = {
        {"plain pattern", text_pattern("^[a-z]+$"), {{"v", "abc"}}, ""},
        {"pattern not matched", text_pattern("^[a-z]+$"), {{"v", "ABC"}}, "violation"},
        {"found anywhere", text_pattern("b+c"), {{"v", "abbbcd"}}, ""},
        {"alternatives", text_pattern("^a|z$"), {{"v", "xyz"}}, ""},
        {"repeated group", text_pattern("^[a-z]+(\\.[a-z]+)*$"), {{"v", "a.b.c"}}, ""},
        // Long texts go through in one pass, however the pattern nests.
        {"long text", text_pattern("^[a-z]*$"), {{"v", long_text}}, ""},
        {"nested repetition, long text", text_pattern("^(a+)+$"), long_value, "violation"},
        {"overlapping alternatives", text_pattern("(a|aa)*c"), long_value, "violation"},
        {"too long", text_pattern(std::string(257, 'a')), {{"v", "a"}}, "invalid schema"},
        {"back-reference", text_pattern("^(a)\\1$"), {{"v", "aa"}}, "invalid schema"},
        {"count above 100", text_pattern("^a{1000}$"), {{"v", "a"}}, "invalid schema"},
        {"nested counts", text_pattern("((a{100}){100})"), {{"v", "a"}}, "invalid schema"},
        {"does not compile", text_pattern("a)(b"), {{"v", "a"}}, "invalid schema"},
        {"name pattern", names_pattern("^x-[a-z]+$"), {{"x-a", "1"}}, ""},
        {"name not matched", names_pattern("^x-[a-z]+$"), {{"y", "1"}}, "violation"},
        {"name pattern nesting", names_pattern("^(a+)+$"), {{"a", "1"}}, "invalid schema"},
        {"name pattern alternatives", names_pattern("^(a|b)*$"), {{"a", "1"}}, "invalid schema"},
        {"long name", names_pattern("^x-"), {{"x-" + std::string(300, 'a'), "1"}}, "violation"},
        {"long dated text",
         {{"properties", {{"v", {{"type", "string"}, {"format", "date"}}}}}},
         {{"v", std::string(100000, '1') + "-01-01"}},
         "violation"},
    };
    for (const auto& c : cases) {
        auto v = plugins::schema_violation(c.schema, c.instance);
        // A search from position 0 compared with 0 tests for a prefix. The two kinds of refusal
        // are told apart only by the text "invalid schema: ", so rewording it in schema_violation
        // would turn the refused schemas into "violation" here.
        const std::string outcome = !v                                     ? ""
                                    : v->rfind("invalid schema: ", 0) == 0 ? "invalid schema"
                                                                           : "violation";
        EXPECT_EQ(outcome, c.outcome) << c.name << ": " << v.value_or("");
    }
}

}  // namespace
}  // namespace quorvel::testing
