/*
 * Builds the API form of views, link relations and link values from their stored rows. Plain
 * columns are copied, and absent view settings get defaults so that clients find the expected
 * shape. The two link converters can also look up the rows they refer to and embed them, which
 * costs further queries per link.
 */
#include "core/views.h"

#include "core/fields.h"
#include "core/records.h"

namespace quorvel::core {

Value view_to_dict(const Value& view) {
    Value d = Value::object();
    for (const char* k : {"id", "table_id", "name", "type", "description", "order", "is_default",
                          "is_public", "parent_field_id"})
        d[k] = member(view, k);
    d["filters"] = json_or(member(view, "filters"), Value::array());
    d["sort_config"] = json_or(member(view, "sort_config"), Value::array());
    // The same sort list goes out under two keys, so a change to one must reach the other.
    d["sorts"] = d["sort_config"];
    const Value& group = member(view, "group_config");
    // The grouping list is lifted out of the group settings: {"group_bys": [x]} gives [x], and
    // settings that are no object or lack the key give an empty list.
    d["group_bys"] =
        group.is_object() && group.contains("group_bys") ? group.at("group_bys") : Value::array();
    d["group_config"] = json_or(group, Value::object());
    d["field_visibility"] = json_or(member(view, "field_visibility"), Value::object());
    d["hidden_fields"] = json_or(member(view, "hidden_fields"), Value::array());
    d["frozen_fields"] = json_or(member(view, "frozen_fields"), Value::array());
    const Value& height = member(view, "row_height");
    // An empty height is shown as "medium"; the row itself is not changed.
    d["row_height"] = is_empty_value(height) ? Value("medium") : height;
    d["field_widths"] = json_or(member(view, "field_widths"), Value::object());
    d["form_config"] = json_or(member(view, "form_config"), Value::object());
    d["config"] = d["form_config"];
    d["created_at"] = iso_time(member(view, "created_at"));
    d["updated_at"] = iso_time(member(view, "updated_at"));
    return d;
}

Value link_relation_to_dict(store::Session& s, const Value& relation, bool include_related) {
    Value d = Value::object();
    for (const char* k : {"id", "source_table_id", "target_table_id", "source_field_id",
                          "target_field_id", "relationship_type", "bidirectional"})
        d[k] = member(relation, k);
    d["created_at"] = iso_time(member(relation, "created_at"));
    d["updated_at"] = iso_time(member(relation, "updated_at"));
    if (include_related) {
        // Embeds one referenced row. When the id is null or the row no longer exists, the key is
        // left out rather than set to null, so callers must test for its presence.
        auto add = [&](const char* key, const char* table, const char* column) {
            const Value& id = member(relation, column);
            if (id.is_null()) return;
            Value row = store::find_row(s, table, id);
            if (row.is_null()) return;
            // Wrapping the name in a string makes this compare text; two char pointers would
            // compare addresses.
            d[key] = std::string(table) == "tables" ? table_to_dict(s, row) : field_to_dict(row);
        };
        add("source_table", "tables", "source_table_id");
        add("target_table", "tables", "target_table_id");
        add("source_field", "fields", "source_field_id");
        add("target_field", "fields", "target_field_id");
    }
    return d;
}

Value link_value_to_dict(store::Session& s, const Value& link, bool include_records) {
    Value d = Value::object();
    for (const char* k : {"id", "link_relation_id", "source_record_id", "target_record_id"})
        d[k] = member(link, k);
    d["created_at"] = iso_time(member(link, "created_at"));
    if (include_records) {
        // The side's name forms both keys: "source" reads source_record_id and fills
        // source_record.
        for (const char* side : {"source", "target"}) {
            const Value& id = member(link, (std::string(side) + "_record_id").c_str());
            if (id.is_null()) continue;
            Value row = store::find_row(s, "records", id);
            if (!row.is_null()) d[std::string(side) + "_record"] = record_to_dict(s, row);
        }
    }
    return d;
}

}  // namespace quorvel::core
