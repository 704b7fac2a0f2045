/*
 * Delivers a workflow's messages through NotificationService::send_notification, as mail to
 * addresses or as notices to users. Both entry points build a render context from the instance,
 * work out the recipients, render the texts and send one request per recipient, one after another.
 * A failure that throws midway therefore leaves the earlier recipients served. Mail recipients are
 * plain address texts and may repeat, while notice recipients are reduced to distinct ids of
 * existing users and cut at the engine's limit.
 */
#include "workflows/message_nodes.h"

#include <set>
#include <sstream>

#include "i18n/i18n.h"
#include "mail/notifications.h"
#include "store/database.h"
#include "tables/records_service.h"
#include "util/html.h"
#include "util/log.h"
#include "util/text.h"
#include "util/uuid.h"
#include "workflows/conditions.h"
#include "workflows/engine.h"
#include "workflows/node_values.h"
#include "workflows/templating.h"

namespace quorvel::workflows {

using core::member;
using core::string_or_empty;
using core::text_of;

namespace {

using util::trim;

// Blank parts vanish and the rest are trimmed: " a, ,b " gives "a" and "b".
std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, ',');) {
        part = trim(part);
        if (!part.empty()) out.push_back(part);
    }
    return out;
}

// A rendered value as text: null as empty text, texts unchanged, others in their text form.
std::string rendered_text(const Value& v) {
    if (v.is_null()) return "";
    return v.is_string() ? v.get<std::string>() : text_form(v);
}

// The address of the user a UUID text names, when that user exists and has one.
std::optional<std::string> user_email(const std::string& text) {
    // A text that is not a UUID is turned away here without a query; the callers then use the text
    // itself as an address.
    const auto id = util::canonical_uuid(text);
    if (!id) return std::nullopt;
    Value row = store::find_row(store::session(), "users", *id);
    if (row.is_null() || !row["email"].is_string() || row["email"].get<std::string>().empty())
        return std::nullopt;
    return row["email"].get<std::string>();
}

// A text is first tried as one user's id and only then split at commas. List items may be ids,
// addresses or objects with `email`; numbers and other kinds add nothing.
void addresses_from_value(const Value& v, std::vector<std::string>& out) {
    if (v.is_string()) {
        if (auto e = user_email(v.get<std::string>())) {
            out.push_back(*e);
            return;
        }
        for (auto& part : split_commas(v.get<std::string>())) out.push_back(part);
    } else if (v.is_array()) {
        for (const auto& item : v) {
            if (item.is_string()) {
                auto e = user_email(item.get<std::string>());
                out.push_back(e ? *e : item.get<std::string>());
            } else if (item.is_object() && item.contains("email")) {
                out.push_back(rendered_text(item["email"]));
            }
        }
    }
}

// An address fit for a mail header: no control character and no angle bracket.
bool safe_address(const std::string& a) {
    // The unsigned type matters: where plain char is signed, bytes from 0x80 up would be negative,
    // fall below 0x20 and make the function refuse non-ASCII text.
    for (unsigned char c : a)
        if (c < 0x20 || c == 0x7f || c == '<' || c == '>') return false;
    return true;
}

// With type "field", `recipient_value` holds field ids to look up in the record; with any other
// type it holds the addresses themselves. Order and repeats are kept, so an address listed twice
// is sent to twice.
std::vector<std::string> email_recipients(const Value& config, const Value& context) {
    std::vector<std::string> raw;
    const Value value = config.value("recipient_value", Value::array());
    if (config.value("recipient_type", Value("fixed")) == "field") {
        // A single field id is accepted in place of a list.
        const Value ids = value.is_array() ? value : Value::array({value});
        const Value& record = member(context, "record");
        for (const auto& id : ids) {
            const Value& v = member(record, text_of(id).c_str());
            if (!v.is_null()) addresses_from_value(v, raw);
        }
    } else if (value.is_string()) {
        // Fixed entries are not looked up as user ids, unlike values read from a field.
        raw.push_back(value.get<std::string>());
    } else if (value.is_array()) {
        for (const auto& item : value) {
            if (item.is_string())
                raw.push_back(item.get<std::string>());
            else if (item.is_object() && item.contains("email"))
                raw.push_back(rendered_text(item["email"]));
        }
    }
    // Joining and splitting again separates commas hidden inside single entries: ["a", "b, c"]
    // becomes a, b and c. The address check has to come after this, so that it judges each address
    // alone.
    std::string joined;
    for (std::size_t i = 0; i < raw.size(); ++i) joined += (i ? "," : "") + raw[i];
    std::vector<std::string> out;
    for (auto& a : split_commas(joined)) {
        // One unfit address is dropped and the others still get their mail. The warning leaves the
        // address itself out of the log.
        if (!safe_address(a)) {
            QV_WARNING(
                "[WorkflowExecutionEngine] Address with a control character or angle "
                "bracket dropped");
            continue;
        }
        out.push_back(a);
    }
    return out;
}

