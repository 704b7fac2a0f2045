// Recalculating a table's formulas over its stored records.
#include <algorithm>

#include "computed/formula_service.h"
#include "records_fixture.h"

namespace quorvel::testing::records_tests {
namespace {

using computed::FormulaService;

class FormulaRecalculation : public RecordsTest {};

TEST_F(FormulaRecalculation, CountsRecordsFieldsAndFailures) {
    User owner = make_user("owner");
    const std::string table = create_table(owner, create_base(owner));
    const std::string qty = create_field(owner, table, {{"name", "Qty"}, {"type", "number"}});
    auto formula = [&](const std::string& name, const std::string& text) {
        return create_field(owner, table,
                            {{"name", name}, {"type", "formula"}, {"config", {{"formula", text}}}});
    };
    const std::string twice = formula("Twice", "{Qty} * 2");
    const std::string bad = formula("Bad", "{Qty} / 0");
    const std::string blank = formula("Blank", "   ");
    formula("Empty", "");
    for (int q : {3, 4, 5}) create_record(owner, table, {{qty, q}});

    // Sorts a copy, so the comparison doesn't depend on the order in which the fields are
    // reported.
    auto sorted = [](json list) {
        std::sort(list.begin(), list.end());
        return list;
    };
    const json all = FormulaService::batch_recalculate(table, std::nullopt, 2);
    EXPECT_EQ(all["total_records"], 3);
    EXPECT_EQ(all["processed"], 3);
    // Bad divides by zero for each of the three records, which gives 3 errors. It is missing from
    // fields_updated, as is the empty formula, but the formula made of spaces counts as updated.
    EXPECT_EQ(all["errors"], 3);
    EXPECT_EQ(sorted(all["fields_updated"]), sorted({twice, blank}));

    // Naming one field limits the run to it: the same 3 errors, and an empty list, not null, for
    // the updated fields.
    const json only_bad = FormulaService::batch_recalculate(table, std::vector<std::string>{bad});
    EXPECT_EQ(only_bad["errors"], 3);
    EXPECT_EQ(only_bad["fields_updated"], json::array());

    // A fresh UUID belongs to no table, which must raise an error instead of reporting zero
    // records.
    EXPECT_THROW(FormulaService::batch_recalculate(util::uuid4()), computed::FormulaError);
}

}  // namespace
}  // namespace quorvel::testing::records_tests
