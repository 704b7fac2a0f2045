#include "app/engine_wiring.h"

#include "computed/formula_service.h"
#include "links/table_events.h"
#include "realtime/collaboration.h"
#include "realtime/table_events.h"
#include "tables/access_listener.h"
#include "tables/changes.h"
#include "tables/unfinished_bases.h"
#include "workflows/process_leases.h"
#include "workflows/table_events.h"

namespace quorvel::app {

void connect_table_engine() {
    using tables::RecordPhase;
    // Bases written in steps (a copy on SQLite) carry this process's lease; the sweep of gone
    // processes removes those that theirs left unfinished: whole at start-up, before requests
    // are served, else a bounded part per sweep, so that the lease keeps being renewed.
    tables::set_process_mark_source(workflows::process_lease_id);
    workflows::set_gone_process_sweeper([](const std::vector<std::string>& gone,
                                           const std::vector<std::string>* stored, bool at_start) {
        constexpr std::size_t kStepsPerSweep = 25;
        const std::size_t bound = at_start ? 0 : kStepsPerSweep;
        tables::remove_unfinished_bases(gone, bound);
        if (stored)
            tables::remove_orphan_unfinished_bases(
                *stored,
                util::now_utc() - std::chrono::seconds(workflows::lease_settings().lease_seconds),
                bound);
    });
    // Inside the write: a deleted record's link rows go with it.
    tables::connect_record_listener(RecordPhase::InTransaction, "links",
                                    links::remove_links_of_deleted_record);
    // After the commit: the workflow event first, then the broadcast.
    tables::connect_record_listener(RecordPhase::AfterCommit, "workflows",
                                    workflows::publish_record_change);
    tables::connect_record_listener(RecordPhase::AfterCommit, "realtime",
                                    realtime::broadcast_record_change);
    tables::connect_field_listener("workflows", workflows::publish_field_change);
    tables::connect_field_listener("realtime", realtime::broadcast_field_change);
    tables::connect_table_listener("realtime", realtime::broadcast_table_change);
    tables::set_access_revoked_listener(realtime::CollaborationService::revoke_base_access);
    tables::connect_formula_evaluator(
        {[](const std::string& formula, const core::Value& context) {
             return computed::FormulaService::serialize_result(
                 computed::FormulaService::evaluate_formula(formula, context));
         },
         [](const std::string& formula, const std::vector<core::Value>& contexts,
            std::vector<std::string>* errors) {
             auto results = computed::FormulaService::evaluate_formulas(formula, contexts, errors);
             std::vector<std::optional<core::Value>> out(results.size());
             for (std::size_t i = 0; i < results.size(); ++i)
                 if (results[i]) out[i] = computed::FormulaService::serialize_result(*results[i]);
             return out;
         }});
}

}  // namespace quorvel::app