// Line breaks are removed, not replaced by spaces, so "A", a line break and "B" become "AB".
std::string strip_line_breaks(std::string s) {
    std::string out;
    for (char c : s)
        if (c != '\r' && c != '\n') out += c;
    return out;
}

// Custom-mode body: the author's markup stays, the values placed into it are escaped.
std::string render_html_body(const std::string& body, const Value& context) {
    // Relies on find_placeholders giving its matches in ascending order without overlap, with
    // `end` just past the match. For one match from 3 to 11 in a body of 12 characters, it copies
    // characters 0 to 2, adds the value, then copies character 11.
    std::string out;
    std::size_t at = 0;
    for (const auto& p : find_placeholders(body)) {
        out += body.substr(at, p.begin - at);
        const Value v = resolve_path(context, p.path);
        // A path that resolves to null leaves nothing in its place.
        if (!v.is_null()) out += util::html_escape(rendered_text(v));
        at = p.end;
    }
    out += body.substr(at);
    return out;
}

}  // namespace

// Every address gets a request of its own, so recipients do not share one message. The answer
// carries all addresses joined, but only the last notification's id.
Value execute_send_email(const Value& instance, const Value& node) {
    const Value config = config_of(node);
    const Value context = build_render_context(instance);
    const std::vector<std::string> to = email_recipients(config, context);
    Value last_id = nullptr;
    // "custom" is also the default; any other mode takes the template branch.
    if (config.value("content_mode", Value("custom")) == "custom") {
        // The line breaks are stripped after rendering, so those brought in by placeholder values
        // go as well.
        const std::string subject = strip_line_breaks(
            rendered_text(render_template(config.value("subject", Value("")), context)));
        const Value body_v = config.value("body", Value(""));
        const std::string body = body_v.is_string()
                                     ? render_html_body(body_v.get<std::string>(), context)
                                     : rendered_text(render_template(body_v, context));
        for (const auto& address : to) {
            mail::NotificationRequest r;
            r.recipient_email = address;
            r.title = subject;
            r.content = body;
            r.source = "workflow";
            r.send_email = true;
            const Value answer = mail::NotificationService::send_notification(r);
            // The first refusal ends the node. Addresses before it have already been handed over,
            // and running the node again would send to them again.
            if (answer.value("success", false) != true)
                throw std::runtime_error(i18n::translate(
                    "notification_send_failed", Value(text_of(answer.value("error", Value())))));
            last_id = answer.value("notification_id", Value());
        }
    } else {
        const Value key = config.value("template_key", Value());
        // Checked before anything is rendered or sent, so a node without a key fails even when it
        // has no recipients.
        if (key.is_null() || (key.is_string() && key.get<std::string>().empty()))
            throw std::runtime_error("missing_email_template_key");
        // Each top-level entry of `template_data` is rendered against the context under its own
        // key; settings that are not an object give the template no data.
        Value data = Value::object();
        const Value given = config.value("template_data", Value::object());
        if (given.is_object())
            for (const auto& [k, v] : given.items()) data[k] = render_template(v, context);
        for (const auto& address : to) {
            mail::NotificationRequest r;
            r.recipient_email = address;
            r.template_key = text_of(key);
            r.template_data = data;
            r.source = "workflow";
            r.send_email = true;
            const Value answer = mail::NotificationService::send_notification(r);
            last_id = answer.value("notification_id", Value());
        }
    }
    std::string joined;
    for (std::size_t i = 0; i < to.size(); ++i) joined += (i ? "," : "") + to[i];
    return {{"status", "sent"}, {"to_email", joined}, {"notification_id", last_id}};
}

