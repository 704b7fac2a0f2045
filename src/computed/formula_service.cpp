#include "computed/formula_service.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "cache/cache.h"
#include "cache/redis.h"
#include "computed/streamed_formulas.h"
#include "formulas/builtins.h"
#include "formulas/text.h"
#include "formulas/time.h"
#include "store/database.h"
#include "tables/field_service.h"
#include "util/log.h"
#include "util/log_repeating.h"
#include "util/uuid.h"

namespace quorvel::computed {

namespace {

using FValue = formulas::Value;
using formulas::Kind;

using core::text_of;

bool blank_text(const std::string& s) {
    return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

// A digest (its first 16 bytes) kept as two words.
struct Digest {
    std::uint64_t hi = 0, lo = 0;
    bool operator==(const Digest&) const = default;
};
struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept {
        return static_cast<std::size_t>(d.hi);
    }
};

const EVP_MD* md5() {
    static const EVP_MD* md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
        return fetched ? fetched : EVP_md5();
    }();
    return md;
}

// The key of the in-process copies' digests, drawn for the process.
const std::array<unsigned char, 16>& copy_key() {
    static const std::array<unsigned char, 16> key = [] {
        std::array<unsigned char, 16> k{};
        if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1)
            throw std::runtime_error("random source failed");
        return k;
    }();
    return key;
}

using MdContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Digest finish(EVP_MD_CTX* ctx) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    Digest d;
    std::memcpy(&d.hi, out, 8);
    std::memcpy(&d.lo, out + 8, 8);
    return d;
}

// Digests on contexts kept for the thread.
//
// A cache key digests a text that begins with a part shared by a record's formulas: the shared
// part is hashed once, each formula's own end on a copy of that state.
//
// The in-process copies are found by a keyed digest (SipHash-1-3, 128 bits) under a key drawn
// for the process, so that nobody can choose values that share a copy with other values.
class KeyHasher {
  public:
    KeyHasher() {
        if (EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr)) {
            mac_ = EVP_MAC_CTX_new(mac);
            EVP_MAC_free(mac);
            std::size_t size = 16;
            unsigned int c_rounds = 1, d_rounds = 3;
            const OSSL_PARAM params[] = {
                OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
                OSSL_PARAM_construct_end()};
            if (mac_ && EVP_MAC_init(mac_, copy_key().data(), copy_key().size(), params) != 1) {
                EVP_MAC_CTX_free(mac_);
                mac_ = nullptr;
            }
        }
    }
    ~KeyHasher() { EVP_MAC_CTX_free(mac_); }
    KeyHasher(const KeyHasher&) = delete;
    KeyHasher& operator=(const KeyHasher&) = delete;

    Digest keyed(std::string_view text) {
        unsigned char out[16];
        std::size_t len = 0;
        if (mac_ && EVP_MAC_init(mac_, copy_key().data(), copy_key().size(), nullptr) == 1 &&
            EVP_MAC_update(mac_, reinterpret_cast<const unsigned char*>(text.data()),
                           text.size()) == 1 &&
            EVP_MAC_final(mac_, out, &len, sizeof out) == 1 && len == sizeof out) {
            Digest d;
            std::memcpy(&d.hi, out, 8);
            std::memcpy(&d.lo, out + 8, 8);
            return d;
        }
        // Without SipHash, a digest of the key and the text.
        EVP_DigestInit_ex(work_.get(), EVP_sha256(), nullptr);
        EVP_DigestUpdate(work_.get(), copy_key().data(), copy_key().size());
        EVP_DigestUpdate(work_.get(), text.data(), text.size());
        return finish(work_.get());
    }
    void start(std::string_view head) {
        EVP_DigestInit_ex(head_.get(), md5(), nullptr);
        EVP_DigestUpdate(head_.get(), head.data(), head.size());
    }
    Digest with(std::string_view tail) {
        EVP_MD_CTX_copy_ex(work_.get(), head_.get());
        EVP_DigestUpdate(work_.get(), tail.data(), tail.size());
        return finish(work_.get());
    }
    static KeyHasher& local() {
        thread_local KeyHasher hasher;
        return hasher;
    }

  private:
    MdContext head_{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    MdContext work_{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    EVP_MAC_CTX* mac_ = nullptr;
};

std::string key_of(const Digest& d) {
    static const char* hex = "0123456789abcdef";
    unsigned char bytes[16];
    std::memcpy(bytes, &d.hi, 8);
    std::memcpy(bytes + 8, &d.lo, 8);
    std::string out = "formula:";
    out.reserve(out.size() + 32);
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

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
        case Kind::Blank:
            return Value::array({"n"});
        case Kind::Boolean:
            return Value::array({"b", v.as_bool()});
        case Kind::Integer:
            return Value::array({"i", v.as_int()});
        case Kind::Float: {
            // As printf's "%.17g" writes it.
            char buf[40];
            const double d = v.as_float();
            if (!std::isfinite(d)) {
                std::snprintf(buf, sizeof buf, "%.17g", d);
                return Value::array({"f", buf});
            }
            const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 17);
            return Value::array({"f", std::string(buf, r.ptr)});
        }
        case Kind::Text:
            return Value::array({"t", v.as_text()});
        case Kind::Date:
            return Value::array({"d", v.days()});
        case Kind::DateTime:
            return Value::array({"dt", v.micros(), v.has_zone()});
        case Kind::List: {
            Value items = Value::array();
            for (const auto& x : v.as_list()) items.push_back(encode(x));
            return Value::array({"l", items});
        }
        case Kind::Object: {
            Value members = Value::array();
            for (const auto& [k, x] : v.as_object())
                members.push_back(Value::array({k, encode(x)}));
            return Value::array({"o", members});
        }
        case Kind::Error:
            return Value::array({"e", v.error_message()});
    }
    return Value::array({"n"});
}

