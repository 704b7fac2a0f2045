// The one way to write: a unit of work on the calling thread's session. It begins a write
// transaction, runs the work, commits, rolls back what it began when the work throws, and runs
// the whole unit again when it met concurrent work (a busy or locked SQLite database; a
// serialization failure or deadlock on PostgreSQL), as run_retrying describes.
//
//   Value row = store::write_unit([&](store::Session& s) { ...; return row; });
//
// The work may take the session or nothing. It may end the transaction itself (a rollback to
// refuse, answering early); the unit then commits nothing. Work queued with
// Session::after_commit runs once the outermost transaction commits.
#pragma once

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include "store/database.h"

namespace quorvel::store {

// Whether a unit is run again when it meets concurrent work. `Never` is for units whose caller
// decides itself what to do about a failure (their outermost caller retries, or a failure is
// only logged).
enum class Retry { OnConflict, Never };
// How a unit begins on SQLite: holding the write lock from the start (a read-then-write never
// fails to upgrade; the write takes its turn and the connection kept for writing), or as a plain
// BEGIN that takes the lock at its first write. Both are a plain BEGIN on PostgreSQL.
enum class Begin { Immediate, Deferred };

// Rolls back whatever transaction the session has open (savepoint first, as Session::rollback
// does), ignoring a failure: for clean-up on a path that already fails.
inline void rollback_quietly(Session& s) noexcept {
    try {
        if (s.in_transaction()) s.rollback();
    } catch (...) {
    }
}
// The same for the calling thread's session.
inline void rollback_quietly() noexcept {
    try {
        rollback_quietly(session());
    } catch (...) {
    }
}

namespace unit_detail {

template <class F>
decltype(auto) call_work(F& work, Session& s) {
    if constexpr (std::is_invocable_v<F&, Session&>)
        return work(s);
    else
        return work();
}

template <class F>
using work_result_t = decltype(call_work(std::declval<F&>(), std::declval<Session&>()));

// One attempt: BEGIN (IMMEDIATE on SQLite; inside an open transaction it joins it, or opens a
// savepoint within an Atomic scope), the work, COMMIT; a rollback when the work throws.
template <class F>
auto attempt(F& work, Begin begin) -> work_result_t<F> {
    Session& s = session();
    if (begin == Begin::Deferred)
        s.begin();
    else
        s.begin_immediate();
    try {
        if constexpr (std::is_void_v<work_result_t<F>>) {
            call_work(work, s);
            s.commit();
        } else {
            auto out = call_work(work, s);
            s.commit();
            return out;
        }
    } catch (...) {
        rollback_quietly();
        throw;
    }
}

}  // namespace unit_detail

// Runs `work` as one write transaction (see the top of this file) and answers its result.
template <class F>
auto write_unit(F&& work, Retry retry = Retry::OnConflict, Begin begin = Begin::Immediate)
    -> unit_detail::work_result_t<F> {
    if (retry == Retry::Never) return unit_detail::attempt(work, begin);
    return retrying([&] { return unit_detail::attempt(work, begin); });
}

// Runs `work` as part of the transaction already open on the calling thread's session, without
// a begin or commit of its own (the open transaction's owner decides its end); when none is
// open, as a write unit of its own.
template <class F>
auto write_within(F&& work) -> unit_detail::work_result_t<F> {
    if (session().in_transaction()) return unit_detail::call_work(work, session());
    return write_unit(work);
}

// Runs `work` as one atomic unit (store::Atomic): the begin/commit pairs and write units of the
// functions it calls nest as savepoints inside it, and their after-commit work waits for its
// commit. Rolled back when `work` throws; run again whole on a conflict.
template <class F>
auto atomic_unit(F&& work, Retry retry = Retry::OnConflict) -> unit_detail::work_result_t<F> {
    auto once = [&]() -> unit_detail::work_result_t<F> {
        Atomic unit(true);
        if constexpr (std::is_void_v<unit_detail::work_result_t<F>>) {
            unit_detail::call_work(work, session());
            unit.commit();
        } else {
            auto out = unit_detail::call_work(work, session());
            unit.commit();
            return out;
        }
    };
    if (retry == Retry::Never) return once();
    return retrying(once);
}

// Writes in parts within the open write transaction: runs `part` (which answers whether work
// is left) once, then again while work is left, no prompt writer of another owner waits for the
// writer's turn (Database::write_turn_waiting_for_others) and, unless `budget` is zero, less
// than `budget` has passed, so that long work holds the one writer only briefly when someone
// waits for a quick answer. Answers whether work is left.
template <class F>
bool write_parts_while_unwaited(Session& s, std::chrono::milliseconds budget, F&& part) {
    const auto until = std::chrono::steady_clock::now() + budget;
    bool left;
    do {
        left = part();
    } while (left && (budget.count() == 0 || std::chrono::steady_clock::now() < until) &&
             s.database().write_turn_waiting_for_others() == 0);
    return left;
}

}  // namespace quorvel::store
