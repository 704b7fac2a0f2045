/*
 * Turns stored e-mail templates into finished text, hands them out as JSON and fills the
 * email_templates table. The two lookups read the table first and insert what the built-in set has
 * and the table lacks, so a read can also write. Seeding works from the separate default set and
 * recognises rows that a lookup created earlier by comparing their contents. Rendering touches no
 * database: it scans the text once and takes values from the caller's JSON. Lookups and seeding
 * share the store's session and report failure through their result, while rendering throws.
 */
#include "mail/templates.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <ctime>
#include <iostream>
#include <set>
#include <stdexcept>

#include "core/model.h"
#include "i18n/i18n.h"
#include "store/database.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "util/html.h"
#include "util/log.h"

namespace quorvel::mail {

namespace {

// Decodes the code point at `i` (advancing `i`); -1 for a malformed sequence.
UChar32 next_code_point(const std::string& s, std::size_t& i) {
    UChar32 c;
    int32_t at = static_cast<int32_t>(i);
    // U8_NEXT moves past at least one byte even when the sequence is malformed, so the scanning
    // loops end on broken text. It needs `i` to be below the size, which the callers test first.
    U8_NEXT(s.data(), at, static_cast<int32_t>(s.size()), c);
    i = static_cast<std::size_t>(at);
    return c;
}

// Decides which characters may form a placeholder name. Letters of any script and numbers such as
// "²" count, but "-" and "." do not, so "{{user.name}}" stays ordinary text. The -1 of a malformed
// sequence matches none of the tests and ends the name.
bool word_char(UChar32 c) {
    return c == '_' || u_isUAlphabetic(c) || u_isdigit(c) ||
           u_getIntPropertyValue(c, UCHAR_GENERAL_CATEGORY) == U_OTHER_NUMBER ||
           u_getIntPropertyValue(c, UCHAR_GENERAL_CATEGORY) == U_LETTER_NUMBER;
}

bool blank(UChar32 c) {
    // Unicode white space includes the no-break space and the ideographic space, so braces padded
    // with those still match.
    return c >= 0 && u_isUWhiteSpace(c);
}

// Skips blanks from `i`; answers the first position that is no blank.
std::size_t skip_blanks(const std::string& s, std::size_t i) {
    while (i < s.size()) {
        // `j` is a trial position: `i` takes it over only once the character proved blank, so the
        // character that ends the run is left unread for the caller.
        std::size_t j = i;
        if (!blank(next_code_point(s, j))) break;
        i = j;
    }
    return i;
}

std::string value_text(const nlohmann::json& v) {
    if (v.is_null()) return "";
    // A string is returned as its bare text, without the quotes that JSON serialisation would add.
    if (v.is_string()) return v.get<std::string>();
    return core::value_text(v);
}

int local_year() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    // tm_year counts from 1900, so 125 gives 2025. The year follows the server's time zone and can
    // differ from UTC around New Year.
    return tm.tm_year + 1900;
}

// Both the lookups and the seeding insert through here, so rows from either set are marked
// default. That mark alone therefore can't tell seeding which set a row came from.
nlohmann::json insert_contents(store::Session& s, const TemplateContents& t) {
    return store::insert_row(s, "email_templates",
                             {{"template_key", t.template_key},
                              {"name", t.name},
                              {"subject", t.subject},
                              {"content_html", t.content_html},
                              {"content_text", t.content_text},
                              {"description", t.description},
                              {"is_default", true}});
}

// Whether a stored row is, unchanged, the first-use contents of `key` (when that key has them).
bool holds_first_use_contents(const nlohmann::json& row, const std::string& key) {
    const TemplateContents* first_use = find_contents(builtin_email_templates(), key);
    if (!first_use) return false;
    // Only the subject and the two bodies are compared. A row whose name or description alone was
    // changed still counts as unchanged, and seeding then overwrites those two fields as well.
    return core::string_or_empty(row["subject"]) == first_use->subject &&
           core::string_or_empty(row["content_html"]) == first_use->content_html &&
           core::string_or_empty(row["content_text"]) == first_use->content_text;
}

}  // namespace

