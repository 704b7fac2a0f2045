// oauth_bp: registration of client applications and the client-credentials token endpoint.
#include <set>
#include <sstream>

#include "access/guards.h"
#include "accounts/common.h"
#include "accounts/oauth_service.h"
#include "accounts/routes.h"
#include "core/bases.h"
#include "i18n/i18n.h"
#include "store/database.h"
#include "store/schema.h"
#include "util/clean_text.h"
#include "util/fernet.h"
#include "util/log.h"
#include "util/time.h"
#include "web/context.h"
#include "web/envelope.h"
#include "web/errors.h"
#include "web/guards.h"

namespace quorvel::accounts {

using access::admin_required;
using access::authenticate;
using access::operation_log;
using access::OperationLogOptions;

namespace {

using web::error_response;
using web::Request;
using web::Response;
using web::success_response;
using ordered = nlohmann::ordered_json;

// The token endpoint's own refusal shape.
Response oauth_error(int status, const std::string& error, const std::string& description_key) {
    // `error` stays a fixed code that programs can compare, while the description is translated
    // for readers.
    return web::json_response({{"error", error},
                               {"error_description", i18n::translate(description_key)},
                               {"request_id", web::current_request_id()}},
                              status);
}

// What the token request carries: its form fields and, for a JSON body, its members.
struct TokenRequest {
    // Names may repeat in a form; form_field returns one value and ignores the others.
    std::multimap<std::string, std::string> form;
    json body;  // null unless a JSON object was sent

