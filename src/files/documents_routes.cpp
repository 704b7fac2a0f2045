// documents_bp and document_versions_bp: the documents of a base, their versions and their
// PDF print. Refusals answer their key without error word (web::Refusal); a body that is not
// JSON, and anything unexpected, go to the frame's handlers.
#include <cstring>

#include "access/guards.h"
#include "files/document_export.h"
#include "files/documents.h"
#include "files/route_groups.h"
#include "store/database.h"
#include "store/unit_of_work.h"
#include "tables/permissions.h"
#include "util/log.h"
#include "util/uuid.h"
#include "web/context.h"
#include "web/envelope.h"
#include "web/errors.h"
#include "web/heavy_work.h"
#include "web/route_kit.h"

namespace quorvel::files {

namespace {

using tables::PermissionService;
using web::route_kit::caller_id;
using web::route_kit::check_members;
using web::route_kit::Expect;
using web::Request;
using web::Response;

// A base whose count is 9 still takes a document; at 10 create_document answers 400.
constexpr std::int64_t kMaxDocumentsPerBase = 10;

Response refuse(const std::string& key, int status) {
    return web::error_response(key, status);
}

// Checks the role of the current caller. The routes on one document pass the base id taken from
// the document's row, so the role is judged in the base that owns the document and not in one
// named by the request.
bool allowed(const std::string& base_id, const char* role) {
    return PermissionService::check_permission(base_id, caller_id(), role);
}

// The path id in canonical form, or nothing when it is no UUID.
std::optional<std::string> path_id(Request& request, const char* name) {
    // A missing or malformed id gives an empty result instead of an error, and the routes turn
    // that into their own refusal: 403 for base_id, 404 for doc_id and version_id.
    auto it = request.params.find(name);
    if (it == request.params.end() || !util::is_uuid(it->second)) return std::nullopt;
    return util::canonical_uuid(it->second);
}

// The request's JSON body as an object: a missing body counts as empty when `required` is
// false; anything but an object is a malformed request (400 through the frame).
web::json body_object(Request& request, bool required = false) {
    const web::json& body = request.json_body();
    if (body.is_null() && !required) return web::json::object();
    if (!body.is_object()) throw web::HttpError(400, "The request body must be a JSON object");
    return body;
}

// Members that a NOT NULL column stores may not be null.
void check_not_null(const web::json& body, std::initializer_list<const char*> names) {
    // The errors are gathered before the throw, so a body with both "name" and "order" null
    // reports both at once. A member that is absent passes, which is what lets an update send only
    // the members it changes.
    nlohmann::ordered_json errors = nlohmann::ordered_json::object();
    for (const char* n : names)
        if (body.contains(n) && body[n].is_null())
            errors[n] = nlohmann::ordered_json::array({"Field may not be null."});
    if (!errors.empty()) throw web::SchemaValidationError(errors);
}

// Accepts an absent "order" or a whole number in the signed 32-bit range, -2147483648 to
// 2147483647. A float such as 3.0, a string or a boolean is refused, since only JSON integers set
// `ok`.
void check_order(const web::json& body) {
    if (!body.contains("order")) return;
    const web::json& v = body["order"];
    bool ok = false;
    if (v.is_number_integer()) {
        // The two integer kinds are compared in their own type. Read as signed,
        // 18446744073709551615 would turn into -1 and pass the range test.
        if (v.is_number_unsigned())
            ok = v.get<std::uint64_t>() <= 2147483647ULL;
        else
            ok = v.get<std::int64_t>() >= -2147483648LL && v.get<std::int64_t>() <= 2147483647LL;
    }
    if (!ok)
        throw web::SchemaValidationError(nlohmann::ordered_json{
            {"order", nlohmann::ordered_json::array({"Not a valid integer."})}});
}

// The fallback also stands in for a member that is null or not a string, so callers get text in
// each case. An empty string is a string and is returned as it is.
std::string text_or(const web::json& body, const char* name, const std::string& fallback) {
    auto it = body.find(name);
    return it != body.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::string base_of(const Value& document) {
    return document["base_id"].get<std::string>();
}

// The prologue of every route on one document: the document of the path when the caller holds
// `role` in its base; refuses "document_does_not_exist" (404) or `refusal_key` (403).
Value document_for(Request& request, const DocumentService& service, const char* role,
                   const char* refusal_key) {
    Value document;
    // A path id that is no UUID skips the lookup and leaves `document` null, so it ends in the
    // same 404 as an id without a row.
    if (auto id = path_id(request, "doc_id")) document = service.get_by_id(*id);
    if (document.is_null()) throw web::Refusal("document_does_not_exist", 404);
    // The role can only be checked once the row is loaded, because the base id comes from it. That
    // is why the 404 is decided before the 403.
    if (!allowed(base_of(document), role)) throw web::Refusal(refusal_key, 403);
    return document;
}

// The caller chooses the shape of an item through `to_dict`. "total" is the number of rows passed
// in, so it equals the length of "items".
Response items_reply(const std::vector<Value>& rows, Value (*to_dict)(const Value&)) {
    Value items = Value::array();
    for (const auto& r : rows) items.push_back(to_dict(r));
    // Taken before the reply is built, because `items` is moved into it there and its size could
    // no longer be relied on.
    const auto total = items.size();
    return web::success_response({{"items", std::move(items)}, {"total", total}});
}

// Fits document_to_dict to the one-argument function that items_reply takes, and keeps the content
// out of list replies.
Value document_without_content(const Value& row) {
    return document_to_dict(row, false);
}

// ------------------------------------------------------------------ documents

Response list_documents(Request& request) {
    auto base = path_id(request, "base_id");
    // The order of the test matters: `base` is dereferenced only when it holds an id. A malformed
    // base id therefore gets the same 403 as a missing role.
    if (!base || !allowed(*base, "viewer")) return refuse("no_permission_access", 403);
    return items_reply(DocumentService().get_list_by_base(*base), document_without_content);
}

Response create_document(Request& request) {
    auto base = path_id(request, "base_id");
    if (!base) return refuse("no_permission_access", 403);
    if (!allowed(*base, "admin"))
        return refuse("no_permission_create_document_administrator_rights_required", 403);
    web::json body = body_object(request);
    check_members(body, {{"name", Expect::Text, 200},
                         {"content", Expect::Text},
                         {"content_format", Expect::Text, 20}});
    DocumentService service;
    if (service.get_count_by_base(*base) >= kMaxDocumentsPerBase)
        return refuse("each_base_most_documents", 400);
    // Members left out get defaults here, so an empty body creates an empty document in "delta"
    // format under the default name. The service also stores the first version in the same
    // transaction.
    Value doc =
        service.create(*base, text_or(body, "name", "未命名文档"), text_or(body, "content", ""),
                       text_or(body, "content_format", "delta"), caller_id());
    return web::created_response(document_to_dict(doc, true), "operation_success");
}

Response get_document(Request& request) {
    DocumentService service;
    Value doc = document_for(request, service, "viewer", "no_permission_access");
    return web::success_response(document_to_dict(doc, true));
}

Response update_document(Request& request) {
    DocumentService service;
    Value doc = document_for(request, service, "editor",
                             "no_permission_modify_document_administrator_rights_required");
    web::json body = body_object(request);
    // The updated_at the client last saw, kept as raw JSON because the service accepts both
    // numbers and text for it. Without the member it is null.
    const Value expected =
        body.contains("expected_updated_at") ? body["expected_updated_at"] : Value();
    check_members(body, {{"name", Expect::Text, 200},
                         {"content", Expect::Text},
                         {"content_format", Expect::Text, 20},
                         {"is_pinned", Expect::Flag}});
    // Runs before check_order so that a null "order" is reported as "Field may not be null." and
    // not as an invalid integer.
    check_not_null(body, {"name", "content", "content_format", "is_pinned", "order"});
    check_order(body);
    // The whole body is handed over; the service copies only its own list of editable members, so
    // others, such as "base_id", are not written to the row.
    Value saved = service.update(doc["id"].get<std::string>(), caller_id(), body, expected);
    return web::success_response(document_to_dict(saved, true));
}

Response delete_document(Request& request) {
    DocumentService service;
    Value doc = document_for(request, service, "admin",
                             "no_permission_delete_document_administrator_rights_required");
    service.delete_(doc["id"].get<std::string>());
    Response r;
    r.status = 204;
    return r;
}

// ------------------------------------------------------------------ PDF

Response export_pdf(Request& request) {
    DocumentService service;
    Value doc = document_for(request, service, "viewer", "no_permission_access");
    // The body is optional here: without one, "export_type" falls back to "backend".
    web::json body = body_object(request);
    const std::string type = text_or(body, "export_type", "backend");
    Value result = DocumentExportService::export_pdf(doc, type);
    // The "type" member is dropped for the backend kind only; a result of another kind keeps it,
    // so the client can tell them apart by its presence.
    if (result["type"] == "backend") result.erase("type");
    return web::success_response(result);
}

// attachment; filename="..."; filename*=UTF-8''...: the plain name keeps printable ASCII only.
std::string attachment_header(const std::string& filename) {
    // `plain` collects the characters that may stand inside the quoted name. Quotes and
    // backslashes would break the quoting and control characters such as line breaks would break
    // the header, so they are dropped and clear `ascii`, although they are ASCII themselves.
    std::string plain;
    bool ascii = true;
    for (unsigned char c : filename) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')
            plain += static_cast<char>(c);
        else
            ascii = false;
    }
    // When nothing was dropped, the plain name is already exact and the encoded form is not
    // needed.
    if (ascii) return "attachment; filename=\"" + plain + "\"";
    static const char* hex = "0123456789ABCDEF";
    std::string encoded;
    // Works on the UTF-8 bytes of the full name, not on `plain`. For `é"a.pdf` the plain name is
    // `a.pdf` and the encoded one `%C3%A9%22a.pdf`. The bytes must be unsigned: a negative char
    // would give a negative index into `hex`.
    for (unsigned char c : filename) {
        // The characters listed here may stand unencoded in an extended header parameter; the
        // others, a blank or a quote for example, become a percent sign and two hex digits.
        if (std::isalnum(c) || std::strchr("!#$&+-.^_`|~", c)) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

Response download_pdf(Request& request) {
    DocumentService service;
    Value doc = document_for(request, service, "viewer", "no_permission_access");
    PdfRender pdf = DocumentExportService::render_pdf(DocumentExportService::_convert_to_html(doc));
    // A missing renderer is a state of the installation and gets its own 503 and a warning in the
    // log. Other failures are thrown below and reach the frame as unexpected errors.
    if (pdf.outcome == PdfRender::Outcome::NotInstalled) {
        QV_WARNING("[DocumentExport] PDF renderer unavailable: " + pdf.reason);
        return refuse("pdf_renderer_not_installed", 503);
    }
    if (pdf.outcome != PdfRender::Outcome::Rendered)
        throw std::runtime_error("PDF rendering failed: " + pdf.reason);
    Response r;
    r.status = 200;
    r.content_type = "application/pdf";
    r.body = std::move(pdf.pdf);
    r.set_header("Content-Disposition",
                 attachment_header(core::string_or_empty(doc["name"]) + ".pdf"));
    return r;
}

// ------------------------------------------------------------------ versions

// The version of the path when it belongs to the document, else null.
Value version_of(Request& request, const DocumentVersionService& versions, const Value& document) {
    // Both a malformed version id and one of another document come back as null, so the routes
    // answer the same 404 for them.
    auto id = path_id(request, "version_id");
    if (!id) return nullptr;
    Value v = versions.get_by_id(*id);
    // The path names the document and the version separately. Without this comparison a caller
    // with rights on one document could reach the versions of another by putting its own document
    // in the path.
    if (v.is_null() || !tables::same_id(v["document_id"], document["id"])) return nullptr;
    return v;
}

Response list_versions(Request& request) {
    DocumentService service;
    Value doc = document_for(request, service, "viewer", "no_permission_access");
    return items_reply(service.version_service.get_list_by_document(doc["id"].get<std::string>()),
                       version_to_dict);
}

Response create_manual_version(Request& request) {
    DocumentService service;
    Value doc = document_for(request, service, "admin", "no_permission_edit");
    // Unlike the other routes with a body, this one requires it: `true` makes a missing body a
    // 400, while an empty object is accepted and gets the defaults below.
    web::json body = body_object(request, true);
    check_members(body, {{"name", Expect::Text, 200}, {"change_summary", Expect::Text, 500}});
    const std::string id = doc["id"].get<std::string>();
    const auto& versions = service.version_service;
    std::string name = text_or(body, "name", "");
    // An empty name counts as none. With three versions stored, the default becomes "版本 #4".
    if (name.empty()) name = "版本 #" + std::to_string(versions.get_version_count(id) + 1);
    std::string summary = text_or(body, "change_summary", "");
    if (summary.empty()) summary = "手动保存版本";
    // The content is the document's as the version is made, read under the same lock.
    Value version = store::write_unit([&](store::Session& s) {
        // `doc` was read before the lock and may be out of date by now. The row returned by
        // lock_document is the one whose content and format go into the version.
        Value current = lock_document(id);
        if (current.is_null()) {
            s.rollback();
            throw web::Refusal("document_does_not_exist", 404);
        }
        Value v = versions.insert_version_locked(
            id, name, core::string_or_empty(current["content"]),
            core::string_or_empty(current["content_format"]), caller_id(), summary);
        return v;
    });
    // Pruning opens a write unit of its own, so it waits until the one above has finished. It logs
    // its failures, and the new version is returned either way.
    versions.cleanup_quietly(id);
    return web::created_response(version_to_dict(version), "operation_success");
}

Response get_version(Request& request) {
    DocumentService service;
    Value doc = document_for(request, service, "viewer", "no_permission_access");
    Value v = version_of(request, service.version_service, doc);
    if (v.is_null()) return refuse("version_does_not_exist", 404);
    return web::success_response(version_to_dict(v));
}

Response restore_version(Request& request) {
    DocumentService service;
    Value doc = document_for(request, service, "editor", "no_permission_edit");
    // The service's restore_version takes only a version id and finds the document through it, so
    // the match with the document in the path, on which the role was checked, has to be made here.
    Value v = version_of(request, service.version_service, doc);
    if (v.is_null()) return refuse("version_does_not_exist", 404);
    Value created =
        service.version_service.restore_version(v["id"].get<std::string>(), caller_id());
    return web::success_response(version_to_dict(created));
}

Response delete_version(Request& request) {
    DocumentService service;
    Value doc = document_for(request, service, "admin", "no_permission_edit");
    // As with restoring, the service deletes by version id alone, so this lookup is what ties the
    // version to the document whose admin right was checked.
    Value v = version_of(request, service.version_service, doc);
    if (v.is_null()) return refuse("version_does_not_exist", 404);
    service.version_service.delete_version(v["id"].get<std::string>());
    Response r;
    r.status = 204;
    return r;
}

}  // namespace

// The handlers use caller_id() for role checks and for the created_by and updated_by columns, so
// each route is registered through jwt_required. A new route needs the same wrapper.
void install_documents_routes(web::Router& router, const std::string& prefix) {
    using access::jwt_required;
    const std::string doc = prefix + "/documents/<doc_id>";
    router.get(prefix + "/bases/<base_id>/documents", jwt_required(list_documents));
    router.post(prefix + "/bases/<base_id>/documents", jwt_required(create_document));
    router.get(doc, jwt_required(get_document));
    router.put(doc, jwt_required(update_document));
    router.del(doc, jwt_required(delete_document));
    // A PDF render runs a converter program: it runs in a heavy-work slot.
    router.post(doc + "/export-pdf", jwt_required(web::heavy_work(export_pdf)));
    // jwt_required is the outer wrapper, so a request has to pass it before heavy_work comes into
    // play.
    router.get(doc + "/download-pdf", jwt_required(web::heavy_work(download_pdf)));
}

void install_document_versions_routes(web::Router& router, const std::string& prefix) {
    using access::jwt_required;
    const std::string versions = prefix + "/documents/<doc_id>/versions";
    router.get(versions, jwt_required(list_versions));
    router.post(versions, jwt_required(create_manual_version));
    router.get(versions + "/<version_id>", jwt_required(get_version));
    // Restoring takes all it needs from the path and reads no body, so the small body limit is
    // enough.
    router.post(versions + "/<version_id>/restore", jwt_required(restore_version),
                web::BodySize::Small);
    router.del(versions + "/<version_id>", jwt_required(delete_version));
}

}  // namespace quorvel::files