std::string EmailTemplateService::render_template(const std::string& text,
                                                  const nlohmann::json& data, bool escape_html) {
    if (text.empty()) return "";
    try {
        nlohmann::json values = {{"year", local_year()}, {"app_name", "Quorvel"}};
        // The caller's entries are copied over the presets, so a `year` or `app_name` in `data`
        // wins. Data that is no object, such as null, leaves just the presets.
        if (data.is_object())
            for (auto it = data.begin(); it != data.end(); ++it) values[it.key()] = it.value();

        std::string out;
        out.reserve(text.size());
        std::size_t i = 0;
        while (i < text.size()) {
            const std::size_t open = text.find("{{", i);
            if (open == std::string::npos) break;
            out.append(text, i, open - i);
            // "{{" blanks name blanks "}}"; anything else is ordinary text.
            std::size_t p = skip_blanks(text, open + 2);
            const std::size_t name_begin = p;
            while (p < text.size()) {
                // As in skip_blanks, the position advances only after the character is accepted,
                // so `name_end` lands exactly behind the last name character.
                std::size_t q = p;
                if (!word_char(next_code_point(text, q))) break;
                p = q;
            }
            const std::size_t name_end = p;
            p = skip_blanks(text, p);
            // `p` may equal the text's size here; compare accepts that position and reports a
            // difference, so an unclosed "{{name" falls through to ordinary text. For "Hi {{
            // user_name }}", the braces open at 3, the name spans 6 to 15, "}}" is at 16 and
            // scanning resumes at 18.
            if (name_end > name_begin && text.compare(p, 2, "}}") == 0) {
                const std::string name = text.substr(name_begin, name_end - name_begin);
                std::string value = values.contains(name) ? value_text(values[name]) : "";
                // The value goes straight to the output and scanning continues behind the
                // placeholder, so braces inside a value are never expanded in turn.
                out += escape_html && name != "changes_list" ? util::html_escape(value) : value;
                i = p + 2;
            } else {
                // Only the first brace is consumed, so "{{{name}}" still finds its placeholder.
                out.push_back('{');
                // With "{{{name}}" the first match at 0 finds no name, since a brace follows. One
                // brace is written, the search restarts at 1 and matches "{{name}}" there, giving
                // "{" and then the value.
                i = open + 1;
            }
        }
        // Copies what follows the last match, or the whole text when there was none. If a
        // placeholder ended the text, `i` equals its size and nothing is added.
        out.append(text, i, std::string::npos);
        return out;
    } catch (const std::exception& e) {
        // The cause goes to the log only; the caller receives a fixed message key in its place.
        QV_ERROR(std::string("[EmailTemplateService] Template rendering failed: ") + e.what());
        throw std::invalid_argument("failed_render_template_check_template_format");
    }
}

nlohmann::json EmailTemplateService::to_dict(const nlohmann::json& row) {
    nlohmann::json d = nlohmann::json::object();
    // The fields are a fixed list, so a column added to the table stays out of the answers until
    // it is named here.
    for (const char* k : {"id", "template_key", "name", "subject", "content_html", "content_text",
                          "description", "is_default"})
        d[k] = core::member(row, k);
    d["created_at"] = core::iso_time(core::member(row, "created_at"));
    d["updated_at"] = core::iso_time(core::member(row, "updated_at"));
    return d;
}

namespace {

// True when a failed first use was the first attempt losing the race to create a template on
// its unique key (its write unit rolled back), so the caller reads again and finds the other
// request's row.
bool lost_creation_race(const std::exception& e, int attempt) {
    // The pointer form of dynamic_cast gives null for other exception types, so those count as
    // real failures. Requiring attempt 0 limits the callers to two passes.
    const auto* db = dynamic_cast<const store::DatabaseError*>(&e);
    return attempt == 0 && db && db->unique_violation();
}

}  // namespace

nlohmann::json EmailTemplateService::get_template(const std::string& template_key) {
    auto& s = store::session();
    // A template created by another request meanwhile is read again, as in get_all_templates.
    for (int attempt = 0;; ++attempt) {
        try {
            auto rows = store::select_rows(s, "email_templates", "template_key = ?",
                                           {template_key}, "", 1);
            if (!rows.empty()) return {{"success", true}, {"template", to_dict(rows.front())}};
            // Only the built-in set is consulted. A key known solely to the default set is
            // reported as not found while its row is absent.
            const TemplateContents* builtin =
                find_contents(builtin_email_templates(), template_key);
            if (!builtin)
                return {{"success", false},
                        {"error", i18n::translate("template_not_found", {template_key})}};
            nlohmann::json row =
                store::write_unit([&] { return insert_contents(s, *builtin); },
                                  store::Retry::OnConflict, store::Begin::Deferred);
            QV_INFO("[EmailTemplateService] Default template created: " + template_key);
            return {{"success", true}, {"template", to_dict(row)}};
        } catch (const std::exception& e) {
            // Continuing raises `attempt` to 1 and repeats the select, which normally finds the
            // other request's row. A second unique violation is reported as a failure.
            if (lost_creation_race(e, attempt)) continue;
            QV_ERROR(std::string("[EmailTemplateService] Template lookup failed: ") + e.what());
            return {{"success", false}, {"error", "failed_fetch_template_try_again_later"}};
        }
    }
}

