/*
 * Finds a link field's settings wherever they are stored; linked_table_id reads through
 * link_setting, which tries both spellings in one holder before the next.
 */
#include "core/link_settings.h"

namespace quorvel::core {

Value link_setting(const Value& field, const char* camel, const char* snake) {
    for (const char* holder : {"config", "options"}) {
        const Value& obj = member(field, holder);
        if (!obj.is_object()) continue;
        for (const char* key : {camel, snake}) {
            auto it = obj.find(key);
            // An empty value such as "" counts as not set, so the search goes on.
            if (it != obj.end() && !is_empty_value(*it)) return *it;
        }
    }
    return nullptr;
}

std::string linked_table_id(const Value& field) {
    return text_of(link_setting(field, "linkedTableId", "linked_table_id"));
}

bool is_link_type(const Value& field) {
    const Value& type = member(field, "type");
    return type == "link_to_record" || type == "link";
}

}  // namespace quorvel::core
