/*
 * Keeps links between records in two places that have to agree: rows of link_values, and the list
 * of ids each linked record holds in its values under the link field. Relations say which field of
 * which table links where, and a two-way relation has a second, mirrored relation whose rows and
 * field values follow the first. A change of links runs in one write unit that locks the affected
 * records, compares stored with wanted targets, writes the difference and then brings the reverse
 * side into line. Two helper styles serve this: free functions that read and write the session
 * directly, and a batch that collects changes to rows already locked. Cached link lists are
 * dropped after the change, and a cache failure is logged without failing the write.
 */
#include "links/link_service.h"

#include <algorithm>
#include <map>
#include <set>

#include "cache/cache.h"
#include "cache/redis.h"
#include "core/records.h"
#include "core/views.h"
#include "i18n/i18n.h"
#include "store/database.h"
#include "store/unit_of_work.h"
#include "util/log.h"
#include "util/log_repeating.h"
#include "util/time.h"
#include "util/uuid.h"
#include "core/link_settings.h"
#include "core/record_locks.h"

namespace quorvel::links {

namespace {

using core::text_of;

// The row with that id, or null; a text that is not a UUID names no row.
Value find(const char* table, const std::string& id) {
    if (!util::is_uuid(id)) return nullptr;
    return store::find_row(store::session(), table, Value(id));
}

// Brings a field's value to list form: an array stays as it is, an empty value gives an empty
// array, and a lone value such as "a" becomes ["a"], so that a value stored as a scalar is not
// lost when an id is added.
Value as_list(const Value& v) {
    if (v.is_array()) return v;
    if (core::is_empty_value(v)) return Value::array();
    return Value::array({v});
}

// A link value's list of ids with `id` in it (added at the end when it was not).
Value with_id(const Value& cur, const std::string& id) {
    // Works on a copy, so the value passed in is unchanged. With ["a","b"], adding "b" returns the
    // same list, while adding "c" gives ["a","b","c"]; a repeated sync therefore adds nothing.
    Value list = as_list(cur);
    for (const auto& x : list)
        if (text_of(x) == id) return list;
    list.push_back(id);
    return list;
}

// A link value's list of ids without `id`; a value that is not a list is left as it is.
Value without_id(const Value& cur, const std::string& id) {
    if (!cur.is_array()) return cur;
    Value out = Value::array();
    for (const auto& x : cur)
        if (text_of(x) != id) out.push_back(x);
    return out;
}

// Rewrites one record's values under one field with `change` applied to the current value.
template <class F>
void rewrite_field(const std::string& record_id, const std::string& field_id, F change) {
    // The record is read anew on each call, so a change made earlier in the same transaction is
    // kept. The whole values object is written back, not just one field, so the caller must hold
    // the record's lock or another writer's change to a different field could be overwritten.
    auto& s = store::session();
    Value rec = store::find_row(s, "records", Value(record_id));
    if (rec.is_null()) return;
    // Values that are missing or not an object are treated as an empty object, so the write below
    // has something to add the field to.
    Value values = core::json_or(rec["values"], Value::object());
    if (!values.is_object()) values = Value::object();
    // A field the record does not have yet reaches the change function as null, which is a case
    // each change function has to accept.
    Value current = values.contains(field_id) ? values[field_id] : Value();
    values[field_id] = change(current);
    store::update_row(s, "records", Value(record_id), {{"values", values}});
}

// Takes one id out of a record's link field, whether the field holds a list or a single string. It
// differs from without_id, which leaves a single string alone.
void remove_id_from(const std::string& record_id, const std::string& field_id, const std::string& id) {
    rewrite_field(record_id, field_id, [&](const Value& cur) -> Value {
        if (cur.is_array()) {
            Value out = Value::array();
            for (const auto& x : cur)
                if (text_of(x) != id) out.push_back(x);
            return out;
        }
        // A single string equal to the id is cleared to null, not to an empty list; any other
        // scalar stays as it was.
        if (cur.is_string() && cur.get<std::string>() == id) return nullptr;
        return cur;
    });
}

// Reads the targets from the link rows, not from the record's field value. The query asks for no
// order, so callers can't rely on one.
std::vector<std::string> current_targets(const std::string& relation_id, const std::string& source_id) {
    std::vector<std::string> out;
    for (const auto& lv : store::select_rows(store::session(), "link_values",
                                             "link_relation_id = ? AND source_record_id = ?",
                                             {Value(relation_id), Value(source_id)}))
        out.push_back(text_of(lv["target_record_id"]));
    return out;
}

// The id of the reverse relation of a two-way relation, when there is one yet.
std::optional<std::string> reverse_relation_id(const Value& relation) {
    // A relation without a target field has no field on the other side to mirror into, so it
    // cannot have a reverse.
    if (relation["target_field_id"].is_null()) return std::nullopt;
    // The reverse is recognised by its swapped field pair: for a relation from field F to field G
    // it is the one from G to F. A relation whose two fields are the same therefore finds itself.
    auto found = store::select_rows(
        store::session(), "link_relations", "source_field_id = ? AND target_field_id = ?",
        {relation["target_field_id"], relation["source_field_id"]}, "", 1);
    if (found.empty()) return std::nullopt;
    return text_of(found.front()["id"]);
}

// Ids in their first order, repeats removed.
std::vector<std::string> distinct(const std::vector<std::string>& ids) {
    // Compares exact text, so two spellings of one UUID both stay. The search is linear for each
    // id, which keeps the first order without a second container: b, a, b gives b, a.
    std::vector<std::string> out;
    for (const auto& id : ids)
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    return out;
}

// Reverse side of a two-way relation for one source record (inside the caller's transaction).
void sync_reverse(const Value& relation, const std::string& source_id, const std::vector<std::string>& targets) {
    // One-way relations have nothing to mirror. The target list given here must be complete for
    // the source, because reverse links from records outside it are deleted below.
    if (relation["target_field_id"].is_null()) return;
    auto& s = store::session();
    const std::string fwd_source_field = text_of(relation["source_field_id"]);
    const std::string fwd_target_field = text_of(relation["target_field_id"]);
    try {
        auto found = store::select_rows(s, "link_relations", "source_field_id = ? AND target_field_id = ?",
                                        {Value(fwd_target_field), Value(fwd_source_field)}, "", 1);
        Value reverse;
        // The reverse relation is made on first use, with tables and fields swapped and the type
        // inverted: a one_to_many relation from table A to table B gets a many_to_one relation
        // from B to A. Later calls find this row through the same query.
        if (found.empty()) {
            const std::string type = text_of(relation["relationship_type"]);
            const std::string inverse = LinkService::get_inverse_relationship_type(type);
            reverse = store::insert_row(s, "link_relations",
                                        {{"source_table_id", relation["target_table_id"]},
                                         {"target_table_id", relation["source_table_id"]},
                                         {"source_field_id", relation["target_field_id"]},
                                         {"target_field_id", relation["source_field_id"]},
                                         {"relationship_type", inverse},
                                         {"bidirectional", true}});
            QV_INFO("[_sync_bidirectional_links] 创建反向关联关系: 正向类型=" + type + ", 反向类型=" + inverse);
        } else {
            reverse = found.front();
        }
        const std::string reverse_id = text_of(reverse["id"]);
        std::set<std::string> target_set(targets.begin(), targets.end());
        for (const auto& target : targets) {
            // A target whose record is gone gets neither a reverse row nor a field value.
            if (find("records", target).is_null()) continue;
            auto existing = store::select_rows(s, "link_values",
                                               "link_relation_id = ? AND source_record_id = ? AND target_record_id = ?",
                                               {Value(reverse_id), Value(target), Value(source_id)}, "", 1);
            // The row is inserted just when it is missing, so running the sync twice does not
            // duplicate it.
            if (existing.empty())
                store::insert_row(s, "link_values", {{"link_relation_id", reverse_id},
                                                     {"source_record_id", target},
                                                     {"target_record_id", source_id}});
            // The field value is rewritten even if the reverse row already existed, which restores
            // an id that was missing from the target's list.
            rewrite_field(target, fwd_target_field,
                          [&](const Value& cur) { return with_id(cur, source_id); });
        }
        // Second half: reverse links that still name the source but whose record is no longer a
        // target are removed, row and field value both. With targets {B} and reverse links from B
        // and C, C loses its link. The rows just inserted are read here too and kept, since their
        // records are in the target set.
        for (const auto& lv : store::select_rows(s, "link_values", "link_relation_id = ? AND target_record_id = ?",
                                                 {Value(reverse_id), Value(source_id)})) {
            const std::string other = text_of(lv["source_record_id"]);
            if (target_set.count(other)) continue;
            s.execute("DELETE FROM link_values WHERE id = ?", {lv["id"]});
            rewrite_field(other, fwd_target_field,
                          [&](const Value& cur) { return without_id(cur, source_id); });
        }
        QV_INFO("[LinkService] 双向关联同步完成: link_relation=" + text_of(relation["id"]));
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[LinkService] 双向关联同步失败: ") + e.what());
        // Passed on so that the caller's transaction fails as a whole and does not commit a
        // forward side without its reverse.
        throw;
    }
}

// The text two spellings of one record id share.
std::string canonical(const std::string& id) {
    // A text that is not a UUID is returned unchanged, so it can still be used as a key and simply
    // compares as itself.
    return util::canonical_uuid(id).value_or(id);
}

// The records one link write rewrites, read as they were locked and written once each,
// together with the write's link rows, in one batch of statements: while a write holds
// its records, each round trip to the database is one more wait for the writers queued behind.
class RecordEdits {
public:
    // `rows`: the stored rows of the records, every one of them locked.
    RecordEdits(store::Session& s, std::vector<Value> rows) : s_(s) {
        for (auto& row : rows) {
            // The key is computed before the row is moved into the map. If the same record is
            // given twice, emplace keeps the first row.
            std::string id = canonical(text_of(row["id"]));
            rows_.emplace(std::move(id), std::move(row));
        }
    }
    // The stored row of a record, or null when there is none.
    const Value* find(const std::string& id) const {
        // The pointer leads into the map. No entry is removed during the object's life, so it
        // stays valid, and it shows values as changed by later rewrites, not just as read.
        const auto it = rows_.find(canonical(id));
        return it == rows_.end() ? nullptr : &it->second;
    }
    // Sets a record's value under `field_id` to `change` of its current one; a record that is
    // not there is left alone.
    template <class F>
    void rewrite(const std::string& id, const std::string& field_id, F change) {
        const auto it = rows_.find(canonical(id));
        if (it == rows_.end()) return;
        // Changes are made to the row held in memory, so several rewrites of one record add up.
        // When a record links to itself, its forward field and its reverse field are changed on
        // the same row and leave in one update.
        Value values = core::json_or(it->second["values"], Value::object());
        if (!values.is_object()) values = Value::object();
        Value current = values.contains(field_id) ? values[field_id] : Value();
        values[field_id] = change(current);
        it->second["values"] = std::move(values);
        // Each record is noted once however often it is rewritten, so it gets a single update
        // carrying its final values.
        if (std::find(rewritten_.begin(), rewritten_.end(), it->first) == rewritten_.end())
            rewritten_.push_back(it->first);
    }
    // Only queues the statement; nothing reaches the database before write(). A query made in
    // between does not see the change.
    void add(std::string sql, store::Params params) {
        statements_.emplace_back(std::move(sql), std::move(params));
    }
    // Runs the statements added and one update of each record rewritten.
    void write() {
        // Updates are built here, not in rewrite(), because only now are the final values known.
        // They follow the queued link row statements in the batch.
        for (const auto& id : rewritten_) {
            const Value& row = rows_.at(id);
            auto update = store::update_sql("records", row["id"], {{"values", row["values"]}});
            // An update with no SQL text has nothing to run and is left out of the batch.
            if (!update.first.empty()) statements_.push_back(std::move(update));
        }
        // Cleared so that another call to write() sends just what was added since.
        rewritten_.clear();
        if (!statements_.empty()) s_.execute_batch(statements_);
        statements_.clear();
    }

private:
    // Held by reference, so the session has to outlive this object.
    store::Session& s_;
    std::map<std::string, Value> rows_;  // by canonical id
    // Keys of changed rows in the order of their first change, which is also the order of the
    // updates.
    std::vector<std::string> rewritten_;
    std::vector<std::pair<std::string, store::Params>> statements_;
};

// sync_reverse for a write that knows the reverse relation (other than its own) and the sources
// of the reverse links naming `source_id` as they stood before it: the reverse side's changes
// join the write's batch.
void sync_reverse_known(RecordEdits& edits, const Value& relation, const std::string& reverse_id,
                        const std::string& source_id, const std::vector<std::string>& targets,
                        const std::vector<std::string>& reverse_sources) {
    const std::string fwd_target_field = text_of(relation["target_field_id"]);
    // Both sets hold canonical ids, so a target and a reverse source written in different
    // spellings still match. `named` starts with the records that already have a reverse link to
    // the source.
    std::set<std::string> target_set, named;
    for (const auto& t : targets) target_set.insert(canonical(t));
    for (const auto& r : reverse_sources) named.insert(canonical(r));
    for (const auto& target : targets) {
        // A record that was not among the locked rows does not exist here, so it gets no reverse
        // row.
        if (!edits.find(target)) continue;
        // The insert into the set doubles as the test: it succeeds just for a target that had no
        // reverse link. With reverse sources {B} and targets B and C, only C gets a new row, and a
        // second C in the list would not add another.
        if (named.insert(canonical(target)).second) {
            auto insert = store::prepare_insert("link_values", {{"link_relation_id", reverse_id},
                                                                {"source_record_id", target},
                                                                {"target_record_id", source_id}});
            edits.add(std::move(insert.sql), std::move(insert.params));
        }
        edits.rewrite(target, fwd_target_field,
                      [&](const Value& cur) { return with_id(cur, source_id); });
    }
    for (const auto& other : reverse_sources) {
        // Reverse links from records that are still targets stay. The others lose the row and the
        // id in their field; the row is named by its three ids because the reading of the links
        // did not fetch its own id.
        if (target_set.count(canonical(other))) continue;
        edits.add(
            "DELETE FROM link_values WHERE link_relation_id = ? AND source_record_id = ? AND "
            "target_record_id = ?",
            {Value(reverse_id), Value(other), Value(source_id)});
        edits.rewrite(other, fwd_target_field,
                      [&](const Value& cur) { return without_id(cur, source_id); });
    }
    QV_INFO("[LinkService] 双向关联同步完成: link_relation=" + text_of(relation["id"]));
}

}  // namespace

// ------------------------------------------------------------------ settings and locks

// ------------------------------------------------------------------ cache

std::string LinkService::record_links_key(const std::string& record_id) {
    // The key shape is repeated as a pattern in invalidate_all_record_links_cache; the two have to
    // change together or the full clearing will miss entries. The id is used as spelled, so
    // another spelling gives another key.
    return std::string(CACHE_PREFIX) + "record:" + record_id + ":links";
}
std::string LinkService::field_relation_key(const std::string& field_id) {
    return std::string(CACHE_PREFIX) + "field:" + field_id + ":relation";
}

// A failure is logged and swallowed: by the time callers here clear the cache, the database change
// has been made, and a cache error should not turn it into a failed write.
void LinkService::invalidate_record_links_cache(const std::string& record_id) {
    try {
        cache::cache().remove(record_links_key(record_id));
    } catch (const std::exception& e) {
        QV_WARNING_REPEATING(std::string("[LinkService] 清除关联缓存失败: ") + e.what());
    }
}

// Concerns the entry for a field's relation, which is separate from the links of records. Errors
// are handled as for the record links.
void LinkService::invalidate_field_relation_cache(const std::string& field_id) {
    try {
        cache::cache().remove(field_relation_key(field_id));
    } catch (const std::exception& e) {
        QV_WARNING_REPEATING(std::string("[LinkService] 清除关联缓存失败: ") + e.what());
    }
}

// Walks the Redis keys in steps with SCAN and deletes each page of matches. Without a Redis client
// it does nothing, so entries kept in any other store are not reached.
void LinkService::invalidate_all_record_links_cache() {
    auto redis = cache::redis_client();
    if (!redis) return;
    long long count = 0;
    try {
        std::string cursor = "0";
        const std::string pattern = std::string(CACHE_PREFIX) + "record:*:links";
        // SCAN starts with cursor "0" and is finished when the server returns "0" again. A page
        // may be empty before that, so an empty page must not end the loop. COUNT is a hint for
        // the work per step, not a limit on results.
        do {
            Value reply = redis->command({"SCAN", cursor, "MATCH", pattern, "COUNT", "100"});
            // A reply that is not the pair of cursor and keys gives no cursor to go on with, so
            // the walk stops there.
            if (!reply.is_array() || reply.size() < 2) break;
            cursor = text_of(reply[0]);
            std::vector<std::string> del{"DEL"};
            for (const auto& k : reply[1]) del.push_back(text_of(k));
            // DEL without a key is an error in Redis, hence the test. The first element is the
            // command itself: a list of 4 means 3 keys. The count is of keys sent for deletion,
            // not of those the server reports as removed.
            if (del.size() > 1) {
                redis->command(del);
                count += static_cast<long long>(del.size() - 1);
            }
        } while (cursor != "0");
        QV_INFO("[LinkService] 已清除所有记录关联缓存，共 " + std::to_string(count) + " 条");
    } catch (const std::exception& e) {
        QV_WARNING_REPEATING(std::string("[LinkService] Redis 清除关联缓存失败: ") + e.what());
    }
}

// ------------------------------------------------------------------ relations

std::string LinkService::get_inverse_relationship_type(const std::string& type) {
    // The types with equal ends are their own inverse, and the two uneven ones swap. An unknown
    // type is answered with one_to_many, so callers that must refuse it have to ask
    // is_relationship_type first.
    if (type == "one_to_one") return "one_to_one";
    if (type == "one_to_many") return "many_to_one";
    if (type == "many_to_one") return "one_to_many";
    if (type == "many_to_many") return "many_to_many";
    return "one_to_many";
}

bool LinkService::is_relationship_type(const std::string& type) {
    return type == "one_to_one" || type == "one_to_many" || type == "many_to_one" || type == "many_to_many";
}

// Looks for another link field between the same two tables, in the same direction, that has a
// different relationship type. The first one found is reported with its field name and type. Ids
// that are not UUIDs and database errors are both answered with "no conflict", the latter after a
// log entry.
std::pair<bool, Message> LinkService::check_relationship_conflict(const std::string& source_table_id,
                                                                  const std::string& target_table_id,
                                                                  const std::string& relationship_type,
                                                                  const std::optional<std::string>& exclude_field_id) {
    try {
        if (!util::is_uuid(source_table_id) || !util::is_uuid(target_table_id)) return {false, std::nullopt};
        for (const auto& rel : store::select_rows(store::session(), "link_relations",
                                                  "source_table_id = ? AND target_table_id = ?",
                                                  {Value(source_table_id), Value(target_table_id)})) {
            const std::string field_id = text_of(rel["source_field_id"]);
            // Lets the caller leave out one field, so that its own relation does not count as a
            // conflict.
            if (exclude_field_id && field_id == *exclude_field_id) continue;
            const std::string type = text_of(rel["relationship_type"]);
            // Several fields may link the same tables as long as their type is the same: with an
            // existing one_to_many, another one_to_many passes and many_to_many is refused.
            if (type == relationship_type) continue;
            // The relation may name a field that can't be found; the message then uses a
            // placeholder name so the conflict is still reported.
            Value field = find("fields", field_id);
            const std::string name = field.is_null() ? "未知字段" : text_of(field["name"]);
            return {true,
                    i18n::translate("link_conflict_existing_type", Value::array({name, type}))};
        }
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[LinkService] 检查关联冲突失败: ") + e.what());
    }
    return {false, std::nullopt};
}

// Checks the input in order, from required keys through field, tables and type, and returns the
// first refusal as a message with a null relation. Refusals are ordinary results; exceptions are
// rolled back, logged and passed on.
std::pair<Value, Message> LinkService::create_link_relation(const Value& data) {
    for (const char* key : {"source_table_id", "target_table_id", "source_field_id"})
        if (!data.contains(key))
            return {nullptr, i18n::translate("missing_required_field", Value::array({key}))};
    auto& s = store::session();
    try {
        Value field = find("fields", text_of(data["source_field_id"]));
        if (field.is_null()) return {nullptr, i18n::translate("field_does_not_exist")};
        if (!is_link_type(field)) return {nullptr, i18n::translate("field_not_link_type")};
        if (find("tables", text_of(data["source_table_id"])).is_null())
            return {nullptr, i18n::translate("source_table_does_not_exist")};
        if (find("tables", text_of(data["target_table_id"])).is_null())
            return {nullptr, i18n::translate("target_table_does_not_exist")};
        // Without a type in the data the relation becomes one_to_many. A type that is present but
        // not a string is refused, and text_of lets the message show it anyway.
        const Value type = data.value("relationship_type", Value("one_to_many"));
        if (!type.is_string() || !is_relationship_type(type.get<std::string>()))
            return {nullptr, i18n::translate("invalid_link_type", Value::array({text_of(type)}))};
        // Asking again for the same field and target table returns the stored relation as it is,
        // even if the new data names another type. Changing it is left to update_link_relation.
        Value existing = get_link_relation_by_field(text_of(data["source_field_id"]), text_of(data["target_table_id"]));
        if (!existing.is_null()) return {existing, std::nullopt};
        // An empty target field is stored as null, because the sync code tests for null to decide
        // whether there is a reverse side.
        Value tf = data.value("target_field_id", Value());
        Value rel = store::write_unit([&] {
            return store::insert_row(
                s, "link_relations",
                {{"source_table_id", data["source_table_id"]},
                 {"target_table_id", data["target_table_id"]},
                 {"source_field_id", data["source_field_id"]},
                 {"target_field_id", core::is_empty_value(tf) ? Value() : tf},
                 {"relationship_type", type},
                 {"bidirectional", data.value("bidirectional", Value(false)) == true}});
        });
        QV_INFO("[LinkService] 创建关联关系: " + text_of(rel["id"]) +
                ", source_table=" + text_of(data["source_table_id"]) +
                ", target_table=" + text_of(data["target_table_id"]));
        return {rel, std::nullopt};
    } catch (const std::exception& e) {
        store::rollback_quietly();
        QV_ERROR(std::string("[LinkService] 创建关联关系失败: ") + e.what());
        throw;
    }
}

// Changes just the keys present in the data and leaves the others as stored. The tables and the
// source field are not taken from the data, so passing them has no effect.
std::pair<Value, Message> LinkService::update_link_relation(const std::string& link_relation_id, const Value& data) {
    auto& s = store::session();
    try {
        Value rel = find("link_relations", link_relation_id);
        if (rel.is_null()) return {nullptr, i18n::translate("link_relation_does_not_exist")};
        Value changes = Value::object();
        if (data.contains("relationship_type")) {
            const Value& type = data["relationship_type"];
            if (!type.is_string() || !is_relationship_type(type.get<std::string>()))
                return {nullptr,
                        i18n::translate("invalid_link_type", Value::array({text_of(type)}))};
            changes["relationship_type"] = type;
        }
        // Reduced to a plain boolean: whatever does not compare equal to true is stored as false.
        if (data.contains("bidirectional")) changes["bidirectional"] = data["bidirectional"] == true;
        if (data.contains("target_field_id")) changes["target_field_id"] = data["target_field_id"];
        store::write_unit([&] { store::update_row(s, "link_relations", rel["id"], changes); });
        QV_INFO("[LinkService] 更新关联关系: " + link_relation_id);
        // Read again after the write, so the caller gets the stored row and not the one from
        // before the change.
        return {find("link_relations", link_relation_id), std::nullopt};
    } catch (const std::exception& e) {
        store::rollback_quietly();
        QV_ERROR(std::string("[LinkService] 更新关联关系失败: ") + e.what());
        throw;
    }
}

std::pair<bool, Message> LinkService::delete_link_relation(const std::string& link_relation_id) {
    auto& s = store::session();
    try {
        Value rel = find("link_relations", link_relation_id);
        if (rel.is_null()) return {false, i18n::translate("link_relation_does_not_exist")};
        store::write_unit(
            [&] {
                // Counted before the deletion, since the cascade takes the link rows with it and
                // the number for the log would be gone afterwards.
                auto count = s.execute(
                    "SELECT COUNT(*) FROM link_values WHERE link_relation_id = ?", {rel["id"]});
                store::delete_with_cascades(s, "link_relations", rel["id"]);
                QV_INFO("[LinkService] 删除关联关系: " + link_relation_id + ", 级联删除 " +
                        std::to_string(count.front().integer(count.columns.front())) + " 个关联值");
            },
            store::Retry::Never, store::Begin::Deferred);
        return {true, std::nullopt};
    } catch (const std::exception& e) {
        store::rollback_quietly();
        QV_ERROR(std::string("[LinkService] 删除关联关系失败: ") + e.what());
        throw;
    }
}

// Null stands for several outcomes: an id that is not a UUID, no relation, more than one relation,
// or a database error. The last two are also logged, so callers can't tell them apart from the
// result.
Value LinkService::get_link_relation_by_field(const std::string& field_id,
                                              const std::optional<std::string>& target_table_id) {
    try {
        if (!util::is_uuid(field_id)) return nullptr;
        std::vector<Value> rows;
        if (target_table_id) {
            if (!util::is_uuid(*target_table_id)) return nullptr;
            // Two rows are enough to see that the answer is ambiguous, so no more are fetched.
            rows = store::select_rows(store::session(), "link_relations", "source_field_id = ? AND target_table_id = ?",
                                      {Value(field_id), Value(*target_table_id)}, "", 2);
        } else {
            rows = store::select_rows(store::session(), "link_relations", "source_field_id = ?", {Value(field_id)},
                                      "", 2);
        }
        if (rows.empty()) return nullptr;
        // Thrown only to reach the handler below, which logs it and returns null; an arbitrary one
        // of several relations is never handed out.
        if (rows.size() > 1) throw std::runtime_error("Multiple rows were found when one or none was required");
        return rows.front();
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[LinkService] 获取关联关系失败: ") + e.what());
        return nullptr;
    }
}

Value LinkService::get_link_relation_by_id(const std::string& link_relation_id) {
    try {
        return find("link_relations", link_relation_id);
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[LinkService] 获取关联关系失败: ") + e.what());
        return nullptr;
    }
}

// Returns relations in both directions, so a two-way link between tables shows up as two rows once
// its reverse exists. A relation from the table to itself matches both conditions but is a single
// row. Errors give an empty list.
std::vector<Value> LinkService::get_table_link_relations(const std::string& table_id) {
    try {
        if (!util::is_uuid(table_id)) return {};
        return store::select_rows(store::session(), "link_relations", "source_table_id = ? OR target_table_id = ?",
                                  {Value(table_id), Value(table_id)});
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[LinkService] 获取表格关联关系失败: ") + e.what());
        return {};
    }
}

// Reads the links from link_values and returns an id and a display value per target, with the full
// values and times on request. A source with no links gives an empty array and no message; an
// unknown relation gives null with one.
std::pair<Value, Message> LinkService::get_linked_records(const std::string& link_relation_id,
                                                          const std::string& source_record_id,
                                                          bool include_record_data) {
    try {
        Value rel = find("link_relations", link_relation_id);
        if (rel.is_null()) return {nullptr, i18n::translate("link_relation_does_not_exist")};
        auto& s = store::session();
        Value out = Value::array();
        for (const auto& target : current_targets(link_relation_id, source_record_id)) {
            Value rec = find("records", target);
            // A link row whose target record is gone is skipped, so the result can be shorter than
            // the number of link rows.
            if (rec.is_null()) continue;
            // The table is read for each record because the primary value depends on the table's
            // definition as well as on the record.
            Value table = store::find_row(s, "tables", rec["table_id"]);
            Value item = {{"id", rec["id"]}, {"primary_value", core::get_primary_value(rec, table)}};
            if (include_record_data) {
                item["values"] = core::json_or(rec["values"], Value::object());
                item["created_at"] = core::iso_time(rec["created_at"]);
                item["updated_at"] = core::iso_time(rec["updated_at"]);
            }
            out.push_back(item);
        }
        return {out, std::nullopt};
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[LinkService] 获取关联记录失败: ") + e.what());
        throw;
    }
}

// ------------------------------------------------------------------ link values

std::pair<bool, Message> LinkService::update_link_values(
    const std::string& link_relation_id, const std::string& source_record_id,
    const std::vector<std::string>& target_record_ids,
    const std::optional<std::string>& updated_by) {
    // The relation, the source and every target are checked by the edit, the targets with their
    // records locked.
    const std::vector<std::string> wanted = distinct(target_record_ids);
    // A full replacement expressed as an edit: the function ignores the present targets and
    // returns the wanted list. Capturing it by reference is fine because edit_link_values calls
    // the function before it returns and does not keep it.
    return edit_link_values(
        link_relation_id, source_record_id, [&](const std::vector<std::string>&) { return wanted; },
        updated_by);
}

// Replaces a source's targets with what `targets_from` makes of the current ones. That function
// can be called several times, so it must have no side effects and give the same answer for the
// same input. Refusals come back as a message with nothing written; on success the rows, field
// values and reverse side commit together.
std::pair<bool, Message> LinkService::edit_link_values(const std::string& link_relation_id,
                                                       const std::string& source_record_id,
                                                       const TargetsFrom& targets_from,
                                                       const std::optional<std::string>&) {
    auto& s = store::session();
    try {
        Value rel = find("link_relations", link_relation_id);
        if (rel.is_null()) return {false, i18n::translate("link_relation_does_not_exist")};
        Value source = find("records", source_record_id);
        if (source.is_null()) return {false, i18n::translate("record_does_not_exist")};
        const std::string target_table = text_of(rel["target_table_id"]);
        // From here on the id is used as the record stores it, not as the caller spelled it, so
        // link rows, field values and cache keys agree.
        const std::string src = text_of(source["id"]);
        const std::string source_field = text_of(rel["source_field_id"]);
        // Both conditions count: a relation marked as bidirectional but without a target field is
        // written like a one-way link.
        const bool two_way = rel["bidirectional"] == true && !rel["target_field_id"].is_null();

        return store::write_unit([&]() -> std::pair<bool, Message> {
            // Every record this write rewrites is locked before its first change: the source,
            // its current and its new targets and, on a two-way link, the records whose reverse
            // links name the source. Writers of a link lock both of its ends, so once these are
            // held the source's link rows stay as they are read.
            const std::optional<std::string> reverse_id =
                two_way ? reverse_relation_id(rel) : std::nullopt;
            // The source's targets and, on a two-way link, the sources of the reverse links
            // naming it, read again with every record they name locked: the last reading is
            // the current one.
            std::vector<std::string> old, reverse_sources;
            core::RecordsReading reading;
            if (reverse_id) {
                // One query fetches both lists. The constant in the second column tells them
                // apart: 0 marks a target of the source, 1 a record whose reverse link names the
                // source.
                reading.sql =
                    "SELECT target_record_id, 0 FROM link_values WHERE link_relation_id = ? AND "
                    "source_record_id = ? UNION ALL SELECT source_record_id, 1 FROM link_values "
                    "WHERE link_relation_id = ? AND target_record_id = ?";
                reading.params = {rel["id"], Value(src), Value(*reverse_id), Value(src)};
            } else {
                reading.sql =
                    "SELECT target_record_id, 0 FROM link_values WHERE link_relation_id = ? AND "
                    "source_record_id = ?";
                reading.params = {rel["id"], Value(src)};
            }
            reading.ids = [&](const store::Result& r) {
                std::vector<std::string> ids;
                // The reading may be repeated, so both lists are emptied first; otherwise ids from
                // an earlier reading would be mixed with the current ones.
                old.clear();
                reverse_sources.clear();
                for (const auto& row : r.rows) {
                    ids.push_back(text_of(row[0]));
                    (row[1] == Value(0) ? old : reverse_sources).push_back(ids.back());
                }
                // The new targets are worked out inside the reading because they depend on the
                // links just read, and their records have to be locked too. If the current targets
                // are A and B and the function adds C, then A, B, C and the source are all named.
                const std::vector<std::string> next = distinct(targets_from(old));
                ids.push_back(src);
                ids.insert(ids.end(), next.begin(), next.end());
                return ids;
            };
            RecordEdits edits(s, core::lock_records_read(reading));
            // Every new target exists and lies in the target table; each is named as its record
            // stores its id.
            std::vector<std::string> wanted;
            for (const auto& id : distinct(targets_from(old))) {
                const Value* target = edits.find(id);
                Message refusal;
                if (!target)
                    refusal = i18n::translate("target_record_not_exist", Value::array({id}));
                else if (canonical(text_of((*target)["table_id"])) != canonical(target_table))
                    refusal =
                        i18n::translate("target_record_not_in_target_table", Value::array({id}));
                if (refusal) {
                    // No link statement has been sent yet, since the batch is still unwritten. The
                    // rollback ends the transaction before the refusal goes back as a normal
                    // return value.
                    s.rollback();
                    return {false, refusal};
                }
                wanted.push_back(text_of((*target)["id"]));
            }
            // Repeats are removed once more because two spellings of one id passed the first pass
            // as different texts and have now become the same stored id.
            wanted = distinct(wanted);

            // Only the difference is written. With old targets A and B and wanted B and C, the row
            // for A is deleted, the row for C is inserted and the row for B is left alone; the log
            // then says 1 added and 1 removed.
            const std::set<std::string> old_set(old.begin(), old.end()),
                new_set(wanted.begin(), wanted.end());
            int added = 0, removed = 0;
            for (const auto& id : old_set) {
                if (new_set.count(id)) continue;
                edits.add(
                    "DELETE FROM link_values WHERE link_relation_id = ? AND source_record_id = ? "
                    "AND target_record_id = ?",
                    {rel["id"], Value(src), Value(id)});
                ++removed;
            }
            for (const auto& id : wanted) {
                if (old_set.count(id)) continue;
                auto insert = store::prepare_insert("link_values", {{"link_relation_id", rel["id"]},
                                                                    {"source_record_id", src},
                                                                    {"target_record_id", id}});
                edits.add(std::move(insert.sql), std::move(insert.params));
                ++added;
            }
            Value list = Value::array();
            for (const auto& id : wanted) list.push_back(id);
            // The field gets the complete wanted list in the caller's order, whatever it held
            // before, so a value that had drifted from the link rows is corrected even when no row
            // changes.
            edits.rewrite(src, source_field, [&](const Value&) { return list; });
            const std::string counts =
                ", 添加 " + std::to_string(added) + ", 删除 " + std::to_string(removed);
            QV_INFO("[LinkService] 更新关联值: link_relation=" + link_relation_id +
                    ", source_record=" + src + counts);
            // The batched sync relies on the reverse links read at the start. That does not hold
            // when the relation is its own reverse, because the forward changes then alter those
            // very rows.
            if (two_way && reverse_id && canonical(*reverse_id) != canonical(text_of(rel["id"]))) {
                sync_reverse_known(edits, rel, *reverse_id, src, wanted, reverse_sources);
                edits.write();
                core::pass_turns();
            } else {
                // The batch has to go out before sync_reverse, which queries the database directly
                // and rewrites records from what it reads there. In the other order the batch
                // would write its older copy of the values over the reverse changes.
                edits.write();
                // A reverse relation still to be made, or the relation its own reverse: the
                // reverse side is read again after the writes above.
                if (two_way) sync_reverse(rel, src, wanted);
            }
            // Cleared after the commit, because a reader refilling the cache earlier would store
            // the old links again. Former and new targets are both included, as either may have a
            // changed reverse side. The captures are copies since the callback can outlive these
            // locals.
            s.after_commit([src, old_set, wanted] {
                invalidate_record_links_cache(src);
                for (const auto& id : old_set) invalidate_record_links_cache(id);
                for (const auto& id : wanted) invalidate_record_links_cache(id);
            });
            s.after_commit([link_relation_id, src, counts] {
                QV_INFO("[LinkService] 更新关联值成功: link_relation=" + link_relation_id +
                        ", source_record=" + src + counts);
            });
            return {true, std::nullopt};
        });
    } catch (const std::exception& e) {
        store::rollback_quietly();
        QV_ERROR(std::string("[LinkService] 更新关联值失败: ") + e.what());
        throw;
    }
}

// Rebuilds the reverse side of a whole relation from its forward links, which are taken as the
// truth. A relation not marked as bidirectional is a success with nothing done.
std::pair<bool, Message> LinkService::sync_bidirectional_link(const std::string& link_relation_id) {
    auto& s = store::session();
    try {
        Value rel = find("link_relations", link_relation_id);
        if (rel.is_null()) return {false, i18n::translate("link_relation_does_not_exist")};
        if (rel["bidirectional"] != true) return {true, std::nullopt};
        return store::write_unit([&]() -> std::pair<bool, Message> {
            // Both ends of every link of the relation and of its reverse, locked up front.
            const std::optional<std::string> reverse_id = reverse_relation_id(rel);
            lock_records_settled([&] {
                std::vector<std::string> ids;
                for (const auto& relation :
                     {std::optional<std::string>(text_of(rel["id"])), reverse_id}) {
                    // Without a reverse relation yet, only the forward links supply records to
                    // lock.
                    if (!relation) continue;
                    for (const auto& lv : store::select_rows(
                             s, "link_values", "link_relation_id = ?", {Value(*relation)})) {
                        ids.push_back(text_of(lv["source_record_id"]));
                        ids.push_back(text_of(lv["target_record_id"]));
                    }
                }
                return ids;
            });
            // All targets of a source are gathered before any sync, because sync_reverse deletes
            // reverse links from records missing in its list; calling it per link row would undo
            // the previous one. The separate order vector is needed since the map has no stable
            // order of its own.
            std::vector<std::string> order;
            std::unordered_map<std::string, std::vector<std::string>> groups;
            for (const auto& lv :
                 store::select_rows(s, "link_values", "link_relation_id = ?", {rel["id"]})) {
                const std::string src = text_of(lv["source_record_id"]);
                if (!groups.count(src)) order.push_back(src);
                groups[src].push_back(text_of(lv["target_record_id"]));
            }
            // If the reverse relation does not exist, the first call creates it and the following
            // ones find it.
            for (const auto& src : order) sync_reverse(rel, src, groups[src]);
            QV_INFO("[LinkService] 双向关联全量同步完成: link_relation=" + link_relation_id +
                    ", 处理了 " + std::to_string(order.size()) + " 个源记录");
            return {true, std::nullopt};
        });
    } catch (const std::exception& e) {
        store::rollback_quietly();
        QV_ERROR(std::string("[LinkService] 双向关联同步失败: ") + e.what());
        throw;
    }
}

// Says whether one more link would fit the relation type. It only reads and takes no locks, so the
// answer describes the moment of the call. Types other than one_to_one are accepted without
// looking at link rows.
std::pair<bool, Message> LinkService::validate_link_constraint(const std::string& link_relation_id,
                                                               const std::string& source_record_id,
                                                               const std::string& target_record_id) {
    try {
        Value rel = find("link_relations", link_relation_id);
        if (rel.is_null()) return {false, i18n::translate("link_relation_does_not_exist")};
        if (rel["relationship_type"] == "one_to_one") {
            auto& s = store::session();
            // Both ends must be free or already tied to each other. With A linked to B, the pair A
            // and C fails here, the pair D and B fails in the second loop, and A and B again
            // passes.
            for (const auto& lv : store::select_rows(s, "link_values", "link_relation_id = ? AND source_record_id = ?",
                                                     {rel["id"], Value(source_record_id)}))
                if (text_of(lv["target_record_id"]) != target_record_id)
                    return {false, i18n::translate(
                                       "one_one_constraint_source_record_already_linked_record")};
            for (const auto& lv : store::select_rows(s, "link_values", "link_relation_id = ? AND target_record_id = ?",
                                                     {rel["id"], Value(target_record_id)}))
                if (text_of(lv["source_record_id"]) != source_record_id)
                    return {false,
                            i18n::translate(
                                "one_one_constraint_target_record_already_linked_another_record")};
        }
        return {true, std::nullopt};
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[LinkService] 验证关联约束失败: ") + e.what());
        throw;
    }
}

// Removes the link rows naming the record at either end, across all relations. It touches neither
// the id lists in other records' values nor the cache, and opens no write unit of its own. Errors
// are reported as false after logging, not thrown.
bool LinkService::delete_record_links(const std::string& record_id) {
    try {
        auto& s = store::session();
        s.execute("DELETE FROM link_values WHERE source_record_id = ?", {Value(record_id)});
        s.execute("DELETE FROM link_values WHERE target_record_id = ?", {Value(record_id)});
        QV_INFO("[LinkService] 已删除记录 " + record_id + " 的所有关联数据");
        return true;
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[LinkService] 删除记录关联数据失败: ") + e.what());
        return false;
    }
}

// Removes a single link: its row, the id in the source's field and, on a two-way relation, the
// same on the target's side. The order of the source's other targets is kept.
std::pair<bool, Message> LinkService::delete_link_value_by_target(const std::string& link_relation_id,
                                                                  const std::string& source_record_id,
                                                                  const std::string& target_record_id,
                                                                  const std::optional<std::string>&) {
    auto& s = store::session();
    try {
        Value rel = find("link_relations", link_relation_id);
        if (rel.is_null()) return {false, i18n::translate("link_relation_does_not_exist")};
        if (!util::is_uuid(source_record_id) || !util::is_uuid(target_record_id))
            return {false, i18n::translate("link_relation_does_not_exist")};
        auto [done, refusal] = store::write_unit([&]() -> std::pair<bool, Message> {
            // The two records this rewrites, locked up front in id order.
            lock_records({source_record_id, target_record_id});
            auto pair = store::select_rows(
                s, "link_values",
                "link_relation_id = ? AND source_record_id = ? AND target_record_id = ?",
                {rel["id"], Value(source_record_id), Value(target_record_id)}, "", 1);
            // The pair is looked up after locking, so a link removed by another writer in the
            // meantime is noticed here. It is refused with the same message as an unknown
            // relation.
            if (pair.empty()) {
                s.rollback();
                return {false, i18n::translate("link_relation_does_not_exist")};
            }
            s.execute("DELETE FROM link_values WHERE id = ?", {pair.front()["id"]});
            remove_id_from(source_record_id, text_of(rel["source_field_id"]), target_record_id);
            const bool two_way = rel["bidirectional"] == true && !rel["target_field_id"].is_null();
            if (two_way) {
                auto reverse = store::select_rows(
                    s, "link_relations", "source_field_id = ? AND target_field_id = ?",
                    {rel["target_field_id"], rel["source_field_id"]}, "", 1);
                // Without a reverse relation there is nothing mirrored to undo, and none is
                // created for a deletion.
                if (!reverse.empty()) {
                    // Matching no row is not an error. The target's field is cleaned in either
                    // case, so an id left there without its reverse row also goes.
                    s.execute(
                        "DELETE FROM link_values WHERE link_relation_id = ? AND source_record_id = "
                        "? AND "
                        "target_record_id = ?",
                        {reverse.front()["id"], Value(target_record_id), Value(source_record_id)});
                    remove_id_from(target_record_id, text_of(rel["target_field_id"]),
                                   source_record_id);
                }
            }
            QV_INFO("[LinkService] 删除关联值: link_relation=" + link_relation_id +
                    ", source_record=" + source_record_id + ", target_record=" + target_record_id +
                    ", bidirectional=" + (two_way ? "True" : "False"));
            return {true, std::nullopt};
        });
        // A refusal changed nothing, so the cached links still hold and are not cleared.
        if (!done) return {false, refusal};
        // Done after the write unit has returned, so a reader can't refill the cache from the
        // state before the deletion. Both ends are cleared, whether or not the link was two-way.
        invalidate_record_links_cache(source_record_id);
        invalidate_record_links_cache(target_record_id);
        return {true, std::nullopt};
    } catch (const std::exception& e) {
        store::rollback_quietly();
        QV_ERROR(std::string("[LinkService] 删除关联值失败: ") + e.what());
        throw;
    }
}

}  // namespace quorvel::links