nlohmann::json EmailTemplateService::get_all_templates() {
    auto& s = store::session();
    // Two first requests may create the missing templates at once: the one that loses the race
    // on the unique key reads again and finds the other's rows.
    for (int attempt = 0;; ++attempt) {
        try {
            auto rows = store::select_rows(s, "email_templates");
            // Declared inside the loop, so a pass that lost the race leaves no entries behind for
            // the next one.
            nlohmann::json out = nlohmann::json::array();
            std::set<std::string> present;
            for (const auto& row : rows) {
                present.insert(core::string_or_empty(row["template_key"]));
                out.push_back(to_dict(row));
            }
            std::vector<const TemplateContents*> missing;
            for (const auto& t : builtin_email_templates())
                if (!present.count(t.template_key)) missing.push_back(&t);
            if (!missing.empty()) {
                const nlohmann::json created = store::write_unit(
                    [&] {
                        // Built inside the unit and returned from it: if a conflict makes the unit
                        // run again, the list starts empty and no template appears twice.
                        nlohmann::json made = nlohmann::json::array();
                        for (const auto* t : missing)
                            made.push_back(to_dict(insert_contents(s, *t)));
                        return made;
                    },
                    store::Retry::OnConflict, store::Begin::Deferred);
                // Created templates follow the rows already read, in the built-in set's order.
                for (const auto& t : created) out.push_back(t);
            }
            return {{"success", true}, {"templates", out}};
        } catch (const std::exception& e) {
            if (lost_creation_race(e, attempt)) continue;
            QV_ERROR(std::string("[EmailTemplateService] Template list failed: ") + e.what());
            return {{"success", false}, {"error", "failed_fetch_template_list_try_again_later"}};
        }
    }
}

bool seed_default_email_templates() {
    auto& s = store::session();
    try {
        std::cout << "[InitEmailTemplates] 开始初始化默认邮件模板" << std::endl;
        int created = 0, kept = 0, repaired = 0;
        // Not run again on a conflict: the counts and the lines printed would repeat.
        store::write_unit(
            [&] {
                for (const auto& t : default_email_templates()) {
                    auto rows = store::select_rows(s, "email_templates", "template_key = ?",
                                                   {t.template_key}, "", 1);
                    if (!rows.empty()) {
                        const auto& row = rows.front();
                        // The type is tested first because get<bool>() throws on null. A row whose
                        // mark is null or not a boolean is handled like a non-default one and
                        // replaced.
                        if (row["is_default"].is_boolean() && row["is_default"].get<bool>()) {
                            // A row that still holds the first-use contents of its key was created
                            // by a request before any seeding ran; its placeholders are not the
                            // ones this key's senders pass, so it takes the default contents. An
                            // edited row is kept.
                            if (holds_first_use_contents(row, t.template_key)) {
                                // Updating in place keeps the row's id, and the key and default
                                // mark are left as they were.
                                store::update_row(s, "email_templates", row["id"],
                                                  {{"name", t.name},
                                                   {"subject", t.subject},
                                                   {"content_html", t.content_html},
                                                   {"content_text", t.content_text},
                                                   {"description", t.description}});
                                ++repaired;
                                std::cout << "[InitEmailTemplates] 修复模板：" << t.template_key
                                          << std::endl;
                                continue;
                            }
                            ++kept;
                            std::cout << "[InitEmailTemplates] 保留模板：" << t.template_key
                                      << std::endl;
                            continue;
                        }
                        // The delete must precede the insert below, because template_key is
                        // unique. The replacement gets a new row and counts as created.
                        s.execute("DELETE FROM email_templates WHERE id = ?", {row["id"]});
                        std::cout << "[InitEmailTemplates] 删除非默认模板：" << t.template_key
                                  << std::endl;
                    }
                    // Reached when the key had no row or its row was just deleted; kept and
                    // repaired rows have already moved on to the next template.
                    insert_contents(s, t);
                    ++created;
                    std::cout << "[InitEmailTemplates] 创建模板：" << t.template_key << std::endl;
                }
            },
            store::Retry::Never, store::Begin::Deferred);
        // Repaired rows are in neither number: with ten templates, three missing, one repaired and
        // six kept, this prints 3 and 6, and the next line reports 1.
        std::cout << "[InitEmailTemplates] 创建 " << created << " 个，跳过 " << kept << " 个"
                  << std::endl;
        if (repaired > 0)
            std::cout << "[InitEmailTemplates] 修复 " << repaired << " 个" << std::endl;
        return true;
    } catch (const std::exception& e) {
        // An exception from one template leaves the write unit, so the whole set's changes are
        // given up together and the caller sees only false.
        std::cout << "[InitEmailTemplates] 初始化默认邮件模板失败：" << e.what() << std::endl;
        return false;
    }
}

}  // namespace quorvel::mail
