// Copying a base with its tables, fields, records, link fields, views and dashboards (the
// route POST /bases/<base_id>/copy).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/model.h"

namespace quorvel::table_routes {

using core::Value;

struct BaseCopy {
    // The new base's representation; refuses (400) "source_base_does_not_exist" and, when the
    // copy fails, "copy_failed_try_again_later" (nothing of it stays). On SQLite the copy is
    // written in short steps (tables::write_in_steps) under a base no one sees until the last
    // step; elsewhere it is one unit of work.
    static Value copy_base(const std::string& base_id, const std::string& user_id,
                           const std::optional<std::string>& new_name);
    // Called at named points of a copy ("link_field" after each recreated link field, "records"
    // after each step of records, "commit" before the last commit); tests make it throw to fail a
    // copy there. Null removes it.
    static void set_copy_fault_hook(std::function<void(const std::string&)> hook);

    // The steps of a copy, over the id maps of one run.
    struct CopyState;
    // `unfinished_by`: the mark that hides the new base until the copy's last step ("" for none).
    static Value _copy_base_info(const Value& source, const std::string& user_id,
                                 const std::optional<std::string>& new_name,
                                 const std::string& unfinished_by = "");
    static Value _copy_table_and_fields(const Value& table, const std::string& new_base_id,
                                        CopyState& state);
    static Value _copy_field(const Value& field, const std::string& new_table_id, CopyState& state);
    static void _copy_link_field(const Value& field, const std::string& new_table_id,
                                 CopyState& state);
    static void _create_fallback_link_field(const Value& field, const std::string& new_table_id,
                                            CopyState& state, const Value& options,
                                            const std::optional<std::string>& target);
    static void _copy_records(const std::string& source_table_id, const std::string& new_table_id,
                              CopyState& state);
    static void _copy_link_values(const std::string& source_table_id, CopyState& state);
    static void _map_field_settings(const std::string& new_table_id, CopyState& state);
    static Value _copy_view(const Value& view, const std::string& new_table_id,
                            const CopyState& state);
    static Value _copy_dashboard(const Value& dashboard, const std::string& new_base_id,
                                 const CopyState& state);
    static void _fix_link_field_configs(CopyState& state);
};

}  // namespace quorvel::table_routes