FValue decode(const Value& j) {
    if (!j.is_array() || j.empty() || !j[0].is_string())
        throw std::runtime_error("bad cache entry");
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
        for (const auto& m : j.at(1))
            members.emplace_back(m.at(0).get<std::string>(), decode(m.at(1)));
        return FValue::object(std::move(members));
    }
    if (tag == "e") return FValue::error(j.at(1).get<std::string>());
    throw std::runtime_error("bad cache entry");
}

// ---------------------------------------------------------------------------------------------
// Canonical JSON text: object keys sorted, the separators ", " and ": ", characters outside
// ASCII as \u escapes. Values are written as the formula language reads them from a record
// (texts with invalid UTF-8 mended, whole numbers beyond 64 bits as floating ones, nesting
// beyond 256 levels as null), so a text is the same as that of the converted value.

constexpr int kMaxDepth = 256;

void append_hex4(std::string& out, unsigned v) {
    static const char* hex = "0123456789abcdef";
    const char digits[6] = {
        '\\', 'u', hex[(v >> 12) & 15], hex[(v >> 8) & 15], hex[(v >> 4) & 15], hex[v & 15]};
    out.append(digits, 6);
}

void append_escaped(std::string& out, char32_t c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        default:
            break;
    }
    if (c >= 0x20 && c < 0x7F) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x10000) {
        append_hex4(out, static_cast<unsigned>(c));
    } else {
        const char32_t v = c - 0x10000;
        append_hex4(out, static_cast<unsigned>(0xD800 + (v >> 10)));
        append_hex4(out, static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    }
}

void append_string(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0, plain = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
            ++i;
            continue;
        }
        out.append(s.data() + plain, i - plain);
        if (b < 0x80) {
            append_escaped(out, b);
            ++i;
        } else {
            append_escaped(out, formulas::text::decode(s, i));
        }
        plain = i;
    }
    out.append(s.data() + plain, i - plain);
    out.push_back('"');
}

void append_float(std::string& out, double d) {
    if (std::isnan(d))
        out += "NaN";
    else if (std::isinf(d))
        out += d > 0 ? "Infinity" : "-Infinity";
    else
        formulas::text::append_float(out, d);
}

template <typename Int>
void append_int(std::string& out, Int n) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

void append_canonical(std::string& out, const Value& j, int depth) {
    if (depth > kMaxDepth) {
        out += "null";
        return;
    }
    switch (j.type()) {
        case Value::value_t::boolean:
            out += j.get<bool>() ? "true" : "false";
            return;
        case Value::value_t::number_integer:
            append_int(out, j.get<std::int64_t>());
            return;
        case Value::value_t::number_unsigned: {
            const auto u = j.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(INT64_MAX))
                append_int(out, u);
            else
                append_float(out, static_cast<double>(u));
            return;
        }
        case Value::value_t::number_float:
            append_float(out, j.get<double>());
            return;
        case Value::value_t::string:
            append_string(out, j.get_ref<const std::string&>());
            return;
        case Value::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : j) {
                if (!first) out += ", ";
                first = false;
                append_canonical(out, item, depth + 1);
            }
            out.push_back(']');
            return;
        }
        case Value::value_t::object: {
            bool valid = true;
            for (auto it = j.begin(); it != j.end() && valid; ++it)
                valid = formulas::text::is_valid_utf8(it.key());
            out.push_back('{');
            bool first = true;
            auto member = [&](std::string_view key, const Value& item) {
                if (!first) out += ", ";
                first = false;
                append_string(out, key);
                out += ": ";
                append_canonical(out, item, depth + 1);
            };
            if (valid) {
                // Members are held in key order already.
                for (auto it = j.begin(); it != j.end(); ++it) member(it.key(), it.value());
            } else {
                // Mended keys may sort otherwise, and two of them may become equal.
                std::vector<std::pair<std::string, const Value*>> members;
                for (auto it = j.begin(); it != j.end(); ++it)
                    members.emplace_back(formulas::text::sanitize_utf8(it.key()), &it.value());
                std::stable_sort(members.begin(), members.end(),
                                 [](const auto& l, const auto& r) { return l.first < r.first; });
                for (const auto& [key, item] : members) member(key, *item);
            }
            out.push_back('}');
            return;
        }
        default:
            out += "null";
            return;
    }
}

// The members of a name-keyed context, sorted by name (unique).
using Members = std::vector<std::pair<std::string_view, const Value*>>;

// Key texts are {"context": <context>, "formula": <formula>}; this is the part up to the end of
// the context, which a record's formulas share.
std::string key_head(const Members& members) {
    std::string out = "{\"context\": {";
    bool first = true;
    for (const auto& [name, value] : members) {
        if (!first) out += ", ";
        first = false;
        append_string(out, name);
        out += ": ";
        append_canonical(out, *value, 0);
    }
    out.push_back('}');
    return out;
}

std::string key_tail(const std::string& formula) {
    std::string out = ", \"formula\": ";
    append_string(out, formula);
    out.push_back('}');
    return out;
}

