/*
 * Serves the HTTP side of plugins: sandbox pages and package files, upload and lifecycle,
 * installations per base, configuration, script runs, endpoint calls, proxied requests and run
 * logs. install_plugin_routes binds each handler to its path and puts the login and admin checks
 * around it; the loader and the package files have no login check and verify a token in the query
 * instead, which sandbox_url hands to a logged-in caller. A handler that needs a base settles the
 * caller's rights there first, then the plugin's state, and passes the work to PluginService,
 * PluginScriptService or proxy. The helpers share the store session and commit after their reads,
 * so they must not be called in the middle of a larger transaction. is_plugin_run stands apart: it
 * classifies a raw request line before any route is matched.
 */
#include "plugins/routes.h"

#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/PartHandler.h>

#include <filesystem>
#include <sstream>

#include "access/guards.h"
#include "core/bases.h"
#include "core/model.h"
#include "core/server_config.h"
#include "i18n/i18n.h"
#include "plugins/entities.h"
#include "plugins/errors.h"
#include "plugins/packages.h"
#include "plugins/proxy.h"
#include "plugins/sandbox.h"
#include "plugins/scripts.h"
#include "store/database.h"
#include "store/schema.h"
#include "tables/permissions.h"
#include "util/clean_text.h"
#include "util/log.h"
#include "util/uuid.h"
#include "web/context.h"
#include "web/envelope.h"
#include "web/multipart.h"
#include "web/static_files.h"

