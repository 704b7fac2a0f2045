/*
 * Finds "{{ path }}" spans in a text, looks their dotted paths up in a run's data and puts the
 * results in place; it also judges condition trees against such data. In render_template,
 * find_placeholders supplies the spans and resolve_path the values. evaluate_condition works apart
 * from them and looks its keys up directly, so it does not follow a dotted key. Nothing here keeps
 * state between calls.
 */
#include "workflows/templating.h"

#include <cctype>

#include "util/text.h"
#include "workflows/conditions.h"

namespace quorvel::workflows {

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The end of a placeholder opened at `open` ("{{"), with its path, or nothing.
bool match_at(const std::string& t, std::size_t open, Placeholder& out) {
    // In "{{ a }}" the path starts at 3, e = 4 finds the braces past the blank, and the span ends
    // at 7. A path needs at least one character, so "{{}}" is no placeholder.
    std::size_t q = open + 2;
    while (q < t.size() && blank(t[q])) ++q;
    // The path runs on one line; the shortest one followed by blanks and "}}" closes it.
    for (std::size_t e = q + 1; e <= t.size(); ++e) {
        if (t[e - 1] == '\n') return false;
        std::size_t k = e;
        while (k < t.size() && blank(t[k])) ++k;
        if (k + 1 < t.size() && t[k] == '}' && t[k + 1] == '}') {
            out.begin = open;
            out.end = k + 2;
            out.path = util::trim(t.substr(q, e - q));
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<Placeholder> find_placeholders(const std::string& text) {
    std::vector<Placeholder> out;
    std::size_t p = 0;
    while ((p = text.find("{{", p)) != std::string::npos) {
        Placeholder ph;
        if (match_at(text, p, ph)) {
            out.push_back(ph);
            p = ph.end;
        } else {
            // One step only, so an opening later in the text is still found: in "{{a\n{{b}}" the
            // first one fails at the line break and the second gives "b".
            ++p;
        }
    }
    return out;
}

Value resolve_path(const Value& context, const std::string& path) {
    const Value* at = &context;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = path.find('.', start);
        const std::string step =
            path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (at->is_object()) {
            auto it = at->find(step);
            if (it == at->end()) return nullptr;
            at = &*it;
        } else if (at->is_array()) {
            // Eighteen digits fit in 64 bits, so stoull cannot overflow; signs and blanks fail the
            // digit check below.
            if (step.empty() || step.size() > 18) return nullptr;
            for (char c : step)
                if (!std::isdigit(static_cast<unsigned char>(c))) return nullptr;
            const std::size_t index = std::stoull(step);
            if (index >= at->size()) return nullptr;
            at = &(*at)[index];
        } else {
            return nullptr;
        }
        // A null on the way ends the walk, so callers cannot tell a missing entry from a stored
        // null.
        if (at->is_null()) return nullptr;
        if (dot == std::string::npos) return *at;
        start = dot + 1;
    }
}

Value render_template(const Value& value, const Value& context) {
    if (!value.is_string()) return value;
    const std::string& text = value.get_ref<const std::string&>();
    const std::vector<Placeholder> found = find_placeholders(text);
    if (found.empty()) return value;
    // A placeholder that fills the whole text keeps the value's type: a number or list comes back
    // as such. One extra blank outside the braces makes the result a text.
    if (found.size() == 1 && found[0].begin == 0 && found[0].end == text.size())
        return resolve_path(context, found[0].path);
    std::string out;
    std::size_t at = 0;
    for (const auto& ph : found) {
        out.append(text, at, ph.begin - at);
        const Value v = resolve_path(context, ph.path);
        if (!v.is_null()) out += text_form(v);
        at = ph.end;
    }
    out.append(text, at, std::string::npos);
    return out;
}

bool evaluate_condition(const Value& condition, const Value& context) {
    if (!condition.is_object()) return false;
    auto it = condition.find("conditions");
    if (it != condition.end() && it->is_array()) {
        // Any conjunction other than "or", a missing one included, counts as "and".
        const bool any = condition.value("conjunction", Value()) == "or";
        for (const auto& member : *it) {
            const bool r = evaluate_condition(member, context);
            if (any && r) return true;
            if (!any && !r) return false;
        }
        // Reached when no member decided the result, so an empty "and" group holds and an empty
        // "or" group does not.
        return !any;
    }
    const Value field_id = condition.value("field_id", Value());
    const std::string key =
        field_id.is_string() ? field_id.get<std::string>() : text_form(field_id);
    Value actual;
    if (context.is_object()) {
        auto f = context.find(key);
        if (f != context.end()) actual = *f;
        // A null entry in the context also falls back to the record, not just a missing one.
        if (actual.is_null()) {
            auto r = context.find("record");
            if (r != context.end() && r->is_object()) actual = r->value(key, Value());
        }
    }
    const Value op = condition.value("operator", Value());
    return eval_operator(actual, op.is_string() ? op.get<std::string>() : "",
                         condition.value("value", Value()));
}

}  // namespace quorvel::workflows
