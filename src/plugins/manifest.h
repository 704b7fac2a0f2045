// The plugin manifest: its JSON Schema and the further rules an upload checks, the strict
// semantic-version parser and comparison, the host-version ranges of `engines.quorvel`, and
// the host version read from version.json.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::plugins {

using Json = nlohmann::json;

// The manifest's JSON Schema (draft-07), parsed once.
const Json& MANIFEST_SCHEMA();

// Supported `apiVersion` values.
const std::vector<std::string>& SUPPORTED_API_VERSIONS();

// Bounds on the regular expressions of a schema: a pattern's length, its repetition counts and
// the size it expands to; the member names matched by patternProperties and the texts checked
// by a date or time format.
inline constexpr std::size_t MAX_SCHEMA_PATTERN = 256;
inline constexpr int MAX_PATTERN_REPEAT = 100;
inline constexpr double MAX_PATTERN_SIZE = 2000;
inline constexpr std::size_t MAX_MATCHED_NAME = 256;
inline constexpr std::size_t MAX_FORMATTED_TEXT = 1000;

// Validates `instance` against a draft-07 JSON Schema. Answers the description of the first
// violation, or nothing when the instance conforms. A schema that cannot be compiled (an
// unknown keyword form, an invalid or unbounded pattern, a remote reference) is reported as a
// violation whose text starts with "invalid schema: ".
std::optional<std::string> schema_violation(const Json& schema, const Json& instance);

// The outcome of a manifest check: ok, or the first refusal's code, key and parameters.
struct ManifestCheck {
    bool ok = true;
    std::string error_code;
    std::string key;
    Json params = Json::object();
};
ManifestCheck _validate_manifest(const Json& manifest);

// A semantic version's (major, minor, patch) as digit texts without leading zeros, so that
// arbitrarily large numbers compare correctly.
struct SemverTriple {
    std::string major, minor, patch;
};
int compare_triples(const SemverTriple& a, const SemverTriple& b);

std::optional<SemverTriple> parse_semver(const Json& text);
std::optional<SemverTriple> parse_semver(const std::string& text);
bool semver_gt(const std::string& a, const std::string& b);
bool satisfies_range(const std::string& version, const std::string& range);

// The host version: version.json's "version", read once per process ("0.0.0" when absent).
std::string get_host_version();
// The places looked at, in order: beside the executable, then the program folder.
std::vector<std::string> host_version_places();
// Reads the host version from the first existing file of `places` (uncached).
std::string read_host_version(const std::vector<std::string>& places);

}  // namespace quorvel::plugins
