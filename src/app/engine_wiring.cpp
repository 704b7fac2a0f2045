#include "app/engine_wiring.h"

#include "computed/formula_service.h"
#include "links/table_events.h"
#include "realtime/collaboration.h"
#include "realtime/table_events.h"
#include "tables/access_listener.h"
#include "tables/changes.h"
#include "workflows/table_events.h"

namespace quorvel::app {

void connect_table_engine() {
    using tables::RecordPhase;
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
