// Which routes need the caller's token, as their guards say. A guard that reads the caller's
// token notes what it asks of it as it is made; the router files the last note made before it
// adds a route with that route (a route's guards are made with its handler, right before the
// route is added), and the API description derives each operation's security and 401 reply from
// it, so that no route that checks a token goes undescribed.
#pragma once

#include "web/http.h"

namespace quorvel::web {

enum class TokenNeed {
    None,      // reads no token
    Optional,  // a token, or another proof of access in its place (a share's token), or none
    Required,  // a valid token
};

struct TokenGuard {
    TokenNeed need = TokenNeed::None;
    // Its 401 replies carry no `code` (the bodies of the account routes' token check).
    bool bare_refusal = false;
};

// Notes the guard being made; the last note before a route is added is that route's.
void note_token_guard(TokenGuard guard);
// The note made since the last route was added, cleared (Router::add files it).
TokenGuard take_token_guard_note();

// A handler that reads the caller's token when one comes and otherwise takes another proof of
// access, or none (it checks both itself): noted as such.
Handler token_optional(Handler handler);

// The member of a route's documentation block that holds its guard (absent: none). The API
// description reads it and leaves it out of the operation it describes.
inline constexpr const char* kTokenGuardMember = "x-token-guard";
json token_guard_entry(const TokenGuard& guard);
TokenGuard token_guard_of(const json* doc);

// The refusals a route's guards answer before its handler runs, beside the token's 401: the 429
// with Retry-After of a rate limit or of a caller past its share of heavy work. Noted as the guards
// are made and filed with the route like the token guard's note, so that the API description lists
// them for every route that answers them.
void note_guard_refusal(int status);
// The statuses noted since the last route was added, in order, each once; cleared.
std::vector<int> take_guard_refusal_notes();
// The member of a route's documentation block that holds them (absent: none); the description
// leaves it out of the operation.
inline constexpr const char* kGuardRefusalsMember = "x-guard-refusals";
std::vector<int> guard_refusals_of(const json* doc);

}  // namespace quorvel::web