// A compact form of a context for the in-process copies' digest: equal forms mean equal
// canonical texts. Types are tagged and lengths given, so no two contexts share a form; values
// nested deeper than the canonical text shows are left out as it leaves them out.
template <typename T>
void append_raw(std::string& out, T n) {
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
}

void append_compact(std::string& out, const Value& j, int depth) {
    if (depth > kMaxDepth) {
        out.push_back('n');
        return;
    }
    switch (j.type()) {
        case Value::value_t::boolean:
            out.push_back(j.get<bool>() ? 't' : 'f');
            return;
        case Value::value_t::number_integer:
            out.push_back('i');
            append_raw(out, j.get<std::int64_t>());
            return;
        case Value::value_t::number_unsigned:
            out.push_back('u');
            append_raw(out, j.get<std::uint64_t>());
            return;
        case Value::value_t::number_float:
            out.push_back('d');
            append_raw(out, j.get<double>());
            return;
        case Value::value_t::string: {
            const std::string& text = j.get_ref<const std::string&>();
            out.push_back('s');
            append_raw(out, text.size());
            out += text;
            return;
        }
        case Value::value_t::array:
            out.push_back('a');
            append_raw(out, j.size());
            for (const auto& item : j) append_compact(out, item, depth + 1);
            return;
        case Value::value_t::object:
            out.push_back('o');
            append_raw(out, j.size());
            for (auto it = j.begin(); it != j.end(); ++it) {
                append_raw(out, it.key().size());
                out += it.key();
                append_compact(out, it.value(), depth + 1);
            }
            return;
        default:
            out.push_back('n');
            return;
    }
}

// The order of two field ids, as std::string compares them, deciding on the first eight bytes
// where they differ (as ids mostly do).
int compare_ids(std::string_view a, std::string_view b) {
    if (a.size() >= 8 && b.size() >= 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a.data(), 8);
        std::memcpy(&y, b.data(), 8);
        if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
    }
    return a.compare(b);
}

// The fields of a page's table by id, for matching record values to names in one ordered walk:
// each id with the rank of its name among the names (equal names, equal ranks).
class FieldNames {
  public:
    FieldNames(const std::unordered_map<std::string, std::string>& names, KeyHasher& hasher) {
        for (const auto& [id, name] : names)
            if (!name.empty()) by_id_.emplace_back(id, name);
        std::sort(by_id_.begin(), by_id_.end());
        for (const auto& entry : by_id_) names_.push_back(entry.second);
        std::sort(names_.begin(), names_.end());
        names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
        for (const auto& [id, name] : by_id_)
            ranks_.push_back(static_cast<std::uint32_t>(
                std::lower_bound(names_.begin(), names_.end(), name) - names_.begin()));
        std::string list;
        for (const auto& name : names_) {
            append_raw(list, name.size());
            list += name;
        }
        names_digest_ = hasher.keyed(list);
    }

    // A record's context: the entries of its values whose keys are ids of named fields, under
    // the field's name (of two entries under one name, the later one), found by walking the
    // values (held in key order) beside the ids. With `compact`, also the context's compact
    // form: the digest of the names, then each member's name rank and value.
    void read(const Value& values, std::vector<const Value*>& by_rank, Members& members,
              std::string* compact = nullptr) const {
        members.clear();
        if (compact) {
            compact->clear();
            append_raw(*compact, names_digest_.hi);
            append_raw(*compact, names_digest_.lo);
        }
        if (!values.is_object()) return;
        by_rank.assign(names_.size(), nullptr);
        std::size_t f = 0;
        for (auto it = values.begin(); it != values.end() && f < by_id_.size(); ++it) {
            const std::string& key = it.key();
            for (; f < by_id_.size(); ++f) {
                const int c = compare_ids(by_id_[f].first, key);
                if (c == 0) by_rank[ranks_[f]] = &it.value();
                if (c >= 0) break;
            }
        }
        for (std::uint32_t r = 0; r < names_.size(); ++r) {
            if (!by_rank[r]) continue;
            members.emplace_back(names_[r], by_rank[r]);
            if (!compact) continue;
            append_raw(*compact, r);
            append_compact(*compact, *by_rank[r], 0);
        }
    }

    // The compact form of a context whose record is given as its members (key, compact form of
    // the value) in key order: the same form `read` writes for the same values.
    void read_compact(const std::vector<std::pair<std::string_view, std::string_view>>& values,
                      std::vector<std::optional<std::string_view>>& by_rank,
                      std::string& compact) const {
        compact.clear();
        append_raw(compact, names_digest_.hi);
        append_raw(compact, names_digest_.lo);
        by_rank.assign(names_.size(), std::nullopt);
        std::size_t f = 0;
        for (auto it = values.begin(); it != values.end() && f < by_id_.size(); ++it) {
            for (; f < by_id_.size(); ++f) {
                const int c = compare_ids(by_id_[f].first, it->first);
                if (c == 0) by_rank[ranks_[f]] = it->second;
                if (c >= 0) break;
            }
        }
        for (std::uint32_t r = 0; r < names_.size(); ++r) {
            if (!by_rank[r]) continue;
            append_raw(compact, r);
            compact.append(*by_rank[r]);
        }
    }

  private:
    std::vector<std::pair<std::string_view, std::string_view>> by_id_;
    std::vector<std::uint32_t> ranks_;
    std::vector<std::string_view> names_;
    Digest names_digest_;
};

