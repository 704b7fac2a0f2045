/*
 * Checks that an application may reach the base, table and record named in a path, then reads or
 * changes them through the table engine and converts the rows for the API. Operations inside one
 * table start with table_in_reach, which checks the base before the table; those on an existing
 * record then call assert_record_belongs. Each failed check throws, so the later steps work only
 * on rows that passed. The application's allowed_bases array decides its reach, and its id
 * accompanies the record writes.
 */
#include "open_api/open_api_service.h"

#include "core/bases.h"
#include "core/fields.h"
#include "core/model.h"
#include "core/records.h"
#include "store/database.h"
#include "store/schema.h"
#include "tables/field_service.h"
#include "tables/records_service.h"
#include "tables/table_service.h"
#include "util/uuid.h"
#include "web/errors.h"

namespace quorvel::open_api {

namespace {

// Supplies the id that creation, change and deletion hand to the record service. The application
// is read through a const reference, so it must hold the key: indexing a const JSON object does
// not add a missing one.
std::string app_id(const json& app) {
    return core::string_or_empty(app["id"]);
}

json table_row(const std::string& table_id) {
    try {
        auto id = util::canonical_uuid(table_id);
        // Malformed ids end as null, just like a failed load, so the caller needs a single test
        // for both.
        if (!id) return nullptr;
        return tables::TableService::get_table(*id);
    } catch (const std::exception&) {
        return nullptr;  // a table that cannot be loaded counts as none
    }
}

}  // namespace

json OpenAPIService::assert_base_authorized(const json& app, const std::string& base_id) {
    auto canonical = util::canonical_uuid(base_id);
    // An id that is not a UUID is answered with 404 before the allowed list is consulted.
    if (!canonical) throw web::Refusal("oauth_base_not_authorized", 404, "not_found");
    bool allowed = false;
    // When allowed_bases is not an array, nothing is allowed and the request ends in the 403
    // below. Entries are compared as stored with the canonical form of the requested id.
    if (app["allowed_bases"].is_array())
        for (const auto& b : app["allowed_bases"]) allowed = allowed || b == *canonical;
    // Permission is tested before existence, so a base outside the list gets 403 whether or not it
    // exists. The 404 after the lookup is for a listed base that can no longer be found.
    if (!allowed) throw web::Refusal("oauth_base_not_authorized", 403, "forbidden");
    json base = core::find_base(store::session(), *canonical);
    if (base.is_null()) throw web::Refusal("oauth_base_not_authorized", 404, "not_found");
    return base;
}

json OpenAPIService::assert_table_belongs_to_base(const std::string& base_id,
                                                  const std::string& table_id) {
    // The lookup goes through the canonical id, while the comparison below needs base_id spelled
    // exactly as the table row stores it.
    json table = table_row(table_id);
    // The path's base id text is compared as written.
    if (table.is_null() || core::string_or_empty(table["base_id"]) != base_id)
        throw web::Refusal("resource_not_found", 404, "not_found");
    return table;
}

json OpenAPIService::assert_record_belongs(const std::string& table_id,
                                           const std::string& record_id) {
    json record;
    // An id that is not a UUID leaves the record null, which then shares the refusal of a record
    // that was not found.
    if (auto id = util::canonical_uuid(record_id))
        record = tables::RecordService::get_record_by_id(*id);
    // A record of another table is refused in the same way as a missing one, so the answer does
    // not tell the two apart.
    if (record.is_null() || core::string_or_empty(record["table_id"]) != table_id)
        throw web::Refusal("resource_not_found", 404, "not_found");
    return record;
}

namespace {

// The prologue of every table operation: the base in the application's reach and the table
// under it, or the refusal.
json table_in_reach(const json& app, const std::string& base_id, const std::string& table_id) {
    // Called for its refusal alone; the returned base is not needed. It has to come first so that
    // an application without access is refused before any table is looked up.
    OpenAPIService::assert_base_authorized(app, base_id);
    return OpenAPIService::assert_table_belongs_to_base(base_id, table_id);
}

}  // namespace

json OpenAPIService::list_bases(const json& app) {
    json out = json::array();
    // An application without a list gets an empty array here, not a refusal.
    if (!app["allowed_bases"].is_array()) return out;
    auto& s = store::session();
    for (const auto& b : app["allowed_bases"]) {
        auto id = util::canonical_uuid(core::string_or_empty(b));
        // Entries that are malformed or whose base is gone are skipped, so one stale entry does
        // not fail the whole listing. The rest keep the order of allowed_bases, and a repeated
        // entry appears twice.
        if (!id) continue;
        json base = core::find_base(s, *id);
        if (!base.is_null()) out.push_back(core::base_to_dict(s, base));
    }
    return out;
}

json OpenAPIService::get_base(const json& app, const std::string& base_id) {
    // The check returns the row it loaded, which saves a second lookup.
    return core::base_to_dict(store::session(), assert_base_authorized(app, base_id));
}

json OpenAPIService::list_tables(const json& app, const std::string& base_id) {
    json base = assert_base_authorized(app, base_id);
    json out = json::array();
    auto& s = store::session();
    // Uses the id from the loaded row instead of the path text, so the table service receives the
    // stored spelling.
    for (const auto& t : tables::TableService::get_all_tables(core::string_or_empty(base["id"])))
        out.push_back(core::table_to_dict(s, t));
    return out;
}

json OpenAPIService::get_table(const json& app, const std::string& base_id,
                               const std::string& table_id) {
    return core::table_to_dict(store::session(), table_in_reach(app, base_id, table_id));
}

json OpenAPIService::list_fields(const json& app, const std::string& base_id,
                                 const std::string& table_id) {
    json table = table_in_reach(app, base_id, table_id);
    json out = json::array();
    for (const auto& f : tables::FieldService::get_all_fields(core::string_or_empty(table["id"])))
        out.push_back(core::field_to_dict(f));
    return out;
}

std::pair<json, long long> OpenAPIService::list_records(const json& app, const std::string& base_id,
                                                        const std::string& table_id, long long page,
                                                        long long per_page) {
    // The reach is checked before any record is read. The page numbers are passed on unchanged, so
    // a caller other than the route has to bring them into range itself.
    json table = table_in_reach(app, base_id, table_id);
    auto result = tables::RecordService::get_table_records(core::string_or_empty(table["id"]), page,
                                                           per_page);
    json out = json::array();
    for (const auto& r : result.records) out.push_back(core::record_to_dict(r, table));
    // The total comes from the table engine and is separate from the number of records on this
    // page.
    return {out, result.total};
}

json OpenAPIService::search_records(const json& app, const std::string& base_id,
                                    const std::string& table_id, const std::string& query) {
    json table = table_in_reach(app, base_id, table_id);
    // Collects the ids of all the table's fields, since the record search is told explicitly which
    // fields to look in.
    std::vector<std::string> field_ids;
    for (const auto& f : tables::FieldService::get_all_fields(core::string_or_empty(table["id"])))
        field_ids.push_back(core::string_or_empty(f["id"]));
    json out = json::array();
    for (const auto& r : tables::RecordService::search_records(core::string_or_empty(table["id"]),
                                                               query, field_ids))
        out.push_back(core::record_to_dict(r, table));
    return out;
}

json OpenAPIService::get_record(const json& app, const std::string& base_id,
                                const std::string& table_id, const std::string& record_id) {
    json table = table_in_reach(app, base_id, table_id);
    // Both checks have passed before the conversion, which needs the table row as well as the
    // record.
    return core::record_to_dict(assert_record_belongs(table_id, record_id), table);
}

json OpenAPIService::create_record(const json& app, const std::string& base_id,
                                   const std::string& table_id,
                                   const nlohmann::ordered_json& values) {
    json table = table_in_reach(app, base_id, table_id);
    // The values stay in an ordered object, so the member order of the request reaches the record
    // service.
    json record = tables::RecordService::create_record(core::string_or_empty(table["id"]), values,
                                                       app_id(app));
    return core::record_to_dict(record, table);
}

json OpenAPIService::update_record(const json& app, const std::string& base_id,
                                   const std::string& table_id, const std::string& record_id,
                                   const nlohmann::ordered_json& values) {
    json table = table_in_reach(app, base_id, table_id);
    json record = assert_record_belongs(table_id, record_id);
    // Takes the loaded record row, not just its id, so the membership check above has to run
    // first. The row it returns, not the one loaded before, is what gets answered.
    json after = tables::RecordService::update_record(record, values, app_id(app));
    return core::record_to_dict(after, table);
}

void OpenAPIService::delete_record(const json& app, const std::string& base_id,
                                   const std::string& table_id, const std::string& record_id) {
    // The table row is not used; the call is made for the refusals it can throw.
    table_in_reach(app, base_id, table_id);
    json record = assert_record_belongs(table_id, record_id);
    // A false result becomes an exception, so a normal return tells the caller that the deletion
    // was carried out.
    if (!tables::RecordService::delete_record(record, app_id(app)))
        throw web::Refusal("operation_failed", 500, "server_error");
}

}  // namespace quorvel::open_api
