// The API documentation pages: the fixed catalogue of the API as an HTML page at /api/ and as
// JSON at /api/docs.json, and the OpenAPI 2.0 description of the mounted routes at
// /apispec_1.json with its interactive page at /apidocs/.
#pragma once

#include <filesystem>
#include <string>

#include "web/http.h"

namespace quorvel::web {

// The catalogue object (`API_DOCUMENTATION`): name, version, description, base_url,
// authentication, endpoints (23 groups, 201 entries), field_types (25), response_codes (8).
const json& api_documentation();
// The catalogue's groups in their own order (the JSON object keeps its keys sorted).
const std::vector<std::string>& api_documentation_group_order();
// The catalogue rendered as the Chinese HTML page, every value escaped.
std::string render_api_docs_page();

// GET /api/ and GET /api/docs.json.
void register_api_docs(Router& router);

// The OpenAPI 2.0 description of every route of `router` under /api, from their tags and
// blocks; every operation lists its path's parameters, typed, and the shared shapes its replies
// name are in `definitions`. Every tag an operation carries is in the tag list. An operation's
// security and its 401 reply follow its route's guard (web/route_guards.h).
json build_openapi_spec(const Router& router);

// The routes under /api whose method has no documentation block with a summary, as
// "METHOD pattern" lines; the description is complete when this is empty.
std::vector<std::string> undocumented_routes(const Router& router);

// The path parameters of a route pattern in the description's form: `<int:x>` an integer,
// `<uuid:x>` and plain names ending in "_id" (the identifiers, plugin ids aside) a string
// with format uuid, anything else a string.
json path_parameters(const std::string& pattern);

// GET /apispec_1.json and GET /apidocs/ with the interactive page's scripts and styles, served
// from `assets` (the copied files of the swagger-ui-dist package) under /apidocs/.
void init_swagger(Router& router, const std::filesystem::path& assets);

// A route's documentation block, kept beside its group's registration: the route's own name
// (the operation's `operationId`, unique over the whole API), the summary, whether it reads a
// Bearer token (as its route's guard says: a block that says otherwise is refused, and the
// description's security and 401 reply come from the guard), its parameters beyond the path's
// own, its success reply and its answers by status.
//
// `parameters` is either a JSON array of OpenAPI parameters, or a short list separated by
// commas: `?name:type` a query parameter, `@name:type` a form field, `name:type` a member of
// the JSON body; `*` after the name marks it required and `=value` gives a query default.
// Types: string, integer, number, boolean, object, uuid, email, file, any, `array<type>` and
// enumerations such as `string(a|b|c)`. Example:
//   "?page:integer=1, name*:string, role:string(owner|admin|editor|viewer)"
// `body`, when set, is the body's schema itself (a route's validation schema), used in place
// of the body members of `parameters`.
//
// `reply` says what the success reply holds:
//   ""                the JSON envelope (success, code, message, data) with data of any shape
//   "Base"            the envelope with data of a shared shape of the description
//   "array<Base>"     the envelope with a list of that shape as data
//   "page<Base>"      a page: the list as data and meta.pagination ("page" alone: items of
//                     any shape)
//   "file(a/b|c/d)"   a file of one of these media types, not enveloped
//   "html"            an HTML page
//   "bare"            a JSON object of its own, not enveloped
//
// Beside the statuses given, the block answers 401 on a Bearer route, 404 where the path has
// parameters and 400 where the route takes a body or a required query parameter; a route with
// no success status of its own answers 200.
struct RouteDoc {
    const char* method;
    const char* path;  // as the group registers it, after the prefix
    const char* name;
    const char* summary;
    bool bearer;
    const char* parameters;
    const char* reply;
    std::vector<std::pair<int, const char*>> responses;
    json body = nullptr;
};
// The OpenAPI parameters of the `parameters` text of a RouteDoc (path parameters aside).
json doc_parameters(const char* parameters, const json& body = nullptr);
// The OpenAPI block of one route: tags, operationId, summary, security, parameters (the
// pattern's path parameters first), media types and responses with their schemas.
json route_doc_block(const RouteDoc& doc, const std::string& pattern, const std::string& tag);
// Attaches the blocks to the group's routes; a block whose route is missing, a route
// documented twice, a name another route already has or a token mark its route's guard
// contradicts throws std::logic_error (the application does not start).
void document_routes(Router& router, const std::string& prefix, const std::string& tag,
                     const std::vector<RouteDoc>& docs);

}  // namespace quorvel::web
