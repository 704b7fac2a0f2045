// Bases that a server process is still writing over many short transactions (a copy being made,
// a base being removed on SQLite, where one long transaction would hold the one writer for
// seconds). Such a base carries the writing process's mark in `unfinished_by` from its first
// step: no look-up sees it (core::find_base), and it goes, in short steps again, when the work
// fails, or once its process is gone (the sweep of gone server processes, also at the next
// start).
//
//   const std::string mark = tables::unfinished_mark();
//   ... insert the base with {"unfinished_by", mark}, write it in steps, each step
//       store::write_unit([&] { tables::check_unfinished(base_id, mark); ...; }) ...
//   tables::finish_unfinished(base_id, mark);  // the last step: seen by everyone from now
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/model.h"
#include "util/time.h"

namespace quorvel::tables {

using core::Value;

// Records written or removed in one short transaction of a stepwise write.
inline constexpr std::size_t kStepRecords = 2000;

// Whether writes in proportion to stored data go in short steps: on SQLite, whose one writer
// others wait for. Elsewhere they stay one transaction.
bool write_in_steps();

// What names this process in `unfinished_by`: its server-process lease (set at start-up by the
// application), or, while it holds none, a mark of this process alone that no lease carries.
void set_process_mark_source(std::function<std::string()> source);
std::string unfinished_mark();

// Inside a step: fails unless the base is still marked `mark` (a sweep that took this process
// for gone removed it meanwhile), so that no step writes rows under a base that is gone.
void check_unfinished(const Value& base_id, const std::string& mark);
// The last step: the base is seen by everyone once it commits. Fails as check_unfinished does.
void finish_unfinished(const Value& base_id, const std::string& mark);

// Removes every row of the base (records with their link values and comments in steps of
// kStepRecords, then the links of its tables and the base with what it holds), each step its
// own transaction. The base must be one no one sees any more (marked unfinished). With
// `max_steps` above 0, stops after that many steps of records; answers whether the base is gone.
bool remove_base_in_steps(const Value& base_id, std::size_t max_steps = 0);

// Removes the unfinished bases whose mark is one of `marks` (processes that are gone), each
// with at most `max_steps` steps of records (0: no bound), stopping at the first base that is
// not gone within the bound; answers how many went whole. Failures are logged; what is left stays
// unseen and is taken up again by a later sweep (as an orphan below once the gone leases' rows are
// removed).
int remove_unfinished_bases(const std::vector<std::string>& marks, std::size_t max_steps = 0);
// The same for the unfinished bases marked by none of `stored_marks` (nor by this process) and
// made before `before`: those of processes whose lease row went before their bases did.
int remove_orphan_unfinished_bases(const std::vector<std::string>& stored_marks,
                                   util::TimePoint before, std::size_t max_steps = 0);

}  // namespace quorvel::tables