// What a copy is kept under: the digests of the context's compact form and of the formula.
struct CopyId {
    Digest context, formula;
    bool operator==(const CopyId&) const = default;
};
struct CopyIdHash {
    std::size_t operator()(const CopyId& c) const noexcept {
        return static_cast<std::size_t>(c.context.hi ^ (c.formula.hi * 0x9E3779B97F4A7C15ULL));
    }
};

// A record's context for evaluation, each value converted when a formula first reads it (most
// formulas read a few of a record's fields).
class LazyContext final : public formulas::FieldValues {
  public:
    explicit LazyContext(const Members& members) : members_(&members), read_(members.size()) {}

    const FValue* find(std::string_view name) const override {
        auto it = std::lower_bound(members_->begin(), members_->end(), name,
                                   [](const auto& m, std::string_view n) { return m.first < n; });
        if (it == members_->end() || it->first != name) return nullptr;
        auto& value = read_[static_cast<std::size_t>(it - members_->begin())];
        if (!value) value = formulas::from_json(*it->second);
        return &*value;
    }

  private:
    const Members* members_;
    mutable std::vector<std::optional<FValue>> read_;
};

// ---------------------------------------------------------------------------------------------
// Evaluation

FValue run_formula(const std::string& formula, const formulas::FieldValues& context) {
    try {
        auto p = parsed(formula);
        if (!p->ok()) throw FormulaError(p->error);
        formulas::Result r = formulas::evaluate(*p->formula, context);
        if (!r.ok()) throw FormulaError(r.failure->text());
        return r.value;
    } catch (const FormulaError&) {
        throw;
    } catch (const std::exception& e) {
        throw FormulaError(std::string("公式计算失败: ") + e.what());
    }
}

// Whether a formula's result may differ between evaluations on the same values: it reads the
// clock or draws a random number.
bool volatile_node(const formulas::Node& node) {
    if (node.type == formulas::NodeType::FunctionCall && node.builtin) {
        const std::string_view name = node.builtin->name;
        if (name == "NOW" || name == "TODAY" || name == "RAND" || name == "RANDBETWEEN")
            return true;
    }
    for (const auto& child : node.children)
        if (volatile_node(child)) return true;
    return false;
}

// A cached entry that may be served: one that decodes to a result other than blank.
std::optional<FValue> usable(const std::optional<Value>& entry) {
    if (!entry || entry->is_null()) return std::nullopt;
    try {
        FValue v = decode(*entry);
        if (!v.is_blank()) return v;
    } catch (const std::exception&) {
        // A malformed entry is a miss.
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// In-process copies of served results, so that a page whose results are known needs no round
// trip. A non-blank entry is never overwritten, so what a key holds cannot change before it
// expires. A copy lives at most as long as the entry it copies is known to live: the results of
// formulas that read the clock or draw random numbers are copied only when this process stored
// them, until their time-out; the others, whose result follows from the key, for one time-out
// from when they were seen. Copies made before the cache was replaced or cleared are not used.

class ResultCopies {
    using Clock = std::chrono::steady_clock;

  public:
    static constexpr std::size_t kShards = 64;
    static constexpr std::size_t kPerShard = 4096;  // at most 262,144 results in all

    std::optional<Value> find(const CopyId& id, std::uint64_t generation, Clock::time_point now) {
        Shard& s = shard(id);
        std::lock_guard lock(s.mutex);
        s.renew(generation);
        const Slot* slot = s.find(id);
        if (!slot || now >= slot->expires) return std::nullopt;
        return slot->served;
    }

    void put(const CopyId& id, Value served, std::uint64_t generation, Clock::time_point expires) {
        Shard& s = shard(id);
        std::lock_guard lock(s.mutex);
        s.renew(generation);
        s.put(id, std::move(served), expires);
    }

    static ResultCopies& instance() {
        static ResultCopies copies;
        return copies;
    }

  private:
    static constexpr std::size_t kFirstCapacity = 64;

    struct Slot {
        CopyId id;
        Clock::time_point expires = Clock::time_point::min();  // min(): an empty slot
        Value served;
        bool empty() const { return expires == Clock::time_point::min(); }
    };

    // An open-addressing table of at most kPerShard copies, at most half full. Copies are never
    // removed one by one: an expired one stays until its key is copied again or the shard is
    // full, when it starts afresh (cheaper than tracking the oldest, and rare).
    struct alignas(64) Shard {
        std::mutex mutex;
        std::uint64_t generation = 0;
        std::vector<Slot> slots;
        std::size_t used = 0;

        // Drops the copies of a cache that was replaced or cleared since.
        void renew(std::uint64_t current) {
            if (generation == current) return;
            slots.clear();
            used = 0;
            generation = current;
        }
        Slot* find(const CopyId& id) {
            if (slots.empty()) return nullptr;
            const std::size_t mask = slots.size() - 1;
            for (std::size_t i = CopyIdHash{}(id)&mask;; i = (i + 1) & mask) {
                if (slots[i].empty()) return nullptr;
                if (slots[i].id == id) return &slots[i];
            }
        }
        void put(const CopyId& id, Value served, Clock::time_point expires) {
            if (Slot* slot = find(id)) {
                slot->served = std::move(served);
                slot->expires = expires;
                return;
            }
            if (used >= kPerShard) {
                slots.clear();
                used = 0;
            }
            if (slots.empty() || (used + 1) * 2 > slots.size())
                grow(slots.empty() ? kFirstCapacity : slots.size() * 2);
            place(Slot{id, expires, std::move(served)});
            ++used;
        }
        void place(Slot slot) {
            const std::size_t mask = slots.size() - 1;
            std::size_t i = CopyIdHash{}(slot.id) & mask;
            while (!slots[i].empty()) i = (i + 1) & mask;
            slots[i] = std::move(slot);
        }
        void grow(std::size_t capacity) {
            std::vector<Slot> old(capacity);
            old.swap(slots);
            for (Slot& slot : old)
                if (!slot.empty()) place(std::move(slot));
        }
    };
    Shard& shard(const CopyId& id) { return shards_[(id.context.lo + id.formula.lo) % kShards]; }

    std::array<Shard, kShards> shards_;
};

std::string formula_of(const Value& field) {
    const Value& config = core::member(field, "config");
    if (!config.is_object()) return "";
    auto it = config.find("formula");
    if (it == config.end() || it->is_null()) return "";
    return text_of(*it);
}

// A finite number rounded to 10 decimal places through its decimal text (printf's "%.10f").
Value round10(double d) {
    char buf[512];
    const auto written = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 10);
    double rounded = 0;
    std::from_chars(buf, written.ptr, rounded);
    return Value(rounded);
}

}  // namespace