namespace quorvel::plugins {

namespace {

namespace fs = std::filesystem;
using web::error_response;
using web::Request;
using web::Response;
using web::success_response;

// A vendor request for any other name is answered with 404, even if such a file lies in the
// folder.
const std::vector<std::string> kVendorAllowed = {"vue.global.prod.js", "vue.global.js"};

// Returns a reference into the current request context, so it needs a context in force and must
// not be kept beyond it.
const std::string& caller() {
    return web::current_context()->current_user_id;
}

// The body as an object; a missing body, or one that is not a JSON object, is empty.
Json body_of(Request& r) {
    Json body = r.lenient_json();
    return body.is_object() ? body : Json::object();
}

// Whether a value counts as given: null, false, zero, an empty text, list or object do not.
bool given(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    // Only the length is tested, so the texts "0" and "false" count as given.
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return true;
}

// An absent argument becomes null and an empty one becomes "", and given() refuses both, so query
// values can be tested in the same way as body members.
Json arg_value(Request& r, const char* name) {
    auto v = r.arg(name);
    return v ? Json(*v) : Json(nullptr);
}

// The canonical base id of a value, when it is a UUID text.
std::optional<std::string> base_uuid(const Json& base_id) {
    // A number or other non-text value gives no id, so has_role and is_base_owner answer false for
    // it. Handlers rely on this: they dereference base_uuid(base_id) without a test only after one
    // of those two has returned true.
    if (!base_id.is_string()) return std::nullopt;
    return util::canonical_uuid(base_id.get<std::string>());
}

// The caller holds at least `role` in the base.
bool has_role(const Json& base_id, const char* role) {
    auto id = base_uuid(base_id);
    if (!id) return false;
    const bool ok = tables::PermissionService::check_permission(*id, caller(), role);
    auto& s = store::session();
    // Ends the transaction that the permission reads may have opened, so that the session does not
    // stay in it for the rest of the request. Writes pending on the same session would be
    // committed too.
    if (s.in_transaction()) s.commit();
    return ok;
}

// The caller is the user named by the base's owner, whatever the member roles.
bool is_base_owner(const Json& base_id) {
    auto id = base_uuid(base_id);
    if (!id) return false;
    auto& s = store::session();
    Json base = core::find_base(s, *id);
    if (s.in_transaction()) s.commit();
    // The object test comes first, so a base that was not found gives false before its owner is
    // read.
    return base.is_object() && tables::same_id(base["owner_id"], Json(caller()));
}

// Needed only by put_config, where the admin rule depends on the scope in the body; routes that
// are for admins in every case are wrapped in admin_required instead.
bool is_global_admin() {
    const std::string role = access::current_user_role();
    return role == "admin" || role == "workspace_admin";
}

// A plugin id that no row can hold (not valid UTF-8, or holding NUL) names no plugin.
const std::string& checked_id(const std::string& plugin_id) {
    // The throw must happen inside answering() or a matching try block, which turns it into a 404.
    // The same reference is returned, so the check can stand directly in an argument list.
    if (!util::is_clean_text(plugin_id)) throw PluginNotFoundError(plugin_id);
    return plugin_id;
}

// Gives null for an id that no row can hold instead of throwing, so it can be called outside
// answering(); callers treat a null row as a missing plugin.
Json plugin_row(const std::string& plugin_id) {
    if (!util::is_clean_text(plugin_id)) return nullptr;
    auto& s = store::session();
    Json row = store::find_row(s, "plugins", plugin_id);
    if (s.in_transaction()) s.commit();
    return row;
}

// Expects the canonical id from base_uuid. An installation that exists but is switched off gives
// the same false as no installation at all.
bool enabled_in_base(const std::string& plugin_id, const std::string& base_id) {
    auto& s = store::session();
    auto rows = store::select_rows(s, "plugin_installations",
                                   "plugin_id = ? AND base_id = ? AND enabled = ?",
                                   {plugin_id, base_id, true}, "", 1);
    if (s.in_transaction()) s.commit();
    return !rows.empty();
}

Response validation_error(const PluginValidationError& e) {
    // The detail is a message key translated with its parameters; without one the bare error code
    // serves as the text. The same text is sent as the message and again in the list of errors.
    const std::string text = e.detail.empty() ? e.error_code : i18n::translate(e.detail, e.params);
    return error_response(text, 400, e.error_code,
                          Json::array({{{"error_code", e.error_code}, {"detail", text}}}));
}

Response plugin_not_found() {
    return error_response("plugin_not_found", 404);
}

// Runs a route body, answering the plugin services' refusals by one rule.
template <typename F>
Response answering(F&& work) {
    // Only the two exception types below become replies; any other exception leaves the handler.
    try {
        return work();
    } catch (const PluginValidationError& e) {
        return validation_error(e);
    } catch (const PluginNotFoundError&) {
        return plugin_not_found();
    }
}

// Plugin enabled globally: 404 for a missing plugin, 403 unless its status is enabled.
std::optional<Response> globally_enabled(const Json& plugin) {
    // Null has to be ruled out first, because reading a key of a constant null Json throws.
    if (plugin.is_null()) return plugin_not_found();
    if (plugin["status"] != "ENABLED") return error_response("plugin_not_enabled", 403);
    return std::nullopt;
}

// The sandbox's pages and files may be framed by the host page of this origin; its refusals
// are ordinary replies.
Response framable(Response r) {
    r.set_header("X-Frame-Options", "SAMEORIGIN");
    return r;
}

// "scheme://host[:port]" of the request. A Host text that is no host name, address or port
// is not written into a policy; the page's own origin stands in for it.
std::string request_origin(Request& r) {
    const std::string host = r.headers.value("Host");
    bool plain = !host.empty() && host.size() <= 255;
    // Brackets and colons let "[::1]:8080" through, while one space or semicolon, which would
    // start a new source or directive in the policy, rejects the whole text. The loop takes
    // unsigned char because std::isalnum is undefined for negative values.
    for (unsigned char c : host)
        if (!std::isalnum(c) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']')
            plain = false;
    return plain ? "http://" + host : "'self'";
}

// ------------------------------------------------------------------ sandbox

Response vendor_asset(Request& r) {
    // Only the last segment counts: "x/y/vue.global.js" becomes "vue.global.js", so directories in
    // the request never reach the file path.
    const std::string& path = r.params.at("path");
    const std::string name =
        path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    if (std::find(kVendorAllowed.begin(), kVendorAllowed.end(), name) == kVendorAllowed.end())
        return error_response("plugin_vendor_not_found", 404);
    const fs::path folder = fs::path(core::program_folder()) / "resources" / "plugins_sandbox" / "vendor";
    auto file = web::contained_regular_file(folder, name);
    if (!file) return error_response("plugin_vendor_not_found", 404);
    Response out =
        web::file_response(r, *file, web::with_charset(web::upload_mime_type(file->string())));
    // The age is in seconds, so a cache may go on serving a replaced file for up to 24 hours.
    out.set_header("Cache-Control", "public, max-age=86400");
    return out;
}

Response loader(Request& r) {
    const std::string& plugin_id = r.params.at("plugin_id");
    const std::string& version = r.params.at("version");
    // The token must match the plugin and version of the path, and it is checked before the
    // database is read.
    if (!verify_sandbox_token(r.arg("st").value_or(""), plugin_id, version))
        return error_response("plugin_sandbox_token_invalid", 403);
    // The status is read afresh, so a plugin disabled after its token was issued no longer loads.
    // A missing plugin gets the same 403 as a disabled one.
    const Json plugin = plugin_row(plugin_id);
    if (plugin.is_null() || plugin["status"] != "ENABLED")
        return error_response("plugin_not_enabled", 403);
    try {
        // The page gets a file token of its own, separate from the one sandbox_url returns to its
        // caller.
        const std::string fst = generate_file_token(plugin_id, version);
        LoaderPage page =
            build_loader_page(plugin_id, version, plugin["manifest"], fst, request_origin(r));
        Response out = web::text_response(std::move(page.html), 200);
        // The policy is built together with this page and has to travel with it; moving page.html
        // out above leaves page.csp intact.
        out.set_header("Content-Security-Policy", page.csp);
        return framable(std::move(out));
    } catch (const std::exception& e) {
        // The cause goes to the log, and the client sees only a general error code.
        QV_ERROR("plugin loader of " + plugin_id + " " + version + " failed: " + e.what());
        return error_response("plugin_loader_error", 500);
    }
}

Response package_file(Request& r) {
    const std::string& plugin_id = r.params.at("plugin_id");
    const std::string& version = r.params.at("version");
    std::string token = r.arg("st").value_or("");
    // The file token is looked at only when "st" is absent or empty; a wrong "st" is not rescued
    // by a good "fst".
    if (token.empty()) token = r.arg("fst").value_or("");
    if (!_verify_any_token(token, plugin_id, version))
        return error_response("plugin_sandbox_token_invalid", 403);
    std::string folder;
    try {
        // checked_id covers the plugin id only, so the version gets the same test here and ends in
        // the same 404.
        if (!util::is_clean_text(version)) throw PluginNotFoundError(plugin_id + "@" + version);
        folder = PluginService::get_package_dir(checked_id(plugin_id), version);
    } catch (const PluginNotFoundError&) {
        return plugin_not_found();
    }
    // The path comes from the request and is resolved within the package folder; when that yields
    // no file, a plain 404 is raised rather than the plugin_not_found reply used above.
    auto file = web::contained_regular_file(folder, r.params.at("path"));
    if (!file) throw web::HttpError(404, "404 Not Found");
    return framable(
        web::file_response(r, *file, web::with_charset(web::upload_mime_type(file->string()))));
}

Response sandbox_url(Request& r) {
    // Kept as a named local because base_id below may refer into it.
    const Json body = body_of(r);
    const Json& base_id = core::member(body, "base_id");
    const bool with_base = given(base_id);
    // The base is optional here, but one that is given must be readable by the caller, and this is
    // settled before anything about the plugin is revealed.
    if (with_base && !has_role(base_id, "viewer"))
        return error_response("no_permission_access_base", 403);
    const std::string& plugin_id = r.params.at("plugin_id");
    const Json plugin = plugin_row(plugin_id);
    if (plugin.is_null()) return plugin_not_found();
    if (plugin["type"] != "UI") return error_response("plugin_not_ui_type", 400);
    if (plugin["status"] != "ENABLED") return error_response("plugin_not_enabled", 403);
    // has_role succeeded above for a given base, so base_uuid holds a value. Without a base, the
    // installation is not looked at.
    if (with_base && !enabled_in_base(plugin_id, *base_uuid(base_id)))
        return error_response("plugin_not_enabled_in_base", 403);
    const std::string version = core::string_or_empty(plugin["current_version"]);
    try {
        // Both tokens are made for the current version, and the same version goes into the path,
        // because loader and package_file compare the token with the version in their path.
        const std::string st = generate_sandbox_token(plugin_id, version);
        const std::string fst = generate_file_token(plugin_id, version);
        const std::string url = "/api/plugins/" + plugin_id + "/versions/" + version +
                                "/loader.html?st=" + st + "&fst=" + fst;
        return success_response({{"url", url}, {"version", version}, {"fst", fst}});
    } catch (const std::exception& e) {
        QV_ERROR("sandbox URL of " + plugin_id + " failed: " + e.what());
        return error_response("plugin_loader_error", 500);
    }
}

// ------------------------------------------------------------------ packages

// Keeps the part named "package" that carries a file name, reading at most one byte past the
// largest package, so that an oversized file is known without holding all of it.
class PackagePart : public Poco::Net::PartHandler {
  public:
    void handlePart(const Poco::Net::MessageHeader& header, std::istream& stream) override {
        // The form reader calls this during HTMLForm::load. The first matching part wins: once
        // found is set, a second part named "package" is skipped like any other.
        const Poco::Net::NameValueCollection params = web::part_parameters(header);
        const bool wanted = !found && params.get("name", "") == "package" && params.has("filename");
        if (!wanted) {
            web::skip_part(stream);
            return;
        }
        found = true;
        filename = params.get("filename", "");
        char buf[65536];
        // The last read usually falls short and fails, yet gcount() still reports its bytes, so
        // they are kept; the read after it delivers none and ends the loop.
        while (stream.read(buf, sizeof buf) || stream.gcount() > 0) {
            // Exactly MAX_PACKAGE_SIZE bytes still pass. One more byte makes the size
            // MAX_PACKAGE_SIZE + 1, which sets oversized and stops further appending, while the
            // loop reads the remainder of the part and drops it. The buffer thus never exceeds the
            // limit by more than one 65536-byte chunk.
            if (bytes.size() <= MAX_PACKAGE_SIZE)
                bytes.append(buf, static_cast<std::size_t>(stream.gcount()));
            if (bytes.size() > MAX_PACKAGE_SIZE) {
                bytes.resize(MAX_PACKAGE_SIZE + 1);
                oversized = true;
            }
        }
    }
    bool found = false;
    bool oversized = false;
    std::string filename;
    std::string bytes;
};

Response upload(Request& r) {
    PackagePart part;
    // A body of any other type is not parsed, leaves found false and is answered as a missing
    // package.
    if (r.content_type().find("multipart/form-data") != std::string::npos) {
        try {
            // The form reader takes the multipart boundary from a request's content type, so a
            // bare request is built to carry it.
            Poco::Net::HTTPRequest head(Poco::Net::HTTPRequest::HTTP_POST, r.path);
            head.setContentType(r.content_type());
            std::istringstream in(r.body());
            Poco::Net::HTMLForm form;
            form.load(head, in, part);
        } catch (const web::HttpError&) {
            // An HttpError keeps its own status; this clause stands before the general one, which
            // would report a malformed form instead.
            throw;
        } catch (const std::exception&) {
            part.found = false;  // a malformed form carries no package
        }
    }
    if (!part.found || part.filename.empty() || part.bytes.empty())
        return error_response("package_file_required", 400);
    if (part.oversized)
        return error_response("package_too_large", 400, std::string(INVALID_PACKAGE));
    // Does not use answering(), since every other failure of an installation has to be logged and
    // given its own error code here.
    try {
        Json result = PluginService::install_or_upgrade(part.bytes, Json(caller()));
        return success_response(std::move(result));
    } catch (const PluginValidationError& e) {
        return validation_error(e);
    } catch (const std::exception& e) {
        QV_ERROR(std::string("plugin upload failed: ") + e.what());
        return error_response("plugin_install_failed", 500);
    }
}

Response list(Request& r) {
    const Json base_id = arg_value(r, "base_id");
    const bool with_base = given(base_id);
    if (with_base && !has_role(base_id, "viewer"))
        return error_response("no_permission_access_base", 403);
    // A null base asks for the list without reference to a base; otherwise the service gets the
    // canonical id, not the caller's spelling.
    return success_response(
        PluginService::list_plugins(with_base ? Json(*base_uuid(base_id)) : Json()));
}

Response plugin_detail(Request& r) {
    return answering([&] {
        return success_response(PluginService::get_plugin(checked_id(r.params.at("plugin_id"))));
    });
}

Response set_status(Request& r) {
    const Json status = core::member(body_of(r), "status");
    // A missing status, or one that is not a text, equals none of the three and is refused as
    // well. Requests use lower case here, while the stored status is compared as "ENABLED"
    // elsewhere.
    if (status != "enabled" && status != "disabled" && status != "installed")
        return error_response("invalid_status", 400);
    return answering([&] {
        return success_response(
            PluginService::set_status(checked_id(r.params.at("plugin_id")), status));
    });
}

Response rollback(Request& r) {
    const Json version = core::member(body_of(r), "version");
    if (!given(version)) return error_response("version_required", 400);
    // A version sent as a JSON number is turned into its text, which loses trailing zeros: 1.10
    // arrives as "1.1". Such versions have to be sent as strings.
    const std::string text = version.is_string() ? version.get<std::string>() : version.dump();
    return answering([&] {
        return success_response(
            PluginService::rollback(checked_id(r.params.at("plugin_id")), text));
    });
}

Response uninstall(Request& r) {
    return answering([&] {
        const std::string& id = checked_id(r.params.at("plugin_id"));
        PluginService::uninstall(id);
        return success_response({{"uninstalled", id}});
    });
}

// ------------------------------------------------------------------ installations

Response get_installation(Request& r) {
    const Json base_id = arg_value(r, "base_id");
    if (!given(base_id)) return error_response("base_id_required", 400);
    if (!has_role(base_id, "viewer")) return error_response("no_permission_access_base", 403);
    const std::string& plugin_id = r.params.at("plugin_id");
    // No installation, or a plugin id that no row can hold, is a successful reply with null, not a
    // 404.
    Json answer = nullptr;
    if (util::is_clean_text(plugin_id)) {
        auto& s = store::session();
        auto rows = store::select_rows(s, "plugin_installations", "plugin_id = ? AND base_id = ?",
                                       {plugin_id, *base_uuid(base_id)}, "", 1);
        if (s.in_transaction()) s.commit();
        if (!rows.empty()) answer = installation_to_dict(rows.front());
    }
    return success_response(std::move(answer));
}

Response install(Request& r) {
    // The value is copied, because the body is a temporary that ends with this statement.
    const Json base_id = core::member(body_of(r), "base_id");
    if (!given(base_id)) return error_response("base_id_required", 400);
    if (!is_base_owner(base_id)) return error_response("no_permission_manage_plugin_in_base", 403);
    const std::string& plugin_id = r.params.at("plugin_id");
    // An id that no row can hold gives a null row and stops here with a 404, so the call below can
    // use plugin_id without checked_id.
    if (auto refusal = globally_enabled(plugin_row(plugin_id))) return *refusal;
    return answering([&] {
        return success_response(
            PluginService::install_to_base(plugin_id, *base_uuid(base_id), Json(caller())));
    });
}

Response switch_installation(Request& r) {
    const Json body = body_of(r);
    const Json& base_id = core::member(body, "base_id");
    const Json& enabled = core::member(body, "enabled");
    // The flag must be a real boolean: given() would take a valid false for a missing value.
    if (!given(base_id) || !enabled.is_boolean())
        return error_response("base_id_and_enabled_required", 400);
    if (!is_base_owner(base_id)) return error_response("no_permission_manage_plugin_in_base", 403);
    const std::string& plugin_id = r.params.at("plugin_id");
    // Only switching on needs the plugin enabled globally; a globally disabled plugin can still be
    // switched off in a base. That path skips plugin_row, which is why checked_id is needed below.
    if (enabled.get<bool>())
        if (auto refusal = globally_enabled(plugin_row(plugin_id))) return *refusal;
    return answering([&] {
        return success_response(PluginService::set_base_enabled(
            checked_id(plugin_id), *base_uuid(base_id), enabled.get<bool>()));
    });
}

Response remove_installation(Request& r) {
    const Json base_id = arg_value(r, "base_id");
    if (!given(base_id)) return error_response("base_id_required", 400);
    if (!is_base_owner(base_id)) return error_response("no_permission_manage_plugin_in_base", 403);
    // The plugin's global status is not consulted, so a disabled plugin can still be removed from
    // a base.
    return answering([&] {
        const std::string& id = checked_id(r.params.at("plugin_id"));
        PluginService::uninstall_from_base(id, *base_uuid(base_id));
        return success_response({{"removed", id}});
    });
}

// ------------------------------------------------------------------ configuration

Response get_config(Request& r) {
    const Json scope = arg_value(r, "scope");
    const Json base_id = arg_value(r, "base_id");
    const std::string& plugin_id = r.params.at("plugin_id");
    // With a scope, the reply is the configuration of that one scope; without it, the effective
    // configuration, for a base if one is given. The base_id argument is ignored when the scope is
    // "global".
    if (given(scope)) {
        if (scope != "global" && scope != "base")
            return error_response("scope_and_config_required", 400);
        Json base = nullptr;
        if (scope == "base") {
            if (!given(base_id)) return error_response("base_id_required", 400);
            if (!has_role(base_id, "viewer"))
                return error_response("no_permission_access_base", 403);
            base = *base_uuid(base_id);
        }
        return answering([&] {
            return success_response(
                PluginService::get_scope_config(checked_id(plugin_id), scope, base));
        });
    }
    const bool with_base = given(base_id);
    if (with_base && !has_role(base_id, "viewer"))
        return error_response("no_permission_access_base", 403);
    // An id that no row can hold has an empty effective configuration, whereas the scoped branch
    // above answers 404 for it.
    if (!util::is_clean_text(plugin_id)) return success_response(Json::object());
    return success_response(PluginService::get_effective_config(
        plugin_id, with_base ? Json(*base_uuid(base_id)) : Json()));
}

Response put_config(Request& r) {
    const Json body = body_of(r);
    // An absent scope means "base", but an explicit null is kept as null and refused below.
    const Json scope = body.contains("scope") ? body["scope"] : Json("base");
    const Json& base_id = core::member(body, "base_id");
    const Json& config = core::member(body, "config");
    if ((scope != "global" && scope != "base") || !config.is_object())
        return error_response("scope_and_config_required", 400);
    Json base = nullptr;
    // A missing base is reported as 400 before either permission check can answer 403. For the
    // global scope, base stays null and any base_id sent is ignored.
    if (scope == "base") {
        if (!given(base_id)) return error_response("base_id_required", 400);
    }
    if (scope == "global" && !is_global_admin())
        return error_response("admin_required_for_global_config", 403);
    if (scope == "base") {
        if (!is_base_owner(base_id))
            return error_response("no_permission_manage_plugin_in_base", 403);
        base = *base_uuid(base_id);
    }
    return answering([&] {
        return success_response(PluginService::set_config(checked_id(r.params.at("plugin_id")),
                                                          scope, base, config, Json(caller())));
    });
}

// ------------------------------------------------------------------ runs, calls, proxy

Response run(Request& r) {
    const Json base_id = core::member(body_of(r), "base_id");
    if (!given(base_id)) return error_response("base_id_required", 400);
    // Running asks for the editor role, more than the viewer role that suffices for opening a
    // sandbox. Success also means base_id is a UUID text, which the run below depends on.
    if (!has_role(base_id, "editor")) return error_response("no_permission_run_plugin", 403);
    const Json plugin = plugin_row(r.params.at("plugin_id"));
    if (plugin.is_null()) return plugin_not_found();
    if (plugin["type"] != "SCRIPT") return error_response("plugin_not_script_type", 400);
    if (plugin["status"] != "ENABLED") return error_response("plugin_not_enabled", 403);
    // Refused before it waited for its turn: the limits of runs held no room for it.
    if (r.turn_refused) return success_response(PluginScriptService::refused(false));
    return success_response(PluginScriptService::run(plugin, *base_uuid(base_id), caller()));
}

// The checks an endpoint call and a proxied request share: editor role, plugin enabled,
// and for a ui plugin its installation enabled in the base.
std::optional<Response> callable(const Json& base_id, const Json& plugin) {
    // Must stay first: it establishes that base_id is a UUID text before the dereference below,
    // and globally_enabled then rules out a null plugin before its type is read.
    if (!has_role(base_id, "editor")) return error_response("no_permission_run_plugin", 403);
    if (auto refusal = globally_enabled(plugin)) return refusal;
    if (plugin["type"] == "UI" &&
        !enabled_in_base(core::string_or_empty(plugin["id"]), *base_uuid(base_id)))
        return error_response("plugin_not_enabled_in_base", 403);
    return std::nullopt;
}

Response call(Request& r) {
    const Json body = body_of(r);
    const Json& base_id = core::member(body, "base_id");
    if (!given(base_id)) return error_response("base_id_required", 400);
    const Json plugin = plugin_row(r.params.at("plugin_id"));
    if (auto refusal = callable(base_id, plugin)) return *refusal;
    const std::string& endpoint = r.params.at("endpoint");
    // The name must equal a declared one exactly. A manifest whose endpoints are missing or not a
    // list declares none, so the call ends in a 404.
    bool declared = false;
    const Json& endpoints = core::member(plugin["manifest"], "endpoints");
    if (endpoints.is_array())
        for (const auto& e : endpoints)
            if (core::member(e, "name") == endpoint) declared = true;
    if (!declared) return error_response("plugin_endpoint_not_found", 404);
    // The refusal for lack of a turn is tested last, so permission and declaration errors take
    // precedence. It is sent as a success reply that carries the refused result.
    if (r.turn_refused) return success_response(PluginScriptService::refused(true));
    return success_response(PluginScriptService::call_endpoint(
        plugin, endpoint, core::member(body, "payload"), *base_uuid(base_id), caller()));
}

Response proxy_request(Request& r) {
    const Json body = body_of(r);
    const Json& base_id = core::member(body, "base_id");
    const Json& url = core::member(body, "url");
    if (!given(base_id)) return error_response("base_id_required", 400);
    if (!given(url)) return error_response("proxy_url_required", 400);
    // An absent method means GET; an explicit null is not a string and ends in the bad request
    // below.
    const Json method = body.contains("method") ? body["method"] : Json("GET");
    const Json& headers = core::member(body, "headers");
    const Json plugin = plugin_row(r.params.at("plugin_id"));
    if (auto refusal = callable(base_id, plugin)) return *refusal;
    // Only a non-empty list is required here; the manifest is handed to proxy along with the URL.
    const Json& network = core::member(core::member(plugin["manifest"], "permissions"), "network");
    if (!network.is_array() || network.empty())
        return error_response("plugin_network_not_declared", 403);
    // A method that is no HTTP token, or headers that are no object, never reach the transfer.
    if (!method.is_string() || !is_http_token(method.get<std::string>()) ||
        !(headers.is_null() || headers.is_object()))
        return web::bad_request_response();
    // proxy receives the plugin id but not the base, so the plugin's requests from different bases
    // count against one rate window.
    try {
        return success_response(
            proxy(core::string_or_empty(plugin["id"]), plugin["manifest"],
                  url.is_string() ? url.get<std::string>() : url.dump(), method.get<std::string>(),
                  headers.is_object() ? headers : Json::object(), core::member(body, "body")));
    } catch (const ProxyError& e) {
        Response refused =
            error_response(i18n::translate(e.message, e.params), e.http_status, e.error_code);
        if (e.retry_after > 0) refused.set_header("Retry-After", std::to_string(e.retry_after));
        return refused;
    }
}

// ------------------------------------------------------------------ run logs

long long whole_arg(Request& r, const char* name, long long fallback) {
    auto v = r.arg(name);
    if (!v || v->empty()) return fallback;
    std::size_t at = 0;
    if ((*v)[0] == '-' || (*v)[0] == '+') at = 1;
    // With at most 18 characters the largest value is 999999999999999999, which fits a long long,
    // so std::stoll cannot overflow. "-3" gives -3, while "-", "5x" and a 19-digit number give the
    // fallback.
    if (at == v->size() || v->size() > 18) return fallback;
    for (std::size_t i = at; i < v->size(); ++i)
        if ((*v)[i] < '0' || (*v)[i] > '9') return fallback;
    return std::stoll(*v);
}

Response run_logs(Request& r) {
    const Json base_id = arg_value(r, "base_id");
    if (!given(base_id)) return error_response("base_id_required", 400);
    if (!has_role(base_id, "admin")) return error_response("no_permission_access_base", 403);
    long long page = whole_arg(r, "page", 1);
    long long per_page = whole_arg(r, "per_page", 20);
    if (page < 1) page = 1;
    // A size below 1 returns to the default of 20 rather than rising to 1, while 500 is cut to
    // 100.
    if (per_page < 1) per_page = 20;
    if (per_page > 100) per_page = 100;
    const std::string& plugin_id = r.params.at("plugin_id");
    if (!util::is_clean_text(plugin_id))
        return web::paginated_response(Json::array(), 0, page, per_page);
    const std::string base = *base_uuid(base_id);
    auto& s = store::session();
    auto counted =
        s.execute("SELECT COUNT(*) AS n FROM plugin_run_logs WHERE plugin_id = ? AND base_id = ?",
                  {plugin_id, base});
    // The total is needed before the offset. With 45 rows and 20 per page, page 3 starts at 40 and
    // shows 5 rows; for page 4, 3 > 45 / 20 = 2, so the offset is 45 and no rows follow. Comparing
    // by division keeps a huge page number from overflowing the product.
    const long long total = counted.rows.empty() ? 0 : counted.rows.front().integer("n");
    // A page beyond the rows is empty; its offset stays within what the database can take.
    const long long offset = page - 1 > total / per_page ? total : (page - 1) * per_page;
    // The paging clause is appended to the sort order as text; both numbers are bounded integers
    // computed above, never raw request text.
    auto rows = store::select_rows(
        s, "plugin_run_logs", "plugin_id = ? AND base_id = ?", {plugin_id, base},
        "created_at DESC LIMIT " + std::to_string(per_page) + " OFFSET " + std::to_string(offset));
    if (s.in_transaction()) s.commit();
    Json items = Json::array();
    for (const auto& row : rows) items.push_back(run_log_to_dict(row));
    return web::paginated_response(std::move(items), total, page, per_page);
}

}  // namespace

// Takes a whole request line, such as "POST /api/plugins/abc/run?x=1 HTTP/1.1", and is true for
// the run and call routes alone. It must be kept in step with those two paths in
// install_plugin_routes.
bool is_plugin_run(std::string_view line) {
    if (!line.starts_with("POST ")) return false;
    line.remove_prefix(5);
    // Cuts off the protocol version; a line without a second space is kept whole.
    line = line.substr(0, line.find(' '));
    // The query is cut before decoding, so an encoded "%3F" stays part of the path instead of
    // ending it.
    line = line.substr(0, line.find_first_of("?#"));
    // Decoding makes a new string, which needs a name here because rest is only a view into it.
    const std::string path = web::url_decode(line, false);
    std::string_view rest = path;
    constexpr std::string_view plugins = "/api/plugins/";
    if (!rest.starts_with(plugins)) return false;
    rest.remove_prefix(plugins.size());
    const auto slash = rest.find('/');
    // Refuses an empty plugin id, as in "/api/plugins//run", and a path that ends with the id.
    if (slash == 0 || slash == std::string_view::npos) return false;
    // Drops the id but keeps its slash, so "abc/run" leaves "/run".
    rest.remove_prefix(slash);
    if (rest == "/run") return true;
    constexpr std::string_view call = "/call/";
    if (!rest.starts_with(call)) return false;
    rest.remove_prefix(call.size());
    // The endpoint is one non-empty segment, as in the route: "/call/sum" matches, "/call/" and
    // "/call/a/b" do not.
    return !rest.empty() && rest.find('/') == std::string_view::npos;
}

void install_plugin_routes(web::Router& router, const std::string& prefix) {
    using access::admin_required;
    using access::jwt_required;
    // sandbox_url and is_plugin_run spell out "/api/plugins/", so they agree with these routes
    // only when the prefix is "/api".
    const std::string p = prefix + "/plugins";
    const std::string v = p + "/<plugin_id>/versions/<version>";
    router.get(p + "/vendor/<path:path>", vendor_asset);
    // Same handler as above; a relative link "vendor/..." in the loader page resolves to this
    // path.
    router.get(v + "/vendor/<path:path>", vendor_asset);
    router.get(v + "/loader.html", loader);
    router.get(v + "/files/<path:path>", package_file);
    router.post(p + "/<plugin_id>/sandbox-url", jwt_required(sandbox_url), web::BodySize::Small);
    // jwt_required is the outer wrapper, so the caller is identified before the admin role is
    // tested. Unlike the small JSON routes, this one sets no BodySize::Small, as it carries whole
    // packages.
    router.post(p + "/upload", jwt_required(admin_required(upload)));
    router.get(p, jwt_required(list));
    router.get(p + "/<plugin_id>", jwt_required(plugin_detail));
    router.put(p + "/<plugin_id>/status", jwt_required(admin_required(set_status)),
               web::BodySize::Small);
    router.post(p + "/<plugin_id>/rollback", jwt_required(admin_required(rollback)),
                web::BodySize::Small);
    router.del(p + "/<plugin_id>", jwt_required(admin_required(uninstall)));
    router.get(p + "/<plugin_id>/installations", jwt_required(get_installation));
    router.post(p + "/<plugin_id>/installations", jwt_required(install));
    router.put(p + "/<plugin_id>/installations", jwt_required(switch_installation));
    router.del(p + "/<plugin_id>/installations", jwt_required(remove_installation));
    router.get(p + "/<plugin_id>/config", jwt_required(get_config));
    router.put(p + "/<plugin_id>/config", jwt_required(put_config));
    router.post(p + "/<plugin_id>/run", jwt_required(run));
    router.post(p + "/<plugin_id>/call/<endpoint>", jwt_required(call));
    router.post(p + "/<plugin_id>/proxy", jwt_required(proxy_request));
    router.get(p + "/<plugin_id>/run-logs", jwt_required(run_logs));
}

}  // namespace quorvel::plugins
