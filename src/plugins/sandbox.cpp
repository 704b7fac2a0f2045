/*
 * Signs and checks short-lived URL tokens for plugin pages and files, and builds the HTML page and
 * content policy that load a plugin in its frame. The token functions wrap generate and verify,
 * which both sign the text made by payload, so a token passes only for the same plugin, version,
 * kind and expiry. build_loader_page receives a ready file token, writes it into the SDK text and
 * the asset links, and takes its policy from loader_csp. The key is looked up again on each call,
 * while the SDK text is read from disk once per process.
 */
#include "plugins/sandbox.h"

#include <openssl/crypto.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "core/model.h"
#include "core/server_config.h"
#include "util/hex.h"
#include "util/html.h"
#include "util/http_client.h"
#include "util/json_text.h"
#include "util/time.h"

namespace quorvel::plugins {

namespace fs = std::filesystem;

namespace {

// Empty when no configuration is loaded; generate then throws and verify refuses, just as for an
// empty configured key.
std::string secret_key() {
    auto config = core::server_config();
    return config ? config->secret_key : std::string();
}

using util::now_seconds;

// The signed text, such as "p|1.0|1600" for a page and "p|1.0|file|1600" for a file. The kind is
// part of it, so one kind of token does not pass as the other.
std::string payload(const std::string& plugin_id, const std::string& version, bool file,
                    std::int64_t exp) {
    return plugin_id + "|" + version + (file ? "|file|" : "|") + std::to_string(exp);
}

std::string generate(const std::string& plugin_id, const std::string& version, bool file,
                     std::int64_t ttl, std::optional<std::int64_t> now) {
    const std::string key = secret_key();
    // Without a key anyone could sign; no plugin URL is made then.
    if (key.empty()) throw std::runtime_error("SECRET_KEY is not set");
    // The expiry travels in clear before the dot: now 1000 and ttl 600 give "1600." followed by
    // the hex signature.
    const std::int64_t exp = now.value_or(now_seconds()) + ttl;
    return std::to_string(exp) + "." +
           util::hmac_sha256_hex(key, payload(plugin_id, version, file, exp));
}

bool verify(const std::string& token, const std::string& plugin_id, const std::string& version,
            bool file, std::optional<std::int64_t> now) {
    const std::string key = secret_key();
    if (key.empty() || token.empty()) return false;
    const auto dot = token.find('.');
    // The dot's position is the number of digits before it. At most 18 digits fit a signed 64-bit
    // number, so stoll below cannot overflow.
    if (dot == std::string::npos || dot == 0 || dot > 18) return false;
    const std::string exp_text = token.substr(0, dot);
    // stoll alone would also accept a sign or leading spaces.
    for (char c : exp_text)
        if (c < '0' || c > '9') return false;
    const std::int64_t exp = std::stoll(exp_text);
    // A token is still valid in the very second it expires.
    if (exp < now.value_or(now_seconds())) return false;
    // Signed again over the expiry the token claims, so a changed expiry no longer matches its
    // signature.
    const std::string expected =
        util::hmac_sha256_hex(key, payload(plugin_id, version, file, exp));
    const std::string given = token.substr(dot + 1);
    // CRYPTO_memcmp takes the same time wherever the bytes differ, but it needs equal lengths, so
    // the sizes are compared first.
    return given.size() == expected.size() &&
           CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// Percent-encodes a package path for a URL, keeping its slashes.
std::string path_url(const std::string& path) {
    return util::url_encode(path, "/");
}

// JSON text safe inside a script element.
std::string inline_json(const Json& v) {
    std::string text = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string out;
    for (char c : text) {
        // In JSON a '<' can only stand inside a string, where the escape means the same character.
        // A value holding "</script>" therefore cannot end the element.
        if (c == '<')
            out += "\\u003c";
        else
            out += c;
    }
    return out;
}

bool safe_source(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!std::isalnum(c) && c != '.' && c != '-' && c != ':' && c != '*') return false;
    return true;
}

const std::string& sdk_template() {
    // The file is read by the first caller while others wait. An unreadable file leaves the text
    // empty, and that is remembered too, so later calls throw as well.
    static std::once_flag once;
    static std::string text;
    std::call_once(once, [] {
        std::ifstream in(fs::path(core::program_folder()) / "resources" / "plugins_sandbox" / "sdk.js", std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        text = buffer.str();
    });
    if (text.empty()) throw std::runtime_error("the sandbox SDK script is missing");
    return text;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    // The search goes on after the inserted text, so a replacement that contains the placeholder
    // is not expanded again. The placeholder must not be empty.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

}  // namespace

std::string generate_sandbox_token(const std::string& plugin_id, const std::string& version,
                                   std::optional<std::int64_t> now) {
    return generate(plugin_id, version, false, SANDBOX_TOKEN_TTL, now);
}

std::string generate_file_token(const std::string& plugin_id, const std::string& version,
                                std::optional<std::int64_t> now) {
    return generate(plugin_id, version, true, FILE_TOKEN_TTL, now);
}

bool verify_sandbox_token(const std::string& token, const std::string& plugin_id,
                          const std::string& version, std::optional<std::int64_t> now) {
    return verify(token, plugin_id, version, false, now);
}

bool verify_file_token(const std::string& token, const std::string& plugin_id,
                       const std::string& version, std::optional<std::int64_t> now) {
    return verify(token, plugin_id, version, true, now);
}

bool _verify_any_token(const std::string& token, const std::string& plugin_id,
                       const std::string& version) {
    return verify_sandbox_token(token, plugin_id, version) ||
           verify_file_token(token, plugin_id, version);
}

std::string loader_csp(const std::string& origin, const Json& manifest) {
    std::string sources = origin;
    // A network permission that is not an array adds no hosts, which leaves the origin alone.
    const Json& network = core::member(core::member(manifest, "permissions"), "network");
    if (network.is_array())
        for (const auto& entry : network) {
            const std::string e = util::json_text(entry);
            // Only host-like entries: nothing that could end the source list or add a directive.
            if (safe_source(e)) sources += " " + e;
        }
    return "default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval' " + sources +
           "; style-src 'unsafe-inline' " + sources + "; img-src " + origin +
           " data: blob: " + sources + "; font-src " + origin + " data:; connect-src " + sources +
           "; frame-src 'self';";
}

LoaderPage build_loader_page(const std::string& plugin_id, const std::string& version,
                             const Json& manifest, const std::string& file_token,
                             const std::string& origin) {
    std::string sdk = sdk_template();
    replace_all(sdk, "__QV_PLUGIN_ID__", inline_json(plugin_id));
    replace_all(sdk, "__QV_VERSION__", inline_json(version));
    replace_all(sdk, "__QV_FILE_TOKEN__", inline_json(file_token));
    const std::string fst = util::html_escape(file_token);
    std::string assets;
    const Json& a = core::member(manifest, "assets");
    // Paths are percent-encoded for the URL first and HTML-escaped for the attribute second. The
    // links are relative to the page's own URL and carry the file token as fst.
    if (core::member(a, "styles").is_array())
        for (const auto& css : a["styles"])
            assets += "<link rel=\"stylesheet\" href=\"files/" +
                      util::html_escape(path_url(util::json_text(css))) + "?fst=" + fst + "\">\n";
    if (core::member(a, "scripts").is_array())
        for (const auto& js : a["scripts"])
            assets += "<script src=\"files/" + util::html_escape(path_url(util::json_text(js))) +
                      "?fst=" + fst + "\"></script>\n";
    const std::string entry = util::json_text(core::member(manifest, "entry"));
    LoaderPage page;
    page.csp = loader_csp(origin, manifest);
    // Plain scripts run in document order: the SDK, the manifest's scripts, Vue, then the entry,
    // which can thus use everything before it. The SDK and the style are inline, which is why the
    // policy allows 'unsafe-inline'.
    page.html =
        "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<style>\n"
        "html, body { margin: 0; padding: 0; width: 100%; height: 100%; "
        "font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, 'Helvetica Neue', "
        "Arial, sans-serif; "
        "font-size: 14px; color: #303133; background: #fff; }\n"
        "</style>\n</head>\n<body>\n<div id=\"app\"></div>\n<script>\n" +
        sdk + "\n</script>\n" + assets +
        "<script src=\"vendor/vue.global.prod.js\"></script>\n<script src=\"files/" +
        util::html_escape(path_url(entry)) + "?fst=" + fst + "\"></script>\n</body>\n</html>\n";
    return page;
}

}  // namespace quorvel::plugins
