// Link reads: the link view of a record with display texts, the linked ids of a page of
// records, and the linked records of one link field (with create-and-link).
#include <algorithm>
#include <set>

#include "cache/cache.h"
#include "core/fields.h"
#include "core/records.h"
#include "core/views.h"
#include "i18n/i18n.h"
#include "links/link_service.h"
#include "store/database.h"
#include "store/unit_of_work.h"
#include "tables/field_service.h"
#include "tables/records_service.h"
#include "util/json_limits.h"
#include "util/log.h"
#include "util/log_repeating.h"
#include "util/uuid.h"

namespace quorvel::links {

namespace {

using core::text_of;

// Loads a field at most once per memo. A missing or malformed id is remembered as null, so it
// costs no second query either. Callers keep the returned reference while later lookups add
// entries, so the memo has to be a container whose elements stay in place on insertion.
const Value& memo_field(const std::string& field_id, LinkService::FieldMemo& memo) {
    auto it = memo.find(field_id);
    if (it != memo.end()) return it->second;
    Value f = util::is_uuid(field_id) ? store::find_row(store::session(), "fields", Value(field_id)) : Value();
    return memo.emplace(field_id, std::move(f)).first->second;
}

// The text of a display field's value, or nothing for an empty value or an empty text (an empty
// multi-select list, say), so that the next rule is tried.
std::optional<std::string> format_display(const Value& raw, const std::string& field_id,
                                          LinkService::FieldMemo& memo) {
    if (raw.is_null() || raw == "") return std::nullopt;
    const Value& field = memo_field(field_id, memo);
    // Select fields go through their options so that a stored option id is shown by its name;
    // other types, and a field that could not be loaded, use the plain text of the value.
    std::string text =
        field.is_object() && (field["type"] == "single_select" || field["type"] == "multi_select")
            ? LinkService::format_select_display_value(raw, field)
            : core::value_text(raw);
    if (text.empty()) return std::nullopt;
    return text;
}

// Malformed ids are dropped, and rows come back in whatever order the database gives, not in the
// order of ids. Table and column become part of the SQL text, so they must be fixed names from the
// code; only the ids are bound as parameters.
std::vector<Value> rows_by_ids(const char* table, const char* column, const std::vector<std::string>& ids) {
    if (ids.empty()) return {};
    store::Params p;
    for (const auto& id : ids)
        if (util::is_uuid(id)) p.push_back(id);
    if (p.empty()) return {};
    return store::select_rows(store::session(), table, std::string(column) + " IN (" + store::placeholders(p.size()) + ")", p);
}

// The checks shared by the linked-records page and create-and-link.
struct FieldLink {
    Value field, relation;
    std::string linked_table;
};
// The message decides: when it is set, the FieldLink is filled only as far as the checks got, so
// callers must look at it before using the relation or the linked table.
std::pair<FieldLink, Message> field_link(const std::string& field_id) {
    FieldLink out;
    out.field = util::is_uuid(field_id) ? store::find_row(store::session(), "fields", Value(field_id)) : Value();
    if (out.field.is_null()) return {out, i18n::translate("field_does_not_exist")};
    if (!is_link_type(out.field)) return {out, i18n::translate("field_not_link_type")};
    out.linked_table = linked_table_id(out.field);
    if (out.linked_table.empty())
        return {out, i18n::translate("field_configuration_missing_linked_table_id")};
    out.relation = LinkService::get_link_relation_by_field(field_id, out.linked_table);
    if (out.relation.is_null()) return {out, i18n::translate("link_relation_does_not_exist")};
    return {out, std::nullopt};
}

}  // namespace

// Answers an object keyed by field id, each entry a list of links. A link from this record is
// listed under the relation's source field; a link to it is listed under the target field, if the
// relation is two-way. Failures are logged and answered with an empty object, so callers cannot
// tell them from a record without links. With use_cache false the cache is neither read nor
// written.
Value LinkService::get_record_links(const std::string& record_id, bool use_cache) {
    const std::string key = record_links_key(record_id);
    if (use_cache) {
        try {
            // A cached null counts as a miss, and the view is built from the database.
            if (auto cached = cache::cache().get(key); cached && !cached->is_null()) {
                QV_DEBUG("[LinkService] 从缓存获取记录 " + record_id + " 的关联数据");
                return *cached;
            }
        } catch (const std::exception& e) {
            // An unreadable cache is a miss: the links are read from the database.
            QV_WARNING_REPEATING(std::string("[LinkService] 读取关联缓存失败: ") + e.what());
        }
    }
    try {
        auto& s = store::session();
        // Returning here skips the cache write below, so an empty answer for an unknown record is
        // not kept and cannot hide the links of a record stored under that id later.
        if (!util::is_uuid(record_id) || store::find_row(s, "records", Value(record_id)).is_null())
            return Value::object();
        Value view = Value::object();
        FieldMemo memo;
        // Many link rows share a few relations, and a record can be linked through several fields,
        // so each row is fetched once per call. Null results are kept as well. References into an
        // unordered_map survive later insertions, which lets the loops hold rel while display adds
        // more records.
        std::unordered_map<std::string, Value> relations, records;
        auto relation = [&](const Value& id) -> const Value& {
            const std::string k = text_of(id);
            auto it = relations.find(k);
            if (it == relations.end()) it = relations.emplace(k, store::find_row(s, "link_relations", id)).first;
            return it->second;
        };
        auto record = [&](const Value& id) -> const Value& {
            const std::string k = text_of(id);
            auto it = records.find(k);
            if (it == records.end()) it = records.emplace(k, store::find_row(s, "records", id)).first;
            return it->second;
        };
        // A link whose record is gone still appears in the view, with the placeholder name.
        auto display = [&](const Value& rec, const std::string& field_id) {
            return rec.is_null() ? std::string(core::kUnnamedRecord) : get_link_display_value(rec, field_id, memo);
        };
        for (const auto& lv : store::select_rows(s, "link_values", "source_record_id = ?", {Value(record_id)})) {
            const Value& rel = relation(lv["link_relation_id"]);
            // A link value whose relation row is missing cannot be assigned to a field, so it is
            // left out.
            if (rel.is_null()) continue;
            const std::string field = text_of(rel["source_field_id"]);
            if (!view.contains(field)) view[field] = Value::array();
            view[field].push_back({{"link_value_id", lv["id"]},
                                   {"link_relation_id", lv["link_relation_id"]},
                                   {"target_record_id", lv["target_record_id"]},
                                   {"target_record", display(record(lv["target_record_id"]), field)},
                                   {"direction", "outgoing"}});
        }
        for (const auto& lv : store::select_rows(s, "link_values", "target_record_id = ?", {Value(record_id)})) {
            const Value& rel = relation(lv["link_relation_id"]);
            // On the receiving side a link is visible only through a two-way relation with a
            // target field; a one-way link adds nothing to the record it points to.
            if (rel.is_null() || rel["bidirectional"] != true || rel["target_field_id"].is_null()) continue;
            const std::string field = text_of(rel["target_field_id"]);
            if (!view.contains(field)) view[field] = Value::array();
            // The display text is worked out for the target field, so the settings of the field on
            // this record's side choose how the source record is shown.
            view[field].push_back({{"link_value_id", lv["id"]},
                                   {"link_relation_id", lv["link_relation_id"]},
                                   {"source_record_id", lv["source_record_id"]},
                                   {"source_record", display(record(lv["source_record_id"]), field)},
                                   {"direction", "incoming"}});
        }
        if (use_cache) {
            try {
                cache::cache().set(key, view, CACHE_TTL);
                QV_DEBUG("[LinkService] 缓存记录 " + record_id + " 的关联数据");
            } catch (const std::exception& e) {
                // A failed cache write is only logged: the view is complete and is still returned.
                QV_WARNING_REPEATING(std::string("[LinkService] 写入关联缓存失败: ") + e.what());
            }
        }
        return view;
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[LinkService] 获取记录关联信息失败: ") + e.what());
        return Value::object();
    }
}

std::unordered_map<std::string, LinkService::FieldLinkIds> LinkService::record_link_ids(
    const std::vector<std::string>& record_ids) {
    std::unordered_map<std::string, FieldLinkIds> out;
    if (record_ids.empty()) return out;
    out.reserve(record_ids.size());
    // Each requested id gets its entry up front. Records without links, malformed ids and a failed
    // read thus come back as empty entries instead of missing ones, and append uses the entries to
    // recognise the records it may fill.
    for (const auto& id : record_ids) out.try_emplace(id);
    try {
        auto& s = store::session();
        // Only the three id columns are read: a page's link rows are many and small. Both
        // directions come in one statement (one round trip); the last column tells them apart.
        store::Params wanted;
        for (const auto& id : record_ids)
            if (util::is_uuid(id)) wanted.push_back(id);
        if (wanted.empty()) return out;
        // On PostgreSQL the ids go as one array: a list of a hundred placeholders costs more to
        // plan than the lookups themselves, and is matched by comparing each row with every id.
        store::Params params;
        std::string in;
        if (s.dialect() == store::Dialect::PostgreSQL) {
            // For ids a and b the text grows from { to {"a" to {"a","b"}. A size above 1 means an
            // id already follows the brace, so a comma is due.
            std::string array = "{";
            // Each id quoted: it is read as the same text a placeholder of its own would carry.
            for (const auto& id : wanted)
                array += (array.size() > 1 ? ",\"" : "\"") + text_of(id) + "\"";
            array += "}";
            // The array is bound twice because the condition stands in both halves of the UNION
            // ALL, each with one placeholder.
            params = {Value(array), Value(array)};
            in = " IN (SELECT unnest(CAST(? AS uuid[])))";
        } else {
            params = wanted;
            // Here each half has a placeholder per id, so the whole list is repeated: for a and b
            // the parameters are a, b, a, b.
            params.insert(params.end(), wanted.begin(), wanted.end());
            in = " IN (" + store::placeholders(wanted.size()) + ")";
        }
        // A link between two requested records is returned twice, marked 0 and 1, and each copy
        // serves the record at its own end. The column order matters, since the code below reads
        // the cells by position.
        const std::vector<store::Row> rows =
            s.execute(
                 "SELECT link_relation_id, source_record_id, target_record_id, 0 FROM link_values "
                 "WHERE source_record_id" +
                     in +
                     " UNION ALL SELECT link_relation_id, source_record_id, target_record_id, 1 "
                     "FROM link_values WHERE target_record_id" +
                     in,
                 params)
                .rows;
        // The marker is accepted both as a number and as the text "1", so the result does not
        // depend on how the driver hands over a literal.
        auto incoming = [](const store::Row& lv) {
            return lv[3].is_number() ? lv[3].get<double>() != 0 : text_of(lv[3]) == "1";
        };
        std::vector<std::string> rel_ids;
        rel_ids.reserve(rows.size());
        for (const auto& lv : rows) rel_ids.push_back(text_of(lv[0]));
        // std::unique removes only neighbouring duplicates, so the sort has to come first: 3, 1, 3
        // becomes 1, 3, 3 and then 1, 3. The relations query then asks for each id once.
        std::sort(rel_ids.begin(), rel_ids.end());
        rel_ids.erase(std::unique(rel_ids.begin(), rel_ids.end()), rel_ids.end());
        // relation id -> the field its outgoing rows fill, and the field its incoming rows fill
        // (two-way relations only)
        std::unordered_map<std::string, std::pair<std::string, std::optional<std::string>>>
            relations;
        for (auto& rel : rows_by_ids("link_relations", "id", rel_ids)) {
            std::optional<std::string> back;
            if (rel["bidirectional"] == true && !rel["target_field_id"].is_null())
                back = text_of(rel["target_field_id"]);
            relations[text_of(rel["id"])] = {text_of(rel["source_field_id"]), std::move(back)};
        }
        auto append = [&](const std::string& record, const std::string& field, const Value& id) {
            auto at = out.find(record);
            if (at == out.end()) return;
            std::vector<Value>& list = at->second[field];
            // The same id can arrive by two ways. Take a relation from field F to field G and its
            // reverse from G to F, with a link stored in both: record b then gets a under G from
            // its own outgoing row and again from the incoming one. The second is dropped, and the
            // first keeps its position.
            for (const auto& x : list)
                if (x == id) return;
            list.push_back(id);
        };
        // Outgoing rows first, then incoming ones, each in the order read.
        for (const bool in_rows : {false, true})
            for (const auto& lv : rows) {
                if (incoming(lv) != in_rows) continue;
                auto it = relations.find(text_of(lv[0]));
                // Rows whose relation could not be loaded are skipped, as in get_record_links.
                if (it == relations.end()) continue;
                if (!in_rows) {
                    // An outgoing row puts the target id (column 2) on the source record's list
                    // under the source field; the branch below does the reverse, and adds nothing
                    // when the relation has no field for incoming links.
                    append(text_of(lv[1]), it->second.first, lv[2]);
                } else if (it->second.second) {
                    append(text_of(lv[2]), *it->second.second, lv[1]);
                }
            }
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[LinkService] batch_get_record_link_ids failed: ") + e.what());
    }
    return out;
}

Value LinkService::batch_get_record_link_ids(const std::vector<std::string>& record_ids) {
    Value out = Value::object();
    // The returned map is a temporary that lives until the loop ends, and nothing else uses it, so
    // the id lists can be moved into the JSON instead of copied.
    for (auto& [record, fields] : record_link_ids(record_ids)) {
        Value& entry = out[record] = Value::object();
        for (auto& [field, ids] : fields) entry[field] = Value(std::move(ids));
    }
    return out;
}

// Tries several rules in turn and returns the first that yields text: the link field's own display
// field, the display field set on its inverse, the first plain value of the record, and last the
// table's primary value. A record that is no object, or an exception, gives the placeholder name,
// so one bad record does not spoil a whole view.
std::string LinkService::get_link_display_value(const Value& target_record, const std::string& field_id,
                                                FieldMemo& memo) {
    try {
        if (!target_record.is_object()) return core::kUnnamedRecord;
        const Value values = core::json_or(core::member(target_record, "values"), Value::object());
        const Value& link = memo_field(field_id, memo);
        if (link.is_object()) {
            const Value display = link_setting(link, "displayFieldId", "display_field_id");
            if (!core::is_empty_value(display)) {
                const std::string d = text_of(display);
                // When the record has no value for the display field, or format_display finds its
                // text empty, control falls through to the next rule.
                if (values.is_object() && values.contains(d))
                    if (auto text = format_display(values[d], d, memo)) return *text;
            }
            const Value inverse = link_setting(link, "inverseFieldId", "inverse_field_id");
            if (!core::is_empty_value(inverse)) {
                const Value& inv = memo_field(text_of(inverse), memo);
                if (inv.is_object()) {
                    const Value d2 = link_setting(inv, "displayFieldId", "display_field_id");
                    if (!core::is_empty_value(d2)) {
                        const std::string d = text_of(d2);
                        if (values.is_object() && values.contains(d))
                            if (auto text = format_display(values[d], d, memo)) return *text;
                    }
                }
            }
        }
        // Lists and objects are passed over here because they have no plain text of their own; 0
        // and false do count as values. Which value is first depends on the iteration order of the
        // JSON object.
        if (values.is_object())
            for (const auto& [k, v] : values.items())
                if (!v.is_null() && v != "" && !v.is_array() && !v.is_object()) return core::value_text(v);
        // The table row is read only when the earlier rules have given nothing, which spares a
        // query for most configured links.
        Value table = store::find_row(store::session(), "tables", core::member(target_record, "table_id"));
        return core::get_primary_value(target_record, table);
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[LinkService] 获取显示值失败: ") + e.what());
        return core::kUnnamedRecord;
    }
}

// Turns a stored select value into the names of its options. A key that matches no option is
// returned unchanged, and without usable options the value's plain text is used, so a removed
// option still shows something.
std::string LinkService::format_select_display_value(const Value& raw, const Value& field) {
    auto plain = [&]() { return raw.is_null() ? std::string() : core::value_text(raw); };
    if (!field.is_object()) return plain();
    const Value& options = core::member(field, "options");
    if (!options.is_object() || options.empty()) return plain();
    Value choices;
    // Options may be listed under either key; "choices" is tried first, and the first one that is
    // not empty wins.
    for (const char* k : {"choices", "options"})
        if (options.contains(k) && !core::is_empty_value(options[k])) {
            choices = options[k];
            break;
        }
    if (!choices.is_array()) return plain();
    std::unordered_map<std::string, std::string> names;
    for (const auto& c : choices) {
        if (!c.is_object()) continue;
        const std::string id = c.contains("id") ? text_of(c["id"]) : "";
        const std::string name = c.contains("name") ? text_of(c["name"]) : "";
        // Ids and names both lead to the name, so a value stored in either form resolves. An
        // option with id o1 and name Open gives o1 -> Open and Open -> Open; an option o2 without
        // a name gives o2 -> o2. Empty keys are never entered, so looking up an empty text returns
        // an empty text.
        if (!id.empty()) names[id] = name.empty() ? id : name;
        if (!name.empty()) names[name] = name;
    }
    auto lookup = [&](const std::string& key) {
        auto it = names.find(key);
        return it == names.end() ? key : it->second;
    };
    const Value& type = field["type"];
    if (type == "single_select") {
        Value v = raw;
        // An object value is reduced to its name or, failing that, its id. The conditional yields
        // a copy, because its second branch is a temporary, so v can be overwritten with its own
        // member.
        if (v.is_object()) v = !core::is_empty_value(v.value("name", Value())) ? v["name"] : v.value("id", Value());
        return lookup(v.is_null() ? std::string() : core::value_text(v));
    }
    if (type == "multi_select") {
        std::vector<Value> items;
        // A list may be stored as an array, as JSON text or as comma-separated text. The comma
        // split is used only for text that does not parse as JSON; a value of another kind leaves
        // items empty and gives an empty text.
        if (raw.is_array()) {
            items.assign(raw.begin(), raw.end());
        } else if (raw.is_string()) {
            Value parsed;
            if (util::parse_stored_json(raw.get<std::string>(), parsed)) {
                if (parsed.is_array()) items.assign(parsed.begin(), parsed.end());
            } else {
                const std::string s = raw.get<std::string>();
                std::size_t start = 0;
                // The condition includes start == size for a trailing comma. "a, b," gives "a"
                // from 0 and "b" from 2; then start is 5, the length, where substr returns an
                // empty part that is dropped before the loop breaks.
                while (start <= s.size()) {
                    std::size_t comma = s.find(',', start);
                    std::string part = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                    part.erase(0, part.find_first_not_of(" \t\r\n"));
                    // For a blank part the erase above has removed everything. find_last_not_of
                    // then returns npos, npos + 1 wraps to 0, and erase(0) on an empty string does
                    // nothing.
                    part.erase(part.find_last_not_of(" \t\r\n") + 1);
                    if (!part.empty()) items.push_back(part);
                    if (comma == std::string::npos) break;
                    start = comma + 1;
                }
            }
        }
        std::string out;
        for (const auto& item : items) {
            std::string shown;
            if (item.is_object()) {
                const std::string name = item.contains("name") ? text_of(item["name"]) : "";
                const std::string id = item.contains("id") ? text_of(item["id"]) : "";
                // An item's own name wins, then the option name for its id, then the id itself.
                // The count test keeps operator[] from adding an empty name for an unknown id.
                shown = !name.empty() ? name : (names.count(id) ? names[id] : id);
            } else {
                shown = lookup(core::value_text(item));
            }
            if (!out.empty()) out += ", ";
            out += shown;
        }
        return out;
    }
    return plain();
}

// A field that fails its checks is answered with null and a message, while an exception is logged
// and passed on. Only links that start at this record under the field's own relation are listed.
std::pair<Value, Message> LinkService::get_linked_records_detail(const std::string& record_id,
                                                                 const std::string& field_id, long long page,
                                                                 long long per_page,
                                                                 const std::optional<std::string>& keyword) {
    try {
        auto [fl, refusal] = field_link(field_id);
        if (refusal) return {nullptr, refusal};
        auto& s = store::session();
        std::vector<std::string> ids;
        for (const auto& lv : store::select_rows(s, "link_values", "link_relation_id = ? AND source_record_id = ?",
                                                 {fl.relation["id"], Value(record_id)}))
            ids.push_back(text_of(lv["target_record_id"]));
        // The linked records are loaded whole, then filtered and cut to a page in memory, so total
        // counts the matches of the keyword and not just the page. Links to records that no longer
        // exist do not count.
        std::vector<Value> records = rows_by_ids("records", "id", ids);
        if (keyword && !keyword->empty()) {
            const std::string needle = core::lower(*keyword);
            Value table = store::find_row(s, "tables", Value(fl.linked_table));
            // Keeps records whose primary value contains the keyword, ignoring case; the table row
            // is needed to know which value is the primary one.
            std::erase_if(records, [&](const Value& r) {
                return core::lower(core::get_primary_value(r, table)).find(needle) == std::string::npos;
            });
        }
        // Both values are corrected before the offset is worked out, and the answer reports the
        // corrected ones: page 0 with per_page 0 comes back as page 1 with 50.
        if (page < 1) page = 1;
        if (per_page < 1) per_page = 50;
        Value items = Value::array();
        const long long total = static_cast<long long>(records.size());
        const long long first = core::page_offset(page, per_page);
        // With first = 40, per_page = 20 and total = 47, indexes 40 to 46 are taken; a page past
        // the end gives an empty list with the true total. Comparing i - first avoids the sum
        // first + per_page, which could overflow for a huge per_page.
        for (long long i = first; i < total && i - first < per_page; ++i) {
            const Value& r = records[static_cast<std::size_t>(i)];
            items.push_back({{"id", r["id"]},
                             {"values", core::json_or(r["values"], Value::object())},
                             {"created_at", core::iso_time(r["created_at"])},
                             {"updated_at", core::iso_time(r["updated_at"])}});
        }
        Value fields = Value::array();
        for (const auto& f : tables::FieldService::get_all_fields(fl.linked_table)) fields.push_back(core::field_to_dict(f));
        return {Value{{"records", items},
                      {"fields", fields},
                      {"total", total},
                      {"page", page},
                      {"per_page", per_page},
                      {"link_relation", core::link_relation_to_dict(s, fl.relation)}},
                std::nullopt};
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[LinkService] 获取关联记录详情失败: ") + e.what());
        throw;
    }
}

std::pair<Value, Message> LinkService::create_and_link_record(const std::string& source_record_id,
                                                              const std::string& field_id, const Value& values,
                                                              const std::optional<std::string>& user_id) {
    try {
        auto [fl, refusal] = field_link(field_id);
        if (refusal) return {nullptr, refusal};
        auto& s = store::session();
        std::vector<std::string> targets;
        for (const auto& lv : store::select_rows(s, "link_values", "link_relation_id = ? AND source_record_id = ?",
                                                 {fl.relation["id"], Value(source_record_id)}))
            targets.push_back(text_of(lv["target_record_id"]));
        // Refuses before a record is created. These targets were read before the unit began, so
        // the unit does not reuse them: edit_link_values hands its callback the current list.
        if (fl.relation["relationship_type"] == "one_to_one" && !targets.empty())
            return {nullptr, i18n::translate("one_one_link_link_one_record")};
        // The record and its link are one unit, run again whole when it meets concurrent work: a
        // refused link leaves no record behind, and the record's announcements wait for the commit.
        struct Refused {  // a refused link, thrown so that the unit rolls back whole
            Message message;
        };
        std::pair<Value, std::vector<Value>> made;
        try {
            // The lambda may run more than once, so it must not change anything outside itself.
            // The record, its id and the link are made anew in each run and leave only through the
            // return value.
            made = store::atomic_unit([&] {
                Value record = tables::RecordService::create_record(
                    fl.linked_table, tables::OrderedValues(values), user_id);
                const std::string new_id = text_of(record["id"]);
                // The new record joins the targets as they stand once the source is locked.
                auto [ok, message] = edit_link_values(
                    text_of(fl.relation["id"]), source_record_id,
                    [&](std::vector<std::string> current) {
                        current.push_back(new_id);
                        return current;
                    },
                    user_id);
                if (!ok)
                    throw Refused{i18n::translate("link_creation_failed",
                                                  Value::array({message.value_or("")}))};
                // edit_link_values reports only success and a message, so the new link row is read
                // back, inside the same unit, for the answer.
                auto link = store::select_rows(
                    s, "link_values",
                    "link_relation_id = ? AND source_record_id = ? AND target_record_id = ?",
                    {fl.relation["id"], Value(source_record_id), Value(new_id)}, "", 1);
                return std::pair{std::move(record), std::move(link)};
            });
        } catch (const Refused& refused) {
            // Refused does not derive from std::exception, so the outer handler would let it
            // through; it has to become a message here.
            return {nullptr, refused.message};
        }
        auto& [record, link] = made;
        Value table = store::find_row(s, "tables", record["table_id"]);
        return {Value{{"record", core::record_to_dict(record, table)},
                      {"link_value",
                       link.empty() ? Value() : core::link_value_to_dict(s, link.front())}},
                std::nullopt};
    } catch (const std::exception& e) {
        // The session is rolled back before the exception goes on, so the caller gets the original
        // error and a session without leftovers of the failed work.
        store::rollback_quietly();
        QV_ERROR(std::string("[LinkService] 创建并关联记录失败: ") + e.what());
        throw;
    }
}

}  // namespace quorvel::links