namespace {

// What one field item says about a user. Both parts may be set, and the id is tried first.
struct Candidate {
    std::string id;     // empty: none
    std::string email;  // empty: none
};

// User ids from a field value: ids as written, or users found by their exact address.
void ids_from_value(const Value& v, std::vector<std::string>& out) {
    // Takes a list, a comma-separated text or a single value and brings them to one list of items.
    // An id is only checked for its form here; whether the user exists is settled in
    // notify_recipients.
    if (v.is_null()) return;
    std::vector<Value> items;
    if (v.is_array())
        for (const auto& i : v) items.push_back(i);
    else if (v.is_string())
        for (auto& part : split_commas(v.get<std::string>())) items.emplace_back(part);
    else
        items.push_back(v);
    for (const auto& item : items) {
        Candidate c;
        if (item.is_object()) {
            // The first of these keys with a non-null value wins: with `id` null and `user_id`
            // set, `user_id` is taken.
            for (const char* k : {"id", "user_id", "userId"})
                if (item.contains(k) && !item[k].is_null()) {
                    c.id = text_of(item[k]);
                    break;
                }
            if (item.contains("email")) c.email = text_of(item["email"]);
        } else if (item.is_string()) {
            // An "@" decides whether a text is treated as an address or as an id.
            const std::string t = item.get<std::string>();
            (t.find('@') != std::string::npos ? c.email : c.id) = t;
        } else if (!item.is_null()) {
            c.id = text_of(item);
        }
        // The address is used only when there is no valid id. An address that matches no user adds
        // nobody and raises no error.
        if (auto id = util::canonical_uuid(c.id)) {
            out.push_back(*id);
        } else if (!c.email.empty()) {
            auto rows = store::select_rows(store::session(), "users", "email = ?", {c.email});
            if (!rows.empty()) out.push_back(text_of(rows.front()["id"]));
        }
    }
}

// First gathers candidates from every source in the configured order, then normalises them, drops
// repeats and keeps those that exist as users. The order of first appearance must survive, because
// execute_notify cuts the list from its end.
std::vector<std::string> notify_recipients(const Value& instance, const Value& config,
                                           const Value& context) {
    // `recipient_sources` has priority; `recipient_type` serves as a single source when the former
    // is missing or empty. With neither, the result is empty.
    Value sources = config.value("recipient_sources", Value());
    if (sources.is_string()) sources = Value::array({sources});
    if (!sources.is_array() || sources.empty()) {
        const Value t = config.value("recipient_type", Value());
        sources =
            t.is_string() && !t.get<std::string>().empty() ? Value::array({t}) : Value::array();
    }
    auto& s = store::session();
    std::vector<std::string> candidates;
    for (const auto& source : sources) {
        const std::string name = string_or_empty(source);
        if (name == "fixed") {
            const Value ids = config.value("recipient_user_ids", Value::array());
            if (!ids.is_array()) continue;
            for (const auto& e : ids) {
                Value v = e;
                // Entries may be plain ids or objects; in an object `user_id` is read only when
                // the key `id` is absent.
                if (e.is_object()) v = e.contains("id") ? e["id"] : e.value("user_id", Value());
                const std::string t = text_of(v);
                if (!t.empty()) candidates.push_back(t);
            }
        } else if (name == "field") {
            Value fields = config.value("recipient_field_ids", Value::array());
            if (fields.is_string()) fields = Value::array({fields});
            if (!fields.is_array()) continue;
            const Value& record = member(context, "record");
            for (const auto& f : fields)
                ids_from_value(member(record, text_of(f).c_str()), candidates);
        } else if (name == "trigger_user") {
            // The actor comes from the instance's own context, not from the render context. Runs
            // started by the system user add nobody.
            const Value actor =
                member(core::json_or(member(instance, "context"), Value::object()), "trigger_event")
                    .value("actor_id", Value());
            if (actor.is_string() && !actor.get<std::string>().empty() &&
                actor.get<std::string>() != SYSTEM_USER_ID)
                candidates.push_back(actor.get<std::string>());
        } else if (name == "record_creator") {
            const Value& record = member(context, "record");
            // A `created_by` key in the context's record is used as it stands; the stored record
            // is loaded only when the key is absent.
            if (record.is_object() && record.contains("created_by")) {
                ids_from_value(record["created_by"], candidates);
            } else if (member(instance, "trigger_record_id").is_string()) {
                Value row = store::find_row(s, "records", instance["trigger_record_id"]);
                if (!row.is_null()) ids_from_value(row["created_by"], candidates);
            }
        } else if (name == "base_members") {
            // Reaches the members through the workflow's base. Sorting by joining time and then id
            // keeps the order repeatable, and with it the choice of who remains after a cut. A
            // missing workflow skips only this source.
            Value workflow = store::find_row(s, "workflows", member(instance, "workflow_id"));
            if (workflow.is_null()) continue;
            for (const auto& m : store::select_rows(s, "base_members", "base_id = ?",
                                                    {workflow["base_id"]}, "joined_at, id"))
                candidates.push_back(text_of(m["user_id"]));
        }
    }
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (const auto& c : candidates) {
        // Brought to one canonical spelling before the comparison, so the same UUID written in two
        // ways counts once.
        auto id = util::canonical_uuid(c);
        if (!id) {
            QV_WARNING("[WorkflowExecutionEngine] Notify recipient is not a user id, dropped");
            continue;
        }
        if (seen.insert(*id).second) ids.push_back(*id);
    }
    // Returns before the query is built, since an empty list would leave `IN ()` without a value.
    if (ids.empty()) return ids;
    // Builds one mark per id, "?, ?, ?" for three, and binds the ids as parameters, so one query
    // checks them all.
    std::string marks;
    store::Params args;
    for (const auto& id : ids) {
        marks += marks.empty() ? "?" : ", ?";
        args.emplace_back(id);
    }
    // The query is given no sort order, so its rows only fill a set; the walk over `ids` below
    // restores the order of the candidates.
    std::set<std::string> existing;
    for (const auto& row : store::select_rows(s, "users", "id IN (" + marks + ")", args))
        existing.insert(text_of(row["id"]));
    std::vector<std::string> out;
    for (const auto& id : ids)
        if (existing.count(id)) out.push_back(id);
    if (out.size() < ids.size())
        QV_WARNING("[WorkflowExecutionEngine] " + std::to_string(ids.size() - out.size()) +
                   " notify recipient(s) name no user");
    return out;
}

// Escaping comes first: done after the line breaks were turned into tags, it would escape the <br>
// tags too.
std::string notice_html(const std::string& text) {
    std::string escaped = util::html_escape(text);
    std::string out;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        // Skips the CR of a CR LF pair, so a Windows line end gives one <br>. A CR on its own is
        // kept.
        if (escaped[i] == '\r' && i + 1 < escaped.size() && escaped[i + 1] == '\n') continue;
        if (escaped[i] == '\n')
            out += "<br>";
        else
            out += escaped[i];
    }
    return out;
}

}  // namespace