std::string FormulaService::build_cache_key(const std::string& formula, const Value& context) {
    Members members;
    if (context.is_object())
        for (auto it = context.begin(); it != context.end(); ++it)
            members.emplace_back(it.key(), &it.value());
    KeyHasher& hasher = KeyHasher::local();
    hasher.start(key_head(members));
    return key_of(hasher.with(key_tail(formula)));
}

std::vector<std::optional<FValue>> FormulaService::evaluate_formulas(const std::string& formula,
                                                                   const std::vector<Value>& contexts,
                                                                   std::vector<std::string>* errors) {
    std::vector<std::optional<FValue>> out(contexts.size());
    if (errors) errors->assign(contexts.size(), std::string());
    if (blank_text(formula)) {
        for (auto& o : out) o = FValue();
        return out;
    }
    std::vector<std::optional<FValue>> fresh(contexts.size());
    std::vector<std::string> failures(contexts.size());
    std::vector<std::pair<std::string, std::optional<Value>>> entries;
    entries.reserve(contexts.size());
    for (std::size_t i = 0; i < contexts.size(); ++i) {
        const Value& context = contexts[i];
        try {
            fresh[i] = run_formula(
                formula, formulas::Context::from_json(context.is_object() ? context : Value::object()));
        } catch (const FormulaError& e) {
            failures[i] = e.what();
        } catch (const std::exception& e) {
            failures[i] = std::string("公式计算失败: ") + e.what();
        }
        // A failed evaluation only reads: a usable entry is still served, as a single read would.
        entries.emplace_back(build_cache_key(formula, context),
                             fresh[i] ? std::optional<Value>(encode(*fresh[i])) : std::nullopt);
    }
    std::vector<std::optional<Value>> held;
    try {
        held = cache::cache().get_or_add_many(entries, CACHE_TTL);
    } catch (const std::exception& e) {
        // An unreadable cache is a miss: the fresh results are served.
        QV_WARNING_REPEATING(std::string("[FormulaService] cache read failed: ") + e.what());
    }
    held.resize(contexts.size());
    for (std::size_t i = 0; i < contexts.size(); ++i) {
        if (auto cached = usable(held[i])) {
            out[i] = std::move(*cached);
            continue;
        }
        if (!fresh[i]) {
            if (errors) (*errors)[i] = failures[i];
            continue;
        }
        out[i] = fresh[i];
        // A blank or malformed entry is replaced, as a single evaluation replaces it.
        if (held[i]) {
            try {
                cache::cache().set(entries[i].first, *entries[i].second, CACHE_TTL);
            } catch (const std::exception& e) {
                QV_WARNING_REPEATING(std::string("[FormulaService] cache write failed: ") +
                                     e.what());
            }
        }
    }
    return out;
}

FValue FormulaService::evaluate_formula(const std::string& formula, const Value& context,
                                        bool use_cache) {
    if (blank_text(formula)) return FValue();
    std::optional<std::string> key;
    if (use_cache) {
        key = build_cache_key(formula, context);
        try {
            if (auto v = usable(cache::cache().get(*key))) return *v;
        } catch (const std::exception& e) {
            // An unreadable cache is a miss: the formula is evaluated afresh.
            QV_WARNING_REPEATING(std::string("[FormulaService] cache read failed: ") + e.what());
        }
    }
    FValue result;
    try {
        result = run_formula(
            formula, formulas::Context::from_json(context.is_object() ? context : Value::object()));
    } catch (const FormulaError&) {
        throw;
    } catch (const std::exception& e) {
        throw FormulaError(std::string("公式计算失败: ") + e.what());
    }
    if (key) {
        try {
            cache::cache().set(*key, encode(result), CACHE_TTL);
        } catch (const std::exception& e) {
            QV_WARNING_REPEATING(std::string("[FormulaService] cache write failed: ") + e.what());
        }
    }
    return result;
}

