// The open API's data work for client applications: the reach of an application (its allowed
// bases) and the reads and record writes it may do there, over the table engine's services.
// Refusals are thrown as web::Refusal with their error word: a base outside the application's
// reach "oauth_base_not_authorized" (403 forbidden, 404 not_found when there is no such base), a
// table or record not under the path "resource_not_found" (404 not_found).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::open_api {

using json = nlohmann::json;

struct OpenAPIService {
    static constexpr const char* SCOPE_BASE_READ = "base:read";
    static constexpr const char* SCOPE_TABLE_READ = "table:read";
    static constexpr const char* SCOPE_FIELD_READ = "field:read";
    static constexpr const char* SCOPE_RECORD_READ = "record:read";
    static constexpr const char* SCOPE_RECORD_WRITE = "record:write";

    static json assert_base_authorized(const json& app, const std::string& base_id);
    static json assert_table_belongs_to_base(const std::string& base_id,
                                             const std::string& table_id);
    static json assert_record_belongs(const std::string& table_id, const std::string& record_id);

    static json list_bases(const json& app);
    static json get_base(const json& app, const std::string& base_id);
    static json list_tables(const json& app, const std::string& base_id);
    static json get_table(const json& app, const std::string& base_id, const std::string& table_id);
    static json list_fields(const json& app, const std::string& base_id,
                            const std::string& table_id);
    static std::pair<json, long long> list_records(const json& app, const std::string& base_id,
                                                   const std::string& table_id, long long page = 1,
                                                   long long per_page = 20);
    static json search_records(const json& app, const std::string& base_id,
                               const std::string& table_id, const std::string& query);
    static json get_record(const json& app, const std::string& base_id, const std::string& table_id,
                           const std::string& record_id);
    static json create_record(const json& app, const std::string& base_id,
                              const std::string& table_id, const nlohmann::ordered_json& values);
    static json update_record(const json& app, const std::string& base_id,
                              const std::string& table_id, const std::string& record_id,
                              const nlohmann::ordered_json& values);
    // A deletion that the table engine does not carry out is refused with 500
    // "operation_failed" (server_error).
    static void delete_record(const json& app, const std::string& base_id,
                              const std::string& table_id, const std::string& record_id);
};

}  // namespace quorvel::open_api