Value execute_notify(const Value& instance, const Value& node) {
    const Value config = config_of(node);
    const Value context = build_render_context(instance);
    std::vector<std::string> recipients = notify_recipients(instance, config, context);
    // Having nobody to notify is an answer with status "skipped", not an error. It is given before
    // the texts are rendered, so an empty title does not matter in that case.
    if (recipients.empty()) {
        QV_WARNING("[WorkflowExecutionEngine] Notify node " + text_of(member(node, "id")) +
                   " has no recipients");
        return {{"status", "skipped"},
                {"reason", "no_recipients"},
                {"recipient_count", 0},
                {"notification_ids", Value::array()}};
    }
    bool truncated = false;
    // Keeps the front of the list. `recipient_count` in the answer is the number after the cut,
    // and `truncated` tells that there were more.
    if (recipients.size() >
        static_cast<std::size_t>(WorkflowExecutionEngine::MAX_NOTIFY_RECIPIENTS)) {
        QV_WARNING("[WorkflowExecutionEngine] Notify recipients cut from " +
                   std::to_string(recipients.size()) + " to " +
                   std::to_string(
                       static_cast<std::size_t>(WorkflowExecutionEngine::MAX_NOTIFY_RECIPIENTS)));
        recipients.resize(static_cast<std::size_t>(WorkflowExecutionEngine::MAX_NOTIFY_RECIPIENTS));
        truncated = true;
    }
    std::string title = rendered_text(render_template(config.value("subject", Value("")), context));
    const std::string text =
        rendered_text(render_template(config.value("body", Value("")), context));
    // Tested after rendering, so a subject whose placeholders leave only blanks is caught too.
    // Only the test uses the trimmed copy; the title goes out with its outer spaces.
    if (trim(title).empty()) throw std::runtime_error(i18n::translate("notify_title_required"));
    // Shortened after the test and before the loop, so each recipient gets the same title of at
    // most 500 characters.
    title = util::first_chars(title, 500);
    // The notice carries the text twice: as HTML in `content` and unescaped in `content_text`.
    const std::string html = notice_html(text);
    Value ids = Value::array();
    for (const auto& user : recipients) {
        mail::NotificationRequest r;
        r.recipient_user_id = user;
        r.title = title;
        r.content = html;
        r.content_text = text;
        r.source = "workflow";
        // Asks for the notice without a mail; execute_send_email sets this to true.
        r.send_email = false;
        const Value answer = mail::NotificationService::send_notification(r);
        // As with mail, the first refusal throws and the notices already created remain.
        if (answer.value("success", false) != true)
            throw std::runtime_error(i18n::translate(
                "notification_send_failed", Value(text_of(answer.value("error", Value())))));
        // A success without an id is left out, so `notification_ids` can be shorter than
        // `recipient_count`.
        if (!answer.value("notification_id", Value()).is_null())
            ids.push_back(answer["notification_id"]);
    }
    return {{"status", "sent"},
            {"recipient_count", recipients.size()},
            {"notification_ids", ids},
            {"truncated", truncated}};
}

}  // namespace quorvel::workflows