Value FormulaService::serialize_result(const FValue& v) {
    try {
        switch (v.kind()) {
            case Kind::Blank:
                return nullptr;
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
            case Kind::Object:
                return formulas::to_json_text(v, false);
            case Kind::Boolean:
                return v.as_bool();
            case Kind::Float: {
                const double d = v.as_float();
                if (std::isnan(d)) return "#ERROR: NaN";
                if (std::isinf(d)) return "#ERROR: Infinity";
                return round10(d);
            }
            case Kind::Integer:
                return v.as_int();
            case Kind::Text:
                return v.as_text();
            case Kind::Error:
                return "#ERROR: " + v.error_message();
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
        if (!util::is_uuid(table_id) ||
            store::find_row(store::session(), "tables", Value(table_id)).is_null())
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

namespace {

// Where a page's records come from: their values as documents, or as members read from the
// stored text (their values built only when a formula has to be worked out).
struct RecordSource {
    const std::vector<const Value*>* values = nullptr;
    const std::vector<StreamedRecord>* streamed = nullptr;
    std::size_t size() const { return values ? values->size() : streamed->size(); }
};

std::vector<Value> compute_formulas(const RecordSource& source,
                                    const std::vector<Value>& formula_fields,
                                    const std::vector<Value>& all_fields);

}  // namespace

std::vector<Value> FormulaService::compute_records_formulas(
    const std::vector<const Value*>& values, const std::vector<Value>& formula_fields,
    const std::vector<Value>& all_fields) {
    RecordSource source;
    source.values = &values;
    return compute_formulas(source, formula_fields, all_fields);
}

std::vector<Value> compute_streamed_formulas(const std::vector<StreamedRecord>& records,
                                             const std::vector<Value>& formula_fields,
                                             const std::vector<Value>& all_fields) {
    RecordSource source;
    source.streamed = &records;
    return compute_formulas(source, formula_fields, all_fields);
}

std::string compact_form(const Value& value) {
    std::string out;
    append_compact(out, value, 0);
    return out;
}

namespace {

// A formula of the page, prepared once: the field it fills, its text, the tail of its cache key
// and the digest of its text.
struct PageFormula {
    std::string name, text, tail;
    Digest digest;
    bool blank = false, volatile_result = false;
};

std::vector<PageFormula> prepare_formulas(const std::vector<Value>& formula_fields,
                                          KeyHasher& hasher) {
    std::vector<PageFormula> list;
    for (const auto& f : formula_fields) {
        std::string text = formula_of(f);
        if (text.empty()) continue;
        PageFormula formula;
        formula.name = text_of(f["name"]);
        formula.text = std::move(text);
        formula.blank = blank_text(formula.text);
        if (!formula.blank) {
            formula.tail = key_tail(formula.text);
            formula.digest = hasher.keyed(formula.text);
            auto p = parsed(formula.text);
            formula.volatile_result = p->ok() && volatile_node(p->formula->root());
        }
        list.push_back(std::move(formula));
    }
    return list;
}

std::unordered_map<std::string, std::string> field_names_by_id(const std::vector<Value>& fields) {
    std::unordered_map<std::string, std::string> names;
    for (const auto& f : fields) names[text_of(f["id"])] = text_of(f["name"]);
    return names;
}

// The results of a page's formulas for its records, worked out in steps: a slot per record and
// formula that needs a result; the results this process holds copies of served, the others
// worked out; then one cache round trip for those, which settles what each slot serves.
class PageFormulas {
    using Clock = std::chrono::steady_clock;

  public:
    PageFormulas(const RecordSource& source, const std::vector<PageFormula>& list,
                 const std::vector<Value>& all_fields, KeyHasher& hasher)
        : source_(source),
          list_(list),
          hasher_(hasher),
          count_(source.size()),
          names_(field_names_by_id(all_fields)),
          fields_(names_, hasher),
          members_(count_),
          built_(count_) {}

    // Blank formulas give null at once; every other one gets a slot per record, under the
    // digest of the record's context (its compact form, read once per record).
    void plan_slots(std::vector<Value>& out) {
        std::vector<std::optional<std::string_view>> compact_by_rank;
        std::string compact;
        for (std::size_t r = 0; r < count_; ++r) {
            std::optional<Digest> context;
            for (std::size_t k = 0; k < list_.size(); ++k) {
                if (list_[k].blank) {
                    out[r][list_[k].name] = nullptr;
                    continue;
                }
                if (!context) {
                    if (source_.streamed) {
                        fields_.read_compact((*source_.streamed)[r].members, compact_by_rank,
                                             compact);
                    } else {
                        const Value* values = (*source_.values)[r];
                        fields_.read(values ? *values : empty_, by_rank_, members_[r], &compact);
                    }
                    context = hasher_.keyed(compact);
                }
                slots_.push_back({r, k, {*context, list_[k].digest}, {}, {}, {}, {}});
            }
        }
    }

    // Results known in this process are served without asking the cache; the others are
    // worked out, each record's context built once, and their cache keys digested, each
    // record's canonical context text once. Returns the slots worked out.
    std::vector<std::size_t> work_out_uncopied() {
        generation_ = cache::generation();
        const auto now = Clock::now();
        std::vector<std::optional<LazyContext>> contexts(count_);
        std::vector<std::size_t> pending;
        std::optional<std::size_t> hashed;  // the record whose key text the hasher has begun
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            Slot& slot = slots_[i];
            if ((slot.served = copies_.find(slot.copy, generation_, now))) continue;
            pending.push_back(i);
            if (hashed != slot.record) {
                hasher_.start(key_head(members_of(slot.record)));
                hashed = slot.record;
            }
            slot.key = hasher_.with(list_[slot.formula].tail);
            try {
                auto& context = contexts[slot.record];
                if (!context) context.emplace(members_of(slot.record));
                slot.fresh = run_formula(list_[slot.formula].text, *context);
            } catch (const FormulaError& e) {
                slot.error = e.what();
            } catch (const std::exception& e) {
                slot.error = std::string("公式计算失败: ") + e.what();
            }
        }
        return pending;
    }

    // One cache round trip for the rest: per key, the last fresh result is stored when the key
    // is absent, and what the key held comes back. A result that may be served wins over the
    // fresh ones; a key holding none (blank, or unreadable) gets the fresh result written over
    // it afterwards.
    void settle_through_cache(const std::vector<std::size_t>& pending) {
        group_by_key(pending);
        const auto sent = Clock::now();
        const bool answered = ask_cache();
        settle_groups(answered, sent);
        write_back();
    }

    void fill(std::vector<Value>& out) {
        for (Slot& slot : slots_)
            out[slot.record][list_[slot.formula].name] = std::move(*slot.served);
    }

  private:
    // One slot per record and formula that needs a result.
    struct Slot {
        std::size_t record, formula;
        CopyId copy;
        Digest key;  // of the cache key, worked out when the cache is asked
        std::optional<Value> served;
        std::optional<FValue> fresh;
        std::string error;
    };
    // The slots worked out under one cache key.
    struct Group {
        std::vector<std::size_t> slots;
        std::optional<std::size_t> last_fresh;
        bool volatile_result = false;
    };

    const Members& members_of(std::size_t r) {
        // Streamed records: their values, built when a formula has to be worked out.
        if (source_.streamed && !built_[r]) {
            built_[r] = (*source_.streamed)[r].values();
            fields_.read(*built_[r], by_rank_, members_[r]);
        }
        return members_[r];
    }

    void group_by_key(const std::vector<std::size_t>& pending) {
        std::unordered_map<Digest, std::size_t, DigestHash> group_of;
        for (std::size_t i : pending) {
            auto [it, added] = group_of.emplace(slots_[i].key, groups_.size());
            if (added) {
                groups_.push_back({{}, {}, list_[slots_[i].formula].volatile_result});
                entries_.emplace_back(key_of(slots_[i].key), std::nullopt);
            }
            Group& g = groups_[it->second];
            g.slots.push_back(i);
            if (slots_[i].fresh) g.last_fresh = i;
        }
        for (std::size_t g = 0; g < groups_.size(); ++g)
            if (groups_[g].last_fresh)
                entries_[g].second = encode(*slots_[*groups_[g].last_fresh].fresh);
    }

    // Whether the cache answered; `held_` then has what each key held.
    bool ask_cache() {
        bool answered = false;
        if (!entries_.empty()) {
            try {
                held_ = cache::cache().get_or_add_many(entries_, FormulaService::CACHE_TTL);
                answered = true;
            } catch (const std::exception& e) {
                // An unreadable cache is a miss: the fresh results are served.
                QV_WARNING_REPEATING(std::string("[FormulaService] cache read failed: ") +
                                     e.what());
            }
        }
        held_.resize(groups_.size());
        return answered;
    }

    void copy_all(const Group& group, const Value& served, Clock::time_point expires) {
        for (std::size_t i : group.slots) copies_.put(slots_[i].copy, served, generation_, expires);
    }

    // What each group's slots serve, and the copies kept of it; the keys whose fresh result is
    // to be written over what they held go to `overwrite_`.
    void settle_groups(bool answered, Clock::time_point sent) {
        for (std::size_t g = 0; g < groups_.size(); ++g) {
            const Group& group = groups_[g];
            if (auto cached = usable(held_[g])) {
                Value served = FormulaService::serialize_result(*cached);
                for (std::size_t i : group.slots) slots_[i].served = served;
                // A result that follows from its key and matches the fresh one stays valid.
                if (answered && !group.volatile_result && group.last_fresh &&
                    *held_[g] == *entries_[g].second)
                    copy_all(group, served, sent + kLifetime);
                continue;
            }
            for (std::size_t i : group.slots)
                slots_[i].served = slots_[i].fresh
                                       ? FormulaService::serialize_result(*slots_[i].fresh)
                                       : Value("#ERROR: " + slots_[i].error);
            if (!answered) continue;
            if (group.last_fresh) {
                const Value& stored = *slots_[*group.last_fresh].served;
                if (!held_[g]) {
                    copy_all(group, stored, sent + kLifetime);
                } else {
                    overwrite_.emplace_back(std::move(entries_[g].first),
                                            std::move(*entries_[g].second));
                    copy_after_.emplace_back(g, stored);
                }
            } else if (!group.volatile_result) {
                // A failure that follows from its key: nothing else is stored under it.
                copy_all(group, *slots_[group.slots.front()].served, sent + kLifetime);
            }
        }
    }

    void write_back() {
        if (overwrite_.empty()) return;
        const auto written = Clock::now();
        try {
            cache::cache().set_many(overwrite_, FormulaService::CACHE_TTL);
            for (const auto& [g, served] : copy_after_)
                copy_all(groups_[g], served, written + kLifetime);
        } catch (const std::exception& e) {
            QV_WARNING_REPEATING(std::string("[FormulaService] cache write failed: ") + e.what());
        }
    }

    static constexpr std::chrono::seconds kLifetime{FormulaService::CACHE_TTL};

    const RecordSource& source_;
    const std::vector<PageFormula>& list_;
    KeyHasher& hasher_;
    const std::size_t count_;
    const std::unordered_map<std::string, std::string> names_;  // field id -> name
    const FieldNames fields_;                                   // views into names_
    std::vector<Slot> slots_;
    std::vector<Members> members_;
    std::vector<std::optional<Value>> built_;
    std::vector<const Value*> by_rank_;
    const Value empty_ = Value::object();
    ResultCopies& copies_ = ResultCopies::instance();
    std::uint64_t generation_ = 0;
    std::vector<Group> groups_;
    std::vector<std::pair<std::string, std::optional<Value>>> entries_;
    std::vector<std::optional<Value>> held_;
    std::vector<std::pair<std::string, Value>> overwrite_;
    std::vector<std::pair<std::size_t, Value>> copy_after_;  // group, result
};

std::vector<Value> compute_formulas(const RecordSource& source,
                                    const std::vector<Value>& formula_fields,
                                    const std::vector<Value>& all_fields) {
    std::vector<Value> out(source.size(), Value::object());
    KeyHasher& hasher = KeyHasher::local();
    const std::vector<PageFormula> list = prepare_formulas(formula_fields, hasher);
    if (list.empty() || source.size() == 0) return out;
    PageFormulas page(source, list, all_fields, hasher);
    page.plan_slots(out);
    page.settle_through_cache(page.work_out_uncopied());
    page.fill(out);
    return out;
}

}  // namespace

Value FormulaService::batch_recalculate(const std::string& table_id,
                                        const std::optional<std::vector<std::string>>& field_ids,
                                        int batch_size) {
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
    Value out = {
        {"total_records", 0}, {"processed", 0}, {"errors", 0}, {"fields_updated", Value::array()}};
    if (fields.empty()) return out;
    std::unordered_map<std::string, std::string> names;
    for (const auto& f : tables::FieldService::get_all_fields(table_id))
        names[text_of(f["id"])] = text_of(f["name"]);
    const FieldNames field_names(names, KeyHasher::local());
    std::vector<const Value*> by_rank;
    Members members;
    auto c =
        s.execute("SELECT COUNT(*) FROM records WHERE table_id = ? AND is_deleted = ?",
                  {Value(table_id),
                   store::encode_cell(*store::table_def("records").column("is_deleted"), false)});
    const std::int64_t total = c.rows.front()[0].is_number()
                                   ? c.rows.front()[0].get<std::int64_t>()
                                   : std::stoll(text_of(c.rows.front()[0]));
    out["total_records"] = total;
    if (batch_size < 1) batch_size = 100;
    long long processed = 0, errors = 0;
    std::vector<std::string> updated;
    for (std::int64_t offset = 0; offset < total; offset += batch_size) {
        store::Result r = s.execute(
            "SELECT * FROM records WHERE table_id = ? AND is_deleted = ? LIMIT ? OFFSET ?",
            {Value(table_id),
             store::encode_cell(*store::table_def("records").column("is_deleted"), false),
             Value(batch_size), Value(offset)});
        r.bind_rows();
        for (const auto& row : r.rows) {
            Value rec = store::decode_row(store::table_def("records"), row, s.dialect());
            const Value stored = core::json_or(rec["values"], Value::object());
            field_names.read(stored, by_rank, members);
            std::optional<LazyContext> context;
            for (const auto& f : fields) {
                const std::string formula = formula_of(f);
                if (formula.empty()) continue;
                try {
                    if (!blank_text(formula)) {
                        if (!context) context.emplace(members);
                        run_formula(formula, *context);
                    }
                    const std::string id = text_of(f["id"]);
                    if (std::find(updated.begin(), updated.end(), id) == updated.end())
                        updated.push_back(id);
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
            Value reply = redis->command(
                {"SCAN", cursor, "MATCH", "formula:" + table_id + ":*", "COUNT", "100"});
            if (!reply.is_array() || reply.size() < 2) break;
            cursor = text_of(reply[0]);
            std::vector<std::string> del{"DEL"};
            for (const auto& k : reply[1]) del.push_back(text_of(k));
            if (del.size() > 1) redis->command(del);
        } while (cursor != "0");
    } catch (...) {
    }
}

std::pair<bool, std::optional<std::string>> FormulaService::validate_formula_syntax(
    const std::string& formula) {
    if (blank_text(formula)) return {true, std::nullopt};
    auto p = parsed(formula);
    if (!p->ok()) return {false, p->error};
    return {true, std::nullopt};
}

std::vector<std::string> FormulaService::get_formula_dependencies(const std::string& formula) {
    std::vector<std::string> out;
    if (blank_text(formula)) return out;
    static const std::regex ref("\\{([^}]+)\\}");
    for (auto it = std::sregex_iterator(formula.begin(), formula.end(), ref);
         it != std::sregex_iterator(); ++it) {
        std::string name = (*it)[1].str();
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
    return out;
}

Value FormulaService::get_function_list() {
    Value out = Value::array();
    for (const auto& f : formulas::function_catalogue())
        out.push_back({{"name", std::string(f.name)},
                       {"desc", std::string(f.desc)},
                       {"syntax", std::string(f.syntax)}});
    return out;
}

}  // namespace quorvel::computed
