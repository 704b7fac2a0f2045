#include "computed/formula_service.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "cache/cache.h"
#include "cache/redis.h"
#include "formulas/time.h"
#include "store/database.h"
#include "tables/field_service.h"
#include "util/log.h"
#include "util/uuid.h"

namespace quorvel::computed {

namespace {

using FValue = formulas::Value;
using formulas::Kind;

using core::text_of;

bool blank_text(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

std::string hex_of(const unsigned char* digest, unsigned int len) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// The MD5 state after a common first part of several texts, finished with each text's own end.
class Md5Prefix {
public:
    explicit Md5Prefix(const std::string& head) : ctx_(EVP_MD_CTX_new()) {
        EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr);
        EVP_DigestUpdate(ctx_, head.data(), head.size());
    }
    Md5Prefix(Md5Prefix&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
    Md5Prefix(const Md5Prefix&) = delete;
    Md5Prefix& operator=(const Md5Prefix&) = delete;
    Md5Prefix& operator=(Md5Prefix&&) = delete;
    ~Md5Prefix() { EVP_MD_CTX_free(ctx_); }

    std::string hex_with(const std::string& tail) const {
        EVP_MD_CTX* copy = EVP_MD_CTX_new();
        EVP_MD_CTX_copy_ex(copy, ctx_);
        EVP_DigestUpdate(copy, tail.data(), tail.size());
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(copy, digest, &len);
        EVP_MD_CTX_free(copy);
        return hex_of(digest, len);
    }

private:
    EVP_MD_CTX* ctx_;
};

// Parsed formulas are immutable and shared: each text is parsed once per process.
std::shared_ptr<const formulas::ParseResult> parsed(const std::string& formula) {
    static std::shared_mutex mutex;
    static std::unordered_map<std::string, std::shared_ptr<const formulas::ParseResult>> memo;
    {
        std::shared_lock lock(mutex);
        auto it = memo.find(formula);
        if (it != memo.end()) return it->second;
    }
    auto result = std::make_shared<const formulas::ParseResult>(formulas::parse(formula));
    std::unique_lock lock(mutex);
    if (memo.size() > 10000) memo.clear();
    memo.emplace(formula, result);
    return result;
}

// Cache entries keep a result's kind: [tag, payload...].
Value encode(const FValue& v) {
    switch (v.kind()) {
        case Kind::Blank: return Value::array({"n"});
        case Kind::Boolean: return Value::array({"b", v.as_bool()});
        case Kind::Integer: return Value::array({"i", v.as_int()});
        case Kind::Float: {
            char buf[40];
            std::snprintf(buf, sizeof buf, "%.17g", v.as_float());
            return Value::array({"f", buf});
        }
        case Kind::Text: return Value::array({"t", v.as_text()});
        case Kind::Date: return Value::array({"d", v.days()});
        case Kind::DateTime: return Value::array({"dt", v.micros(), v.has_zone()});
        case Kind::List: {
            Value items = Value::array();
            for (const auto& x : v.as_list()) items.push_back(encode(x));
            return Value::array({"l", items});
        }
        case Kind::Object: {
            Value members = Value::array();
            for (const auto& [k, x] : v.as_object()) members.push_back(Value::array({k, encode(x)}));
            return Value::array({"o", members});
        }
        case Kind::Error: return Value::array({"e", v.error_message()});
    }
    return Value::array({"n"});
}

FValue decode(const Value& j) {
    if (!j.is_array() || j.empty() || !j[0].is_string()) throw std::runtime_error("bad cache entry");
    const std::string tag = j[0].get<std::string>();
    if (tag == "n") return FValue();
    if (tag == "b") return FValue::boolean(j.at(1).get<bool>());
    if (tag == "i") return FValue::integer(j.at(1).get<std::int64_t>());
    if (tag == "f") return FValue::real(std::strtod(j.at(1).get<std::string>().c_str(), nullptr));
    if (tag == "t") return FValue::text(j.at(1).get<std::string>());
    if (tag == "d") return FValue::date(j.at(1).get<std::int32_t>());
    if (tag == "dt") return FValue::date_time(j.at(1).get<std::int64_t>(), j.at(2).get<bool>());
    if (tag == "l") {
        formulas::List items;
        for (const auto& x : j.at(1)) items.push_back(decode(x));
        return FValue::list(std::move(items));
    }
    if (tag == "o") {
        formulas::Object members;
        for (const auto& m : j.at(1)) members.emplace_back(m.at(0).get<std::string>(), decode(m.at(1)));
        return FValue::object(std::move(members));
    }
    if (tag == "e") return FValue::error(j.at(1).get<std::string>());
    throw std::runtime_error("bad cache entry");
}

// The canonical JSON text of a context (sorted keys, ", " and ": ", ASCII escapes).
std::string context_text(const Value& context) {
    formulas::Object members;
    if (context.is_object())
        for (const auto& [k, v] : context.items()) members.emplace_back(k, formulas::from_json(v));
    return formulas::to_json_text(FValue::object(std::move(members)), true);
}

// Cache keys are "formula:" and the MD5 of {"context": <context text>, "formula": <formula>};
// this is the part after the context text.
std::string formula_key_tail(const std::string& formula) {
    return ", \"formula\": " + formulas::to_json_text(FValue::text(formula), false) + "}";
}

std::string key_for(const std::string& formula, const std::string& ctx_text) {
    return "formula:" + Md5Prefix("{\"context\": " + ctx_text).hex_with(formula_key_tail(formula));
}

FValue evaluate_with_key(const std::string& formula, const Value& context, const std::string* key) {
    if (blank_text(formula)) return FValue();
    if (key) {
        try {
            if (auto hit = cache::cache().get(*key); hit && !hit->is_null()) {
                FValue v = decode(*hit);
                if (!v.is_blank()) return v;
            }
        } catch (const std::exception& e) {
            // An unreadable cache is a miss: the formula is evaluated afresh.
            QV_WARNING(std::string("[FormulaService] cache read failed: ") + e.what());
        }
    }
    FValue result;
    try {
        auto p = parsed(formula);
        if (!p->ok()) throw FormulaError(p->error);
        formulas::Context ctx = formulas::Context::from_json(context.is_object() ? context : Value::object());
        formulas::Result r = formulas::evaluate(*p->formula, ctx);
        if (!r.ok()) throw FormulaError(r.failure->text());
        result = r.value;
    } catch (const FormulaError&) {
        throw;
    } catch (const std::exception& e) {
        throw FormulaError(std::string("公式计算失败: ") + e.what());
    }
    if (key) {
        try {
            cache::cache().set(*key, encode(result), FormulaService::CACHE_TTL);
        } catch (const std::exception& e) {
            QV_WARNING(std::string("[FormulaService] cache write failed: ") + e.what());
        }
    }
    return result;
}

std::string formula_of(const Value& field) {
    const Value& config = core::member(field, "config");
    if (!config.is_object()) return "";
    auto it = config.find("formula");
    if (it == config.end() || it->is_null()) return "";
    return text_of(*it);
}

Value round10(double d) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.10f", d);
    return Value(std::strtod(buf, nullptr));
}

// The name-keyed context of a record's values.
Value build_context(const Value& values, const std::unordered_map<std::string, std::string>& names) {
    Value context = Value::object();
    if (!values.is_object()) return context;
    for (const auto& [k, v] : values.items()) {
        auto it = names.find(k);
        if (it == names.end() || it->second.empty()) continue;
        context[it->second] = v;
    }
    return context;
}

// The canonical text of the name-keyed context of a record's values, without building that
// context (a name given to two fields keeps the value that comes last, as in the context).
std::string context_text_of(const Value& values, const std::unordered_map<std::string, std::string>& names) {
    formulas::Object members;
    if (values.is_object()) {
        std::unordered_map<std::string_view, std::size_t> at;
        for (const auto& [k, v] : values.items()) {
            auto it = names.find(k);
            if (it == names.end() || it->second.empty()) continue;
            auto [pos, fresh] = at.emplace(it->second, members.size());
            if (fresh) members.emplace_back(it->second, formulas::from_json(v));
            else members[pos->second].second = formulas::from_json(v);
        }
    }
    return formulas::to_json_text(FValue::object(std::move(members)), true);
}

}  // namespace

std::string FormulaService::build_cache_key(const std::string& formula, const Value& context) {
    return key_for(formula, context_text(context));
}

FValue FormulaService::evaluate_formula(const std::string& formula, const Value& context, bool use_cache) {
    if (blank_text(formula)) return FValue();
    if (!use_cache) return evaluate_with_key(formula, context, nullptr);
    const std::string key = build_cache_key(formula, context);
    return evaluate_with_key(formula, context, &key);
}

Value FormulaService::serialize_result(const FValue& v) {
    try {
        switch (v.kind()) {
            case Kind::Blank: return nullptr;
            case Kind::DateTime: {
                std::string out;
                formulas::time::append_date_time(out, v.micros(), v.has_zone());
                if (out.size() > 10 && out[10] == ' ') out[10] = 'T';
                return out;
            }
            case Kind::Date: {
                std::string out;
                formulas::time::append_date(out, v.days());
                return out;
            }
            case Kind::List:
            case Kind::Object: return formulas::to_json_text(v, false);
            case Kind::Boolean: return v.as_bool();
            case Kind::Float: {
                const double d = v.as_float();
                if (std::isnan(d)) return "#ERROR: NaN";
                if (std::isinf(d)) return "#ERROR: Infinity";
                return round10(d);
            }
            case Kind::Integer: return v.as_int();
            case Kind::Text: return v.as_text();
            case Kind::Error: return "#ERROR: " + v.error_message();
        }
    } catch (const std::exception& e) {
        return std::string("#ERROR: ") + e.what();
    }
    return nullptr;
}

Value FormulaService::compute_record_formulas(const std::string& table_id, const Value& values,
                                              const std::optional<std::string>&,
                                              const std::vector<Value>* formula_fields,
                                              const std::vector<Value>* all_fields) {
    std::vector<Value> loaded_formulas, loaded_all;
    if (!formula_fields) {
        if (!util::is_uuid(table_id) || store::find_row(store::session(), "tables", Value(table_id)).is_null())
            throw FormulaError("表格不存在: " + table_id);
        loaded_formulas = tables::FieldService::get_fields_by_type(table_id, "formula");
        formula_fields = &loaded_formulas;
    }
    if (formula_fields->empty()) return Value::object();
    if (!all_fields) {
        loaded_all = tables::FieldService::get_all_fields(table_id);
        all_fields = &loaded_all;
    }
    return std::move(compute_records_formulas({&values}, *formula_fields, *all_fields).front());
}

std::vector<Value> FormulaService::compute_records_formulas(const std::vector<const Value*>& values,
                                                           const std::vector<Value>& formula_fields,
                                                           const std::vector<Value>& all_fields) {
    std::vector<Value> out(values.size(), Value::object());
    struct Formula {
        std::string name, text, key_tail;
        bool blank;
    };
    std::vector<Formula> list;
    for (const auto& f : formula_fields) {
        std::string text = formula_of(f);
        if (text.empty()) continue;
        const bool blank = blank_text(text);
        std::string tail = formula_key_tail(text);
        list.push_back({text_of(f["name"]), std::move(text), std::move(tail), blank});
    }
    if (list.empty() || values.empty()) return out;
    std::unordered_map<std::string, std::string> names;
    for (const auto& f : all_fields) names[text_of(f["id"])] = text_of(f["name"]);

    // One slot per record and formula that needs a result.
    struct Slot {
        std::size_t record, formula;
    };
    std::vector<Slot> slots;
    std::vector<std::string> keys;
    for (std::size_t r = 0; r < values.size(); ++r) {
        std::optional<Md5Prefix> prefix;  // the record's context is hashed once for all formulas
        for (std::size_t k = 0; k < list.size(); ++k) {
            if (list[k].blank) {
                out[r][list[k].name] = nullptr;
                continue;
            }
            if (!prefix)
                prefix.emplace("{\"context\": " + context_text_of(values[r] ? *values[r] : Value::object(), names));
            keys.push_back("formula:" + prefix->hex_with(list[k].key_tail));
            slots.push_back({r, k});
        }
    }
    std::vector<std::optional<Value>> hits;
    try {
        hits = cache::cache().get_many(keys);
    } catch (const std::exception& e) {
        // An unreadable cache is a miss: the formulas are evaluated afresh.
        QV_WARNING(std::string("[FormulaService] cache read failed: ") + e.what());
    }
    hits.resize(keys.size());
    std::vector<std::pair<std::string, Value>> fresh;
    std::vector<std::optional<Value>> contexts(values.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const Slot& slot = slots[i];
        const Formula& f = list[slot.formula];
        Value& target = out[slot.record][f.name];
        try {
            std::optional<FValue> result;
            if (hits[i] && !hits[i]->is_null()) {
                try {
                    FValue v = decode(*hits[i]);
                    if (!v.is_blank()) result = std::move(v);
                } catch (const std::exception&) {
                    // A malformed entry is a miss.
                }
            }
            if (!result) {
                // The name-keyed context is built only for records with a result to work out.
                if (!contexts[slot.record])
                    contexts[slot.record] = build_context(values[slot.record] ? *values[slot.record] : Value::object(), names);
                result = evaluate_with_key(f.text, *contexts[slot.record], nullptr);
                fresh.emplace_back(keys[i], encode(*result));
            }
            target = serialize_result(*result);
        } catch (const FormulaError& e) {
            target = std::string("#ERROR: ") + e.what();
        }
    }
    try {
        cache::cache().set_many(fresh, FormulaService::CACHE_TTL);
    } catch (const std::exception& e) {
        QV_WARNING(std::string("[FormulaService] cache write failed: ") + e.what());
    }
    return out;
}

Value FormulaService::batch_recalculate(const std::string& table_id,
                                        const std::optional<std::vector<std::string>>& field_ids, int batch_size) {
    auto& s = store::session();
    if (!util::is_uuid(table_id) || store::find_row(s, "tables", Value(table_id)).is_null())
        throw FormulaError("表格不存在: " + table_id);
    std::vector<Value> fields;
    for (const auto& f : tables::FieldService::get_fields_by_type(table_id, "formula")) {
        if (field_ids && !field_ids->empty() &&
            std::find(field_ids->begin(), field_ids->end(), text_of(f["id"])) == field_ids->end())
            continue;
        fields.push_back(f);
    }
    Value out = {{"total_records", 0}, {"processed", 0}, {"errors", 0}, {"fields_updated", Value::array()}};
    if (fields.empty()) return out;
    std::unordered_map<std::string, std::string> names;
    for (const auto& f : tables::FieldService::get_all_fields(table_id)) names[text_of(f["id"])] = text_of(f["name"]);
    auto c = s.execute("SELECT COUNT(*) FROM records WHERE table_id = ? AND is_deleted = ?",
                       {Value(table_id), store::encode_cell(*store::table_def("records").column("is_deleted"), false)});
    const std::int64_t total = c.rows.front()[0].is_number() ? c.rows.front()[0].get<std::int64_t>()
                                                              : std::stoll(text_of(c.rows.front()[0]));
    out["total_records"] = total;
    if (batch_size < 1) batch_size = 100;
    long long processed = 0, errors = 0;
    std::vector<std::string> updated;
    for (std::int64_t offset = 0; offset < total; offset += batch_size) {
        store::Result r = s.execute("SELECT * FROM records WHERE table_id = ? AND is_deleted = ? LIMIT ? OFFSET ?",
                                    {Value(table_id),
                                     store::encode_cell(*store::table_def("records").column("is_deleted"), false),
                                     Value(batch_size), Value(offset)});
        r.bind_rows();
        for (const auto& row : r.rows) {
            Value rec = store::decode_row(store::table_def("records"), row, s.dialect());
            const Value context = build_context(core::json_or(rec["values"], Value::object()), names);
            for (const auto& f : fields) {
                const std::string formula = formula_of(f);
                if (formula.empty()) continue;
                try {
                    evaluate_formula(formula, context, false);
                    const std::string id = text_of(f["id"]);
                    if (std::find(updated.begin(), updated.end(), id) == updated.end()) updated.push_back(id);
                } catch (const FormulaError&) {
                    ++errors;
                }
            }
            ++processed;
        }
        if (r.rows.empty()) break;
    }
    invalidate_table_cache(table_id);
    out["processed"] = processed;
    out["errors"] = errors;
    out["fields_updated"] = updated;
    return out;
}

void FormulaService::invalidate_table_cache(const std::string& table_id) {
    try {
        auto redis = cache::redis_client();
        if (!redis) return;
        std::string cursor = "0";
        do {
            Value reply = redis->command({"SCAN", cursor, "MATCH", "formula:" + table_id + ":*", "COUNT", "100"});
            if (!reply.is_array() || reply.size() < 2) break;
            cursor = text_of(reply[0]);
            std::vector<std::string> del{"DEL"};
            for (const auto& k : reply[1]) del.push_back(text_of(k));
            if (del.size() > 1) redis->command(del);
        } while (cursor != "0");
    } catch (...) {
    }
}

std::pair<bool, std::optional<std::string>> FormulaService::validate_formula_syntax(const std::string& formula) {
    if (blank_text(formula)) return {true, std::nullopt};
    auto p = parsed(formula);
    if (!p->ok()) return {false, p->error};
    return {true, std::nullopt};
}

std::vector<std::string> FormulaService::get_formula_dependencies(const std::string& formula) {
    std::vector<std::string> out;
    if (blank_text(formula)) return out;
    static const std::regex ref("\\{([^}]+)\\}");
    for (auto it = std::sregex_iterator(formula.begin(), formula.end(), ref); it != std::sregex_iterator(); ++it) {
        std::string name = (*it)[1].str();
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
    return out;
}

Value FormulaService::get_function_list() {
    Value out = Value::array();
    for (const auto& f : formulas::function_catalogue())
        out.push_back({{"name", std::string(f.name)}, {"desc", std::string(f.desc)}, {"syntax", std::string(f.syntax)}});
    return out;
}

}  // namespace quorvel::computed
