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

// The OpenAPI 2.0 description of every route of `router`, from their tags and blocks.
json build_openapi_spec(const Router& router);

// GET /apispec_1.json and GET /apidocs/ with the interactive page's scripts and styles, served
// from `assets` (the copied files of the swagger-ui-dist package) under /apidocs/.
void init_swagger(Router& router, const std::filesystem::path& assets);

// A route's documentation block, kept beside its group's registration: the summary, whether
// it needs a Bearer token, its parameters beyond the path's own (a JSON array of query, header
// and body parameters; empty for none) and its answers by status.
struct RouteDoc {
    const char* method;
    const char* path;  // as the group registers it, after the prefix
    const char* summary;
    bool bearer;
    const char* parameters;
    std::vector<std::pair<int, const char*>> responses;
};
// The OpenAPI block of one route: tags, summary, security, parameters (the pattern's path
// parameters first) and responses.
json route_doc_block(const RouteDoc& doc, const std::string& pattern, const std::string& tag);
// Attaches the blocks to the group's routes; a block whose route is missing is skipped.
void document_routes(Router& router, const std::string& prefix, const std::string& tag,
                     const std::vector<RouteDoc>& docs);

// Text made safe inside HTML: & < > " ' escaped.
std::string html_escape(const std::string& text);

}  // namespace quorvel::web