    std::optional<std::string> form_field(const std::string& name) const {
        auto it = form.find(name);
        if (it == form.end()) return std::nullopt;
        return it->second;
    }
    // Null counts as absent. Text is returned without quotes and other kinds as their JSON text,
    // so 42 becomes "42".
    std::optional<std::string> json_member(const std::string& name) const {
        if (!body.is_object() || !body.contains(name)) return std::nullopt;
        const json& v = body[name];
        if (v.is_null()) return std::nullopt;
        return v.is_string() ? v.get<std::string>() : v.dump();
    }
    // The form comes before the JSON body, though token_route fills at most one of them for a
    // request.
    std::optional<std::string> either(const std::string& name) const {
        if (auto v = form_field(name)) return v;
        return json_member(name);
    }
};

// Credentials of HTTP Basic authorization, when the request carries them.
std::optional<std::pair<std::string, std::string>> basic_credentials(const Request& r) {
    auto header = r.headers.get("Authorization");
    if (!header) return std::nullopt;
    // Takes the first two words of the header, so extra blanks between scheme and value do no
    // harm.
    std::istringstream in(*header);
    std::string scheme, value;
    in >> scheme >> value;
    // The scheme is compared without regard to case: "BASIC" and "Basic" both match. The cast to
    // unsigned char is needed because tolower is undefined for negative values.
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "basic" || value.empty()) return std::nullopt;
    auto decoded = util::base64_decode(value);
    if (!decoded) return std::nullopt;
    // Splits at the first colon, so the secret may contain more of them: "abc:x:y" gives the id
    // "abc" and the secret "x:y". Without a colon there are no credentials, and token_route looks
    // in the body.
    auto colon = decoded->find(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

void audit_refusal(const json& app, const std::string& error, const std::string& reason,
                   const Request& r) {
    // The id is read inside the try as well, so a record without a text id loses its audit entry
    // but does not disturb the refusal.
    try {
        OAuthAppService::write_audit(app["id"].get<std::string>(), "token_fail",
                                     error + ": " + reason, web::peer_address(r));
    } catch (const std::exception&) {
        // A refusal is answered whether or not its audit entry could be written.
    }
}

// Checks the grant type, then the client, then the scopes, and issues a token once all three have
// passed. Refusals from the grant type or from empty credentials leave no audit entry, because no
// application is known yet.
Response token_route(Request& r) {
    TokenRequest req;
    // A body of another content type is not read, so it lacks a grant type and is answered with
    // unsupported_grant_type.
    if (r.is_json()) {
        const json& body = r.json_body();  // malformed JSON: the frame's 400
        if (body.is_object()) req.body = body;
    } else if (r.content_type().find("application/x-www-form-urlencoded") != std::string::npos) {
        req.form = web::parse_query(r.body());
    }
    if (req.either("grant_type").value_or("") != "client_credentials")
        return oauth_error(400, "unsupported_grant_type", "oauth_unsupported_grant");

    std::string client_id, secret;
    // Basic credentials replace those in the body. If they turn out wrong, the body is not tried
    // as a second source.
    if (auto basic = basic_credentials(r)) {
        std::tie(client_id, secret) = *basic;
    } else if (req.body.is_object()) {
        client_id = req.json_member("client_id").value_or("");
        secret = req.json_member("client_secret").value_or("");
    } else {
        client_id = req.form_field("client_id").value_or("");
        secret = req.form_field("client_secret").value_or("");
    }
    // A client id that no database could hold names no application.
    if (client_id.empty() || secret.empty() || !util::is_clean_text(client_id))
        return oauth_error(401, "invalid_client", "oauth_invalid_client");

    auto app = OAuthAppService::verify_secret(client_id, secret);
    if (!app) {
        // An audit entry belongs to an application, so one is written just when the client id is
        // known. The reply is the same either way and does not reveal whether the id exists.
        if (auto known = OAuthAppService::get_app_by_client_id(client_id))
            audit_refusal(*known, "invalid_client", "密钥校验失败", r);
        return oauth_error(401, "invalid_client", "oauth_invalid_client");
    }
    // Scopes arrive as one text: "read write" becomes two entries. A missing scope gives an empty
    // list, which passes the loop below and reaches issue_token as it is.
    const std::vector<std::string> requested = split_blanks(req.either("scope").value_or(""));
    const std::vector<std::string> granted = split_blanks((*app)["scopes"].get<std::string>());
    // One scope outside the grant refuses the whole request; the list is not cut down to what is
    // allowed. With "read" granted, a request for "read write" gets 403.
    for (const auto& s : requested) {
        if (std::find(granted.begin(), granted.end(), s) == granted.end()) {
            std::string joined;
            // Joins the whole request, not just the offending scope, so the audit entry shows what
            // was asked for.
            for (const auto& q : requested) joined += (joined.empty() ? "" : " ") + q;
            audit_refusal(*app, "invalid_scope", "scope 越权: " + joined, r);
            return oauth_error(403, "invalid_scope", "oauth_invalid_scope");
        }
    }
    auto [token, record] = OAuthAppService::issue_token(*app, requested);
    // Derived from the stored record, so the reply agrees with it: created at 10:00:00 and
    // expiring at 11:00:00 gives 3600. It stays 0 if either time cannot be parsed.
    long long expires_in = 0;
    auto created = util::parse_time(record["created_at"].get<std::string>());
    auto expires = util::parse_time(record["expires_at"].get<std::string>());
    if (created && expires)
        expires_in = std::chrono::duration_cast<std::chrono::seconds>(*expires - *created).count();
    return web::json_response({{"access_token", token},
                               {"token_type", "Bearer"},
                               {"expires_in", expires_in},
                               {"scope", record["scope"]},
                               {"request_id", web::current_request_id()}});
}

// ------------------------------------------------------------------ administration

Response app_not_found() {
    return error_response("oauth_app_not_found", 404, std::string("not_found"));
}

// The prologue of the routes on one application: the application of the path, or 404. The
// routes under the operation log answer app_not_found() themselves, so that the log keeps
// the refused request too.
json app_for(Request& r) {
    // Throwing ends the calling route at once, so its callers can use the result without a test of
    // their own.
    auto app = OAuthAppService::get_app(r.params["app_id"]);
    if (!app) throw web::Refusal("oauth_app_not_found", 404, "not_found");
    return *app;
}

// The body of registration, change and revocation: anything but a JSON object counts as {}.
json lenient_body(Request& r) {
    json body = r.lenient_json();
    return body.is_object() ? body : json::object();
}

// Checks the kinds of the members a registration or change may carry; the refusals as
// field -> messages.
ordered check_app_members(const json& body) {
    ordered errors = ordered::object();
    // Reports one message per field, the first that applies in the order kind, characters, length.
    // The kind has to come first because get<std::string>() throws on anything but text.
    auto text_member = [&](const char* name, std::size_t limit) {
        // Absent and null members pass; whether a name is required is decided in create_app.
        if (!body.contains(name) || body[name].is_null()) return;
        if (!body[name].is_string())
            errors[name] = ordered::array({"Not a valid string."});
        else if (!util::is_clean_text(body[name].get<std::string>()))
            errors[name] = ordered::array({"Null characters are not allowed."});
        else if (body[name].get<std::string>().size() > limit)
            errors[name] =
                ordered::array({"Longer than maximum length " + std::to_string(limit) + "."});
    };
    text_member("app_name", 100);
    text_member("callback_url", 512);
    if (body.contains("allowed_bases") && !body["allowed_bases"].is_null() &&
        !body["allowed_bases"].is_array())
        errors["allowed_bases"] = ordered::array({"Not a valid list."});
    // Scopes may be a list or a single text, whereas allowed_bases has to be a list. The elements
    // of either list are not examined here.
    if (body.contains("scopes") && !body["scopes"].is_null() && !body["scopes"].is_array() &&
        !body["scopes"].is_string())
        errors["scopes"] = ordered::array({"Not a valid list."});
    return errors;
}

// Reduces a JSON value to a yes or no: null, 0, [] and {} are false. Text is not interpreted, so
// "false" counts as true.
bool truthy(const json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return true;
}

Response list_apps(Request&) {
    return success_response(OAuthAppService::apps_to_dicts(OAuthAppService::list_apps()),
                            "fetch_success");
}

Response list_bases(Request&) {
    json out = json::array();
    // Newest first, with the id as second key so that bases created at the same moment keep a
    // stable order. Three fields of a row are passed on, not the whole row.
    for (const auto& b : store::select_rows(store::session(), "bases", core::kBaseInUse, {},
                                            "created_at DESC, id DESC"))
        out.push_back({{"id", b["id"]}, {"name", b["name"]}, {"owner_id", b["owner_id"]}});
    return success_response(out, "fetch_success");
}

Response create_app(Request& r) {
    json body = lenient_body(r);
    std::string name;
    // A name that is not text stays empty and is answered as missing, before check_app_members
    // gets to report its kind.
    if (body.contains("app_name") && body["app_name"].is_string())
        name = body["app_name"].get<std::string>();
    {
        // Cuts blanks at both ends and keeps those inside. A name made of blanks alone becomes
        // empty, and the separate npos case keeps substr from being called with a start past the
        // end, which would throw.
        const char* ws = " \t\r\n\f\v";
        auto b = name.find_first_not_of(ws);
        name = b == std::string::npos ? "" : name.substr(b, name.find_last_not_of(ws) - b + 1);
    }
    if (name.empty())
        return web::validation_error_response(
            ordered{{"app_name", ordered::array({"oauth_app_name_required"})}});
    if (auto errors = check_app_members(body); !errors.empty())
        return web::validation_error_response(errors);
    // The route relies on the login wrapper for a context, which it uses without a test. value()
    // needs an object, which lenient_body guarantees. An absent is_active means active, but an
    // explicit null is false.
    auto [app, secret] = OAuthAppService::create_app(
        web::current_context()->current_user_id, name, body.value("allowed_bases", json::array()),
        body.value("scopes", json()), body.value("callback_url", json()),
        body.contains("is_active") ? truthy(body["is_active"]) : true);
    // The plain secret is passed along here and in reset_secret; get_app and update_app build
    // their replies without it.
    return success_response(OAuthAppService::app_to_dict(app, secret), "oauth_app_created", 201);
}

Response get_app(Request& r) {
    return success_response(OAuthAppService::app_to_dict(app_for(r)), "fetch_success");
}

Response update_app(Request& r) {
    json body = lenient_body(r);
    // The application is looked up before the body is checked, so an unknown id gets 404 whatever
    // was sent.
    if (!OAuthAppService::get_app(r.params["app_id"])) return app_not_found();
    if (auto errors = check_app_members(body); !errors.empty())
        return web::validation_error_response(errors);
    // The active flag is stored as a boolean: any other value counts by its truth.
    if (body.contains("is_active") && !body["is_active"].is_null())
        body["is_active"] = truthy(body["is_active"]);
    auto app = OAuthAppService::update_app(r.params["app_id"], body);
    // Tested again because the application may have been deleted since the lookup above.
    if (!app) return app_not_found();
    return success_response(OAuthAppService::app_to_dict(*app), "oauth_app_updated");
}

Response delete_app(Request& r) {
    if (!OAuthAppService::delete_app(r.params["app_id"])) return app_not_found();
    return success_response(nullptr, "oauth_app_deleted");
}

Response reset_secret(Request& r) {
    // On success the pair holds the application and its new plain secret, which the reply hands to
    // the caller.
    auto result = OAuthAppService::reset_secret(r.params["app_id"]);
    if (!result) return app_not_found();
    return success_response(OAuthAppService::app_to_dict(result->first, result->second),
                            "oauth_secret_reset");
}

Response list_tokens(Request& r) {
    const json app = app_for(r);
    json out = json::array();
    for (const auto& t : OAuthAppService::list_app_tokens(app["id"], true))
        out.push_back(OAuthAppService::token_to_dict(t));
    return success_response(out, "fetch_success");
}

Response revoke_tokens(Request& r) {
    auto app = OAuthAppService::get_app(r.params["app_id"]);
    if (!app) return app_not_found();
    json body = lenient_body(r);
    // A jti selects one token. Without one, or with null or 0, the route goes on to revoke all
    // tokens of the application.
    if (body.contains("jti") && truthy(body["jti"])) {
        const json& v = body["jti"];
        // A jti sent as a number is used as its text: 17 becomes "17".
        const std::string jti = v.is_string() ? v.get<std::string>() : v.dump();
        // Unclean text is refused before the lookup and gets the same 404 as a jti that could not
        // be revoked.
        if (!util::is_clean_text(jti) || !OAuthAppService::revoke_token_by_jti(jti))
            return error_response("oauth_token_revoked", 404, std::string("not_found"));
        return success_response(nullptr, "oauth_token_revoked");
    }
    // The number of tokens revoked goes into the reply, so a caller can see when there was nothing
    // to revoke.
    const long long count = OAuthAppService::revoke_all_app_tokens((*app)["id"]);
    return success_response({{"revoked", count}}, "oauth_token_revoked");
}

Response audit_logs(Request& r) {
    const json app = app_for(r);
    json out = json::array();
    for (const auto& e : OAuthAppService::list_audit_logs(app["id"], 200))
        out.push_back(OAuthAppService::audit_to_dict(e));
    return success_response(out, "fetch_success");
}

// authenticate is the outer wrapper and so comes first; the administrator check needs the user it
// identifies.
web::Handler authenticated_admin(web::Handler h) {
    return authenticate(admin_required(std::move(h)));
}

// Routes choose their own maximum and prefix; the remaining settings are the same for all that use
// this.
web::Handler limited(web::Handler h, int max, const char* prefix) {
    return web::api_rate_limit(std::move(h), {max, 60, prefix, true, true});
}

// Pass false for capture_reply on a route whose reply must not be copied into the operation log.
OperationLogOptions entity(const char* field, bool capture_reply = true) {
    OperationLogOptions o;
    o.entity_id_field = field;
    o.capture_new_value = capture_reply;
    return o;
}

}  // namespace

void install_oauth_routes(web::Router& router, const std::string& prefix) {
    // Mounted without the administrator login: the caller is an application and proves itself with
    // its client id and secret inside token_route.
    router.post(prefix + "/token", limited(token_route, 60, "oauth_token"), web::BodySize::Small);
    router.get(prefix + "/apps", authenticated_admin(list_apps));
    router.get(prefix + "/bases", authenticated_admin(list_bases));
    // The replies of registration and secret reset hold the plain secret: the operation log
    // keeps no copy of them.
    router.post(prefix + "/apps",
                authenticated_admin(
                    limited(operation_log("create", "oauth_app", create_app, entity("", false)), 20,
                            "oauth_app_create")),
                web::BodySize::Small);
    router.get(prefix + "/apps/<app_id>", authenticated_admin(get_app));
    // Wrappers act from the outside in: login, administrator check, rate limit, operation log,
    // route. Requests stopped by an outer wrapper do not reach the log, while a 404 or validation
    // error from the route itself does.
    router.put(prefix + "/apps/<app_id>",
               authenticated_admin(
                   limited(operation_log("update", "oauth_app", update_app, entity("app_id")), 30,
                           "oauth_app_update")),
               web::BodySize::Small);
    router.del(
        prefix + "/apps/<app_id>",
        authenticated_admin(operation_log("delete", "oauth_app", delete_app, entity("app_id"))));
    router.post(prefix + "/apps/<app_id>/reset-secret",
                authenticated_admin(limited(operation_log("reset_secret", "oauth_app", reset_secret,
                                                          entity("app_id", false)),
                                            10, "oauth_secret_reset")),
                web::BodySize::Small);
    router.get(prefix + "/apps/<app_id>/tokens", authenticated_admin(list_tokens));
    router.post(prefix + "/apps/<app_id>/tokens/revoke",
                authenticated_admin(
                    operation_log("revoke_tokens", "oauth_app", revoke_tokens, entity("app_id"))),
                web::BodySize::Small);
    router.get(prefix + "/apps/<app_id>/audit", authenticated_admin(audit_logs));
}

}  // namespace quorvel::accounts
