/*
 * Decides whether a plugin manifest is acceptable to this host and, for any JSON Schema, whether a
 * value conforms to it. A manifest goes through the schema check first and then through rules on
 * its id, version, API version, host range, entry files, extension points and endpoints, ending at
 * the first refusal. The schema check measures and compiles the schema's regular expressions
 * before the validator sees them, because both schema and value may come from a plugin. Versions
 * are reduced to three digit texts, and comparisons and ranges work on these. The host version is
 * read from disk at its first use and then kept for the life of the process.
 */
#include "plugins/manifest.h"

// Must stand before the valijson includes, which read it to choose between throwing and aborting
// on an error. The catch blocks in schema_violation rely on the throwing form.
#define VALIJSON_USE_EXCEPTIONS 1
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <unordered_map>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "core/model.h"
#include "plugins/errors.h"
#include "util/json_text.h"
#include "util/log.h"
#include "util/text.h"

namespace quorvel::plugins {

namespace detail {
extern const char manifest_schema_text[];
}

namespace fs = std::filesystem;

const Json& MANIFEST_SCHEMA() {
    static const Json schema = Json::parse(detail::manifest_schema_text);
    return schema;
}

const std::vector<std::string>& SUPPORTED_API_VERSIONS() {
    static const std::vector<std::string> v = {"1"};
    return v;
}

namespace {

// What a schema holds that runs regular expressions on the instance's texts.
struct SchemaRegexes {
    std::vector<std::string> patterns;           // "pattern" values
    std::vector<std::string> property_patterns;  // "patternProperties" names
    bool formats = false;                        // "format" date, time or date-time
};

// Walks every member without regard to its role in the schema, so a "pattern" text inside a
// "default" or "enum" value is collected and checked as well. A property that is merely named
// "pattern" has a schema as its value, not a string, and so isn't taken for one.
void collect_regexes(const Json& node, SchemaRegexes& out, int depth = 0) {
    if (depth > 256) return;
    if (node.is_array()) {
        for (const auto& v : node) collect_regexes(v, out, depth + 1);
        return;
    }
    if (!node.is_object()) return;
    for (auto it = node.begin(); it != node.end(); ++it) {
        const Json& v = it.value();
        if (it.key() == "pattern" && v.is_string()) out.patterns.push_back(v.get<std::string>());
        if (it.key() == "patternProperties" && v.is_object())
            for (auto p = v.begin(); p != v.end(); ++p) out.property_patterns.push_back(p.key());
        if (it.key() == "format" && (v == "date" || v == "time" || v == "date-time"))
            out.formats = true;
        collect_regexes(v, out, depth + 1);
    }
}

// Why a pattern is refused, or nothing. The size of what the pattern expands to is bounded
// (every repetition count multiplies it); back-references are refused. `backtracking`: the
// pattern runs on an engine that backtracks, so a repeated group may hold no repetition or
// alternative of its own and the pattern no more than two repetitions.
std::optional<std::string> pattern_refusal(const std::string& p, bool backtracking) {
    if (p.size() > MAX_SCHEMA_PATTERN)
        return "a pattern is longer than " + std::to_string(MAX_SCHEMA_PATTERN) + " characters";
    struct Group {
        double weight = 0;     // expanded size of the group's content so far
        bool repeats = false;  // holds a repetition
        bool alternates = false;
    };
    // A stack of the groups open at this point. The first entry stands for the pattern itself and
    // is never popped; each "(" pushes one.
    std::vector<Group> groups(1);
    double last = 0;  // weight of the atom just read (0: none)
    bool last_repeats = false, last_alternates = false;
    int repetitions = 0;
    // Adds a unit to the innermost open group and remembers it, since a quantifier that follows
    // has to multiply exactly this unit.
    auto atom = [&](double w, bool repeats = false, bool alternates = false) {
        groups.back().weight += w;
        last = w;
        last_repeats = repeats;
        last_alternates = alternates;
    };
    for (std::size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        if (c == '\\') {
            if (i + 1 < p.size() && ((p[i + 1] >= '1' && p[i + 1] <= '9') || p[i + 1] == 'k'))
                return std::string("a pattern refers back to a group");
            // The escaped character is skipped with its backslash and both count as one unit, so
            // `\(` opens no group and `\*` repeats nothing.
            ++i;
            atom(1);
        } else if (c == '[') {
            std::size_t j = i + 1;
            if (j < p.size() && p[j] == '^') ++j;
            if (j < p.size() && p[j] == ']') ++j;
            // An escaped bracket doesn't end the class: in `[\]a]` the scan stops at the last one.
            for (; j < p.size() && p[j] != ']'; ++j)
                if (p[j] == '\\') ++j;
            i = j;
            // A class matches a single character, so it weighs 1 however many characters it lists.
            atom(1);
        } else if (c == '(') {
            // Steps over the "?" so that it isn't taken for a quantifier; the loop's own increment
            // then passes the character after it.
            if (i + 1 < p.size() && p[i + 1] == '?') i += 2;  // (?: (?= (?!
            groups.emplace_back();
            last = 0;
        } else if (c == ')') {
            if (groups.size() < 2) return std::nullopt;  // left to the compiler
            Group g = groups.back();
            groups.pop_back();
            // The closed group becomes one unit of the group around it, weighing its content plus
            // 1: `(abc)` weighs 4.
            atom(g.weight + 1, g.repeats, g.alternates);
        } else if (c == '|') {
            // Clearing `last` keeps a quantifier right after the bar from multiplying the unit
            // before it.
            groups.back().alternates = true;
            last = 0;
        } else if (c == '*' || c == '+' || c == '?' || c == '{') {
            // The quantifiers `*`, `+` and `?` have no count to read and are weighed as two
            // copies.
            double times = 2;
            if (c == '{') {
                std::size_t j = i + 1;
                std::string lo, hi;
                bool comma = false;
                for (; j < p.size() && p[j] != '}'; ++j) {
                    if (p[j] == ',') {
                        comma = true;
                    } else if (p[j] >= '0' && p[j] <= '9') {
                        (comma ? hi : lo) += p[j];
                    } else {
                        break;
                    }
                }
                if (j >= p.size() || p[j] != '}' || lo.empty()) {  // a literal brace
                    atom(1);
                    continue;
                }
                i = j;
                // The upper count decides the size; `{3}` and `{3,}` have none, so the lower one
                // is used.
                const std::string& bound = hi.empty() ? lo : hi;
                // The length is tested first so that std::stoi never sees a number too large for
                // an int. A count of four or more digits is refused even when it is only padded
                // with zeros.
                if (bound.size() > 3 || std::stoi(bound) > MAX_PATTERN_REPEAT)
                    return "a pattern repeats more than " + std::to_string(MAX_PATTERN_REPEAT) +
                           " times";
                // At least 1, because the weight added below is multiplied by times - 1, which
                // `{0}` would make negative.
                times = std::max(1, std::stoi(bound));
            }
            if (i + 1 < p.size() && p[i + 1] == '?') ++i;  // lazy
            if (last == 0) continue;                       // left to the compiler
            ++repetitions;
            // With backtracking set, `(a+)+` is refused because the group holds a repetition,
            // `(a|b)*` because it holds an alternative, and `a*b*c*` at its third repetition. On
            // the other engine only the size limit applies.
            if (backtracking && (last_repeats || last_alternates || repetitions > 2))
                return std::string("a pattern repeats too much to be matched in bounded time");
            // One copy is already counted, so only the further ones are added. `(ab){10}` weighs 3
            // as a group and gets 27 more, 30 in all. Counts multiply when nested:
            // `((ab){10}){20}` comes to 31 * 20 = 620, and a further group around it with `{4}` to
            // 621 * 4 = 2484, which is over the limit of 2000.
            groups.back().weight += last * (times - 1);
            groups.back().repeats = true;
            // The unit is used up: a second quantifier directly after this one finds nothing to
            // repeat and is left to the compiler.
            last = 0;
        } else {
            atom(1);
        }
        // Summed over all open groups, because the weight of an unclosed group hasn't reached its
        // parent yet.
        double total = 0;
        for (const auto& g : groups) total += g.weight;
        if (total > MAX_PATTERN_SIZE)
            return std::string("a pattern expands beyond what can be matched in bounded time");
    }
    return std::nullopt;
}

// The longest object member name and text in the instance.
void longest_texts(const Json& node, std::size_t& name, std::size_t& text, int depth = 0) {
    if (depth > 256) return;
    // size() counts bytes, so a text outside ASCII reaches the limit with fewer characters: 600
    // letters of two bytes each count as 1200.
    if (node.is_string()) text = std::max(text, node.get_ref<const std::string&>().size());
    if (node.is_object())
        for (auto it = node.begin(); it != node.end(); ++it) {
            name = std::max(name, it.key().size());
            longest_texts(it.value(), name, text, depth + 1);
        }
    if (node.is_array())
        for (const auto& v : node) longest_texts(v, name, text, depth + 1);
}

}  // namespace

// Works in four steps: check and compile the regular expressions, measure the instance where
// backtracking expressions will run on it, compile the schema, validate. A failure in any step
// comes back as text, so callers handle a broken schema just like a value that doesn't conform.
std::optional<std::string> schema_violation(const Json& schema, const Json& instance) {
    // "pattern" runs on a non-backtracking engine whose work grows with the text's length times
    // the pattern's size, and whose depth does not grow with the text; the expressions the
    // validator compiles itself (names of patternProperties, formats) backtrack, so the texts
    // they see are bounded.
    SchemaRegexes regexes;
    collect_regexes(schema, regexes);
    // Keyed by the pattern as written in the schema, which is the text the validator looks up. It
    // then finds the expression prepared here; a pattern missing from the map would be compiled by
    // the validator with its own settings.
    std::unordered_map<std::string, std::regex> compiled_patterns;
    try {
        // __polynomial belongs to libstdc++ and selects its non-backtracking matcher, so this code
        // needs that library. Back-references don't compile with the flag.
        constexpr auto flags = std::regex::ECMAScript | std::regex_constants::__polynomial;
        for (const auto& p : regexes.patterns) {
            if (auto why = pattern_refusal(p, false)) return "invalid schema: " + *why;
            // The wrapper below could repair a broken pattern: `a)(b` is invalid alone, but inside
            // `(?:` and `)` it becomes the valid `(?:a)(b)`.
            std::regex alone(p, flags);  // the pattern must stand on its own
            // Anchored at the start and led by any text, one pass finds a match anywhere.
            compiled_patterns.emplace(p, std::regex("^[\\s\\S]*(?:" + p + ")", flags));
        }
        for (const auto& p : regexes.property_patterns) {
            if (auto why = pattern_refusal(p, true)) return "invalid schema: " + *why;
            // Built only to get the regex_error for an invalid name pattern; the validator
            // compiles these names again itself.
            std::regex alone(p);
        }
    } catch (const std::regex_error& e) {
        return std::string("invalid schema: a pattern does not compile: ") + e.what();
    }
    // The instance is measured only if the schema holds such expressions; otherwise names and
    // texts of any length pass this point.
    if (!regexes.property_patterns.empty() || regexes.formats) {
        std::size_t name = 0, text = 0;
        longest_texts(instance, name, text);
        if (!regexes.property_patterns.empty() && name > MAX_MATCHED_NAME)
            return "a member name is longer than " + std::to_string(MAX_MATCHED_NAME) +
                   " characters";
        if (regexes.formats && text > MAX_FORMATTED_TEXT)
            return "a text is longer than " + std::to_string(MAX_FORMATTED_TEXT) + " characters";
    }

    valijson::Schema compiled;
    // The parser throws on a keyword of the wrong form, and the catch turns that into the "invalid
    // schema" answer.
    try {
        valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
        valijson::adapters::NlohmannJsonAdapter schema_adapter(schema);
        parser.populateSchema(schema_adapter, compiled);
    } catch (const std::exception& e) {
        return std::string("invalid schema: ") + e.what();
    }
    valijson::ValidationResults results;
    valijson::adapters::NlohmannJsonAdapter target(instance);
    bool valid = false;
    try {
        // The validator's own run, with the patterns compiled above in its cache.
        valijson::ValidationVisitor<valijson::adapters::NlohmannJsonAdapter> visitor(
            target, std::vector<std::string>(1, "<root>"), true, &results, compiled_patterns);
        valid = visitor.validateSchema(compiled);
    } catch (const std::exception& e) {
        return std::string("invalid schema: ") + e.what();
    }
    if (valid) return std::nullopt;
    // The deepest error names the actual violation; the ones before it describe the enclosing
    // schemas that failed because of it.
    valijson::ValidationResults::Error error, last;
    bool any = false;
    // popError hands errors out oldest first, so `last` ends up holding the one recorded last.
    while (results.popError(error)) {
        last = error;
        any = true;
    }
    if (!any) return std::string("the value does not match the schema");
    // The context starts with the "<root>" given to the visitor, and each step down into the value
    // adds a part, so the message says where the violation lies.
    std::string path;
    for (const auto& part : last.context) path += part;
    return path + ": " + last.description;
}

namespace {

// The length test has to come first: for a shorter `s` the subtraction would wrap round to a huge
// position.
bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Only JSON integers pass, so 30.0, "30" and true are refused as a timeout. `hi` must not exceed
// 1000000, the point above which values are no longer converted.
bool whole_in(const Json& v, long long lo, long long hi) {
    if (!v.is_number_integer()) return false;
    // Converting a huge unsigned value to long long could turn it negative, so anything above
    // 1000000 is replaced by hi + 1, which fails the range test.
    const long long n = v.is_number_unsigned() && v.get<unsigned long long>() > 1000000ULL
                            ? hi + 1
                            : v.get<long long>();
    return n >= lo && n <= hi;
}

ManifestCheck refuse(const char* code, const char* key, Json params = Json::object()) {
    return {false, code, key, std::move(params)};
}

bool is_extension_point_type(const Json& t) {
    static const std::vector<std::string> kinds = {"toolbar-button", "side-panel",
                                                   "base-menu",      "record-detail-block",
                                                   "home-menu",      "dashboard-widget"};
    return t.is_string() &&
           std::find(kinds.begin(), kinds.end(), t.get<std::string>()) != kinds.end();
}

}  // namespace

// The checks run in a fixed order and the first refusal is returned, so a manifest with several
// errors reports one at a time. The schema check comes first; the later ones still test types
// themselves before they use a value.
ManifestCheck _validate_manifest(const Json& m) {
    if (auto violation = schema_violation(MANIFEST_SCHEMA(), m))
        return refuse(MANIFEST_INVALID, "plugin_manifest_invalid", {{"error", *violation}});

    // One leading character and 2 to 199 more make an id of 3 to 200 characters: "ab" is too
    // short, and "-ab" starts with a character allowed only further on.
    static const std::regex id_pattern("^[a-z0-9][a-z0-9.-]{2,199}$");
    const Json& id = core::member(m, "id");
    if (!id.is_string() || !std::regex_match(id.get<std::string>(), id_pattern))
        return refuse(MANIFEST_INVALID, "plugin_invalid_id", {{"id", id}});

    const Json& version = core::member(m, "version");
    if (!parse_semver(version))
        return refuse(VERSION_INVALID, "plugin_version_invalid", {{"version", version}});

    const Json& type = core::member(m, "type");
    if (type != "ui" && type != "script")
        return refuse(MANIFEST_INVALID, "plugin_invalid_type", {{"type", type}});

    const std::string api = util::json_text(core::member(m, "apiVersion"), "None");
    const auto& supported = SUPPORTED_API_VERSIONS();
    if (std::find(supported.begin(), supported.end(), api) == supported.end()) {
        std::vector<std::string> sorted = supported;
        std::sort(sorted.begin(), sorted.end());
        std::string joined;
        for (const auto& s : sorted) joined += (joined.empty() ? "" : ", ") + s;
        return refuse(API_VERSION_MISMATCH, "plugin_api_version_mismatch", {{"supported", joined}});
    }

    const Json& engines = core::member(m, "engines");
    const Json& range_value = core::member(engines, "quorvel");
    // Without a range for this host the manifest accepts every version, written as "*". That still
    // needs a host version that parses, since satisfies_range tests the version before it looks at
    // the range.
    const std::string range = engines.is_object() && engines.contains("quorvel")
                                  ? util::json_text(range_value, "None")
                                  : "*";
    const std::string host = get_host_version();
    if (!satisfies_range(host, range))
        return refuse(ENGINES_INCOMPATIBLE, "plugin_engines_incompatible",
                      {{"host", host}, {"range", range}});

    const std::string entry = util::json_text(core::member(m, "entry"), "None");
    if (type == "ui" && !ends_with(entry, ".js"))
        return refuse(ENTRY_MISSING, "plugin_entry_must_be_js", {{"entry", entry}});
    if (type == "script" && !ends_with(entry, ".py"))
        return refuse(ENTRY_MISSING, "plugin_script_entry_must_be_py", {{"entry", entry}});

    const Json& points = core::member(m, "extensionPoints");
    // A ui plugin needs at least one extension point. A script may have none, but the ones it
    // lists are checked below just the same.
    if (type == "ui" && (!points.is_array() || points.empty()))
        return refuse(MANIFEST_INVALID, "plugin_no_extension_points");
    if (points.is_array())
        for (const auto& p : points)
            if (!is_extension_point_type(core::member(p, "type")))
                return refuse(MANIFEST_INVALID, "plugin_invalid_extension_point",
                              {{"type", core::member(p, "type")}});

    const Json& script = core::member(m, "script");
    // A missing timeout is accepted; a given one must be a whole number from 1 to 300.
    if (script.is_object() && script.contains("timeout") && !whole_in(script["timeout"], 1, 300))
        return refuse(MANIFEST_INVALID, "plugin_script_timeout_invalid");

    // Both lists are optional, and a value that isn't an array counts as an empty list.
    const Json& assets = core::member(m, "assets");
    for (const auto& s :
         core::member(assets, "styles").is_array() ? core::member(assets, "styles") : Json::array())
        if (!s.is_string() || !ends_with(s.get<std::string>(), ".css"))
            return refuse(MANIFEST_INVALID, "plugin_asset_style_must_be_css", {{"path", s}});
    for (const auto& s : core::member(assets, "scripts").is_array()
                             ? core::member(assets, "scripts")
                             : Json::array())
        if (!s.is_string() || !ends_with(s.get<std::string>(), ".js"))
            return refuse(MANIFEST_INVALID, "plugin_asset_script_must_be_js", {{"path", s}});

    static const std::regex endpoint_name("^[a-z][a-z0-9-]*$");
    const Json& endpoints = core::member(m, "endpoints");
    for (const auto& e : endpoints.is_array() ? endpoints : Json::array()) {
        const Json& name = core::member(e, "name");
        if (!name.is_string() || !std::regex_match(name.get<std::string>(), endpoint_name))
            return refuse(MANIFEST_INVALID, "plugin_invalid_endpoint_name", {{"name", name}});
        const Json& ep_entry = core::member(e, "entry");
        if (!ep_entry.is_string() || !ends_with(ep_entry.get<std::string>(), ".py"))
            return refuse(MANIFEST_INVALID, "plugin_endpoint_entry_must_be_py",
                          {{"entry", ep_entry}});
        if (e.contains("timeout") && !whole_in(e["timeout"], 1, 300))
            return refuse(MANIFEST_INVALID, "plugin_endpoint_timeout_invalid");
    }
    // The default result has ok set to true and no code or key.
    return {};
}

// ------------------------------------------------------------------ semantic versions

namespace {

bool is_digits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "0" passes and "01" doesn't. compare_numbers depends on this, because it takes the longer text
// for the larger number.
bool is_number_part(const std::string& s) {
    return is_digits(s) && (s.size() == 1 || s[0] != '0');
}

bool is_ident_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty part. The
// version checks need this to notice a missing number or identifier.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    return parts;
}

bool valid_identifiers(const std::string& s, bool prerelease) {
    for (const auto& id : split(s, '.')) {
        if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return false;
        // Leading zeros are forbidden only in purely numeric pre-release identifiers: "rc.01"
        // fails, "rc.01a" passes, and "01" is fine as build data.
        if (prerelease && is_digits(id) && !is_number_part(id)) return false;
    }
    return true;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

using util::trim;

// Compares digit texts without converting them, so no number is too large. The shorter one is
// smaller, which puts "9" below "10"; only at equal length does the order of the characters
// decide.
int compare_numbers(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a < b ? -1 : (a > b ? 1 : 0);
}

// The triple one above in the given position, lower positions zero.
std::string increment(std::string digits) {
    // Adds one from the right, turning each 9 into 0 and carrying on: "199" becomes "200". If all
    // digits were nines, a 1 goes in front, so "99" becomes "00" and then "100".
    int i = static_cast<int>(digits.size()) - 1;
    while (i >= 0 && digits[static_cast<std::size_t>(i)] == '9')
        digits[static_cast<std::size_t>(i--)] = '0';
    if (i < 0) return "1" + digits;
    ++digits[static_cast<std::size_t>(i)];
    return digits;
}

}  // namespace

int compare_triples(const SemverTriple& a, const SemverTriple& b) {
    if (int c = compare_numbers(a.major, b.major)) return c;
    if (int c = compare_numbers(a.minor, b.minor)) return c;
    return compare_numbers(a.patch, b.patch);
}

std::optional<SemverTriple> parse_semver(const std::string& raw) {
    std::string s = trim(raw);
    std::string core = s, pre, build;
    bool has_pre = false, has_build = false;
    // The build part is cut off first because it may itself hold a dash: in "1.2.3+a-b" the dash
    // belongs to the build and starts no pre-release.
    if (auto plus = s.find('+'); plus != std::string::npos) {
        build = s.substr(plus + 1);
        core = s.substr(0, plus);
        has_build = true;
    }
    if (auto dash = core.find('-'); dash != std::string::npos) {
        pre = core.substr(dash + 1);
        core = core.substr(0, dash);
        has_pre = true;
    }
    // The flag tells an empty part from an absent one: "1.0.0-" has an empty pre-release and is
    // refused, while "1.0.0" has none and passes.
    if (has_pre && !valid_identifiers(pre, true)) return std::nullopt;
    if (has_build && !valid_identifiers(build, false)) return std::nullopt;
    auto nums = split(core, '.');
    if (nums.size() != 3) return std::nullopt;
    for (const auto& n : nums)
        if (!is_number_part(n)) return std::nullopt;
    // Pre-release and build are checked but not kept, so "1.0.0-rc.1" and "1.0.0" give the same
    // triple and compare as equal.
    return SemverTriple{nums[0], nums[1], nums[2]};
}

std::optional<SemverTriple> parse_semver(const Json& v) {
    if (!v.is_string()) return std::nullopt;
    return parse_semver(v.get<std::string>());
}

// False also when either text is no valid version, so a false answer doesn't mean that `b` is the
// same or newer.
bool semver_gt(const std::string& a, const std::string& b) {
    auto pa = parse_semver(a), pb = parse_semver(b);
    return pa && pb && compare_triples(*pa, *pb) > 0;
}

// Clauses are separated by blanks and must all hold: ">=1.2.0 <2.0.0" accepts 1.5.0 and refuses
// 2.0.0. A version or clause that doesn't parse gives false, never an error.
bool satisfies_range(const std::string& version, const std::string& range) {
    auto v = parse_semver(version);
    if (!v) return false;
    const std::string r = trim(range);
    if (r.empty() || r == "*") return true;
    std::vector<std::string> clauses;
    std::string cur;
    for (char c : r) {
        if (is_blank(c)) {
            if (!cur.empty()) clauses.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) clauses.push_back(cur);
    for (const auto& clause : clauses) {
        std::string op;
        // The two-character operators come before their first characters; otherwise ">=1.0.0"
        // would be read as ">" followed by the invalid version "=1.0.0".
        for (const char* candidate : {">=", "<=", ">", "<", "=", "^", "~"}) {
            if (clause.rfind(candidate, 0) == 0) {
                op = candidate;
                break;
            }
        }
        // All three numbers are required, so ">=1.2" fails. So does ">= 1.2.0", where the blank
        // leaves the operator as a clause with no version.
        auto t = parse_semver(clause.substr(op.size()));
        if (!t) return false;
        // Caret and tilde add an upper limit to "at least": ^1.2.3 ends below 2.0.0 and ~1.2.3
        // below 1.3.0. A clause without an operator needs the same triple.
        const int c = compare_triples(*v, *t);
        bool holds = false;
        if (op == ">=")
            holds = c >= 0;
        else if (op == "<=")
            holds = c <= 0;
        else if (op == ">")
            holds = c > 0;
        else if (op == "<")
            holds = c < 0;
        else if (op == "^")
            holds = c >= 0 && compare_triples(*v, {increment(t->major), "0", "0"}) < 0;
        else if (op == "~")
            holds = c >= 0 && compare_triples(*v, {t->major, increment(t->minor), "0"}) < 0;
        else
            holds = c == 0;
        if (!holds) return false;
    }
    return true;
}

// ------------------------------------------------------------------ host version

std::vector<std::string> host_version_places() {
    std::error_code ec;
    // The link gives the executable's own path, so the places don't depend on the directory the
    // process was started from. Only if it can't be read does the current directory stand in.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) exe = fs::current_path() / "quorvel";
    const fs::path entry = exe.parent_path();
#ifdef QUORVEL_PACKAGED
    const fs::path program = entry;
#else
    // In this build the program folder is the one above the executable's: /opt/q/bin/quorvel looks
    // in /opt/q/bin and then in /opt/q.
    const fs::path program = entry.parent_path();
#endif
    std::vector<std::string> places = {(entry / "version.json").string()};
    // In a packaged build both folders are the same, and the file is then listed once.
    if (program != entry) places.push_back((program / "version.json").string());
    return places;
}

// The first regular file found decides. If it is broken or has no version the answer is "0.0.0",
// and later places aren't tried.
std::string read_host_version(const std::vector<std::string>& places) {
    for (const auto& place : places) {
        std::error_code ec;
        if (!fs::is_regular_file(place, ec)) continue;
        try {
            std::ifstream in(place, std::ios::binary);
            std::stringstream buffer;
            buffer << in.rdbuf();
            Json data = Json::parse(buffer.str());
            // Caught just below, so that a file holding, say, an array ends in the same warning
            // and "0.0.0" as one that doesn't parse.
            if (!data.is_object()) throw std::runtime_error("version.json is not an object");
            auto it = data.find("version");
            if (it == data.end()) return "0.0.0";
            // A version that isn't a string is returned as its JSON text: 2 gives "2", which is no
            // valid version, so satisfies_range then refuses every range.
            return it->is_string() ? it->get<std::string>() : it->dump();
        } catch (const std::exception& e) {
            QV_WARNING("reading " + place + " failed: " + e.what());
            return "0.0.0";
        }
    }
    std::string tried;
    for (const auto& p : places) tried += (tried.empty() ? "" : ", ") + p;
    QV_WARNING("version.json not found (tried " + tried + "); host version is 0.0.0");
    return "0.0.0";
}

std::string get_host_version() {
    // Set once, at the first call, so a changed version.json takes effect only when the process
    // starts again.
    static const std::string version = read_host_version(host_version_places());
    return version;
}

}  // namespace quorvel::plugins
