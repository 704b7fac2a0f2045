/*
 * Holds what the guards being built have asked for in thread-local notes until the route being
 * added takes them, and turns the token note into JSON and back for the route's documentation
 * block. Notes have to be made and taken on one thread, since another thread sees its own, empty
 * ones. Taking a note also clears it, so one route's guards do not leak into the next.
 */
#include "web/route_guards.h"

#include <algorithm>
#include <utility>

namespace quorvel::web {

namespace {
// Routes are added on the thread that makes their guards, one after the other.
thread_local TokenGuard t_note;
thread_local std::vector<int> t_refusals;
}  // namespace

void note_token_guard(TokenGuard guard) {
    t_note = guard;
}

TokenGuard take_token_guard_note() {
    return std::exchange(t_note, TokenGuard{});
}

Handler token_optional(Handler handler) {
    note_token_guard({TokenNeed::Optional, false});
    return handler;
}

json token_guard_entry(const TokenGuard& guard) {
    if (guard.need == TokenNeed::None) return nullptr;
    return {{"need", guard.need == TokenNeed::Required ? "required" : "optional"},
            {"bare_refusal", guard.bare_refusal}};
}

TokenGuard token_guard_of(const json* doc) {
    if (!doc || !doc->is_object() || !doc->contains(kTokenGuardMember)) return {};
    const json& entry = (*doc)[kTokenGuardMember];
    if (!entry.is_object()) return {};
    // Any `need` text but "required", or a missing one, reads as Optional.
    return {entry.value("need", "") == "required" ? TokenNeed::Required : TokenNeed::Optional,
            entry.value("bare_refusal", false)};
}

void note_guard_refusal(int status) {
    // Noting 429, 503, 429 leaves 429, 503: first-noted order, without repeats.
    if (std::find(t_refusals.begin(), t_refusals.end(), status) == t_refusals.end())
        t_refusals.push_back(status);
}

std::vector<int> take_guard_refusal_notes() {
    return std::exchange(t_refusals, {});
}

std::vector<int> guard_refusals_of(const json* doc) {
    std::vector<int> out;
    if (!doc || !doc->is_object() || !doc->contains(kGuardRefusalsMember)) return out;
    for (const json& status : (*doc)[kGuardRefusalsMember])
        if (status.is_number_integer()) out.push_back(status.get<int>());
    return out;
}

}  // namespace quorvel::web
