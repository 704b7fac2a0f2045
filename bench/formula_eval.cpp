// Evaluates one parsed arithmetic-and-text formula over the values of
// 1,000,000 records and prints the evaluations per second.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "formulas/formula.h"

namespace {

using quorvel::formulas::Context;
using quorvel::formulas::FieldValues;
using quorvel::formulas::Value;

// Each pass of measure runs this many evaluations, and make_records builds this many rows before
// any clock starts.
constexpr std::size_t kRecords = 1'000'000;
// Both IF branches yield text. A price of 20.00 and a quantity of 6 give 120, which is over 100,
// so the first branch upper-cases the name and rounds 120 * 1.08 = 129.6. A price of 20.00 and a
// quantity of 5 give exactly 100 and take the second branch.
constexpr const char* kFormula =
    "IF({Price} * {Qty} > 100, CONCAT(UPPER({Name}), ': ', ROUND({Price} * {Qty} * 1.08, 2)), "
    "{Name} + ' (small)')";

// The columns are parallel: index i in all three describes one record, so they must keep equal
// lengths.
struct Records {
    std::vector<Value> price, qty, name;
};

// One record of the table, read in place.
class RecordView final : public FieldValues {
  public:
    // Keeps a reference and an index, so the Records must outlive the view and i must be below the
    // column size; find does no range check.
    RecordView(const Records& r, std::size_t i) : r_(r), i_(i) {}
    // Returns a pointer into the column itself, so no Value is copied here. The pointer stays good
    // only while that vector is neither changed nor destroyed. Field names match exactly,
    // including case, and any other name gives null.
    const Value* find(std::string_view field) const override {
        if (field == "Price") return &r_.price[i_];
        if (field == "Qty") return &r_.qty[i_];
        if (field == "Name") return &r_.name[i_];
        return nullptr;
    }

  private:
    const Records& r_;
    std::size_t i_;
};

Records make_records() {
    // The fixed seed makes both passes, and repeated runs of the same build, work on the same
    // data.
    std::mt19937_64 gen(42);
    std::uniform_real_distribution<double> price(0.5, 99.5);
    std::uniform_int_distribution<int> qty(0, 12);
    static const char* const kNames[] = {"widget", "gadget", "sprocket", "bolt", "nut", "gear"};
    Records r;
    r.price.reserve(kRecords);
    r.qty.reserve(kRecords);
    r.name.reserve(kRecords);
    for (std::size_t i = 0; i < kRecords; ++i) {
        // Scaling by 100, rounding and dividing back leaves prices with two decimals, so 12.3456
        // becomes 12.35.
        r.price.push_back(Value::real(std::round(price(gen) * 100) / 100));
        // Records 0, 97, 194 and so on get a default-constructed Value instead of an integer, so
        // the formula also meets that case.
        r.qty.push_back(i % 97 == 0 ? Value() : Value::integer(qty(gen)));
        // The two remainders vary independently of the random draws; record 1003 is named
        // gadget-3.
        r.name.push_back(Value::text(std::string(kNames[i % 6]) + "-" + std::to_string(i % 1000)));
    }
    return r;
}

template <class Eval>
double measure(const char* label, Eval&& eval) {
    // Failed evaluations are counted but still included in the rate. Together with the byte total,
    // the printed count lets a reader check that two passes gave matching results.
    std::size_t failures = 0;
    std::size_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kRecords; ++i) {
        const quorvel::formulas::Result result = eval(i);
        if (!result.ok()) ++failures;
        if (result.value.is_text()) bytes += result.value.as_text().size();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = static_cast<double>(kRecords) / seconds;
    std::printf(
        "%-34s %zu evaluations in %.3f s: %.0f evaluations/s (%zu failures, %zu result bytes)\n",
        label, kRecords, seconds, rate, failures, bytes);
    return rate;
}

}  // namespace

int main() {
    // Parsing happens once, outside the timed loops. The formula reference below points into this
    // result, so parsed must stay alive through both passes.
    const quorvel::formulas::ParseResult parsed = quorvel::formulas::parse(kFormula);
    if (!parsed.ok()) {
        std::fprintf(stderr, "parse failed: %s\n", parsed.error.c_str());
        return 1;
    }
    const quorvel::formulas::Formula& formula = *parsed.formula;
    const Records records = make_records();
    std::printf("formula: %s\nlocal time zone: %s\n", kFormula,
                quorvel::formulas::local_time_zone_name().c_str());

    measure("records read in place:", [&](std::size_t i) {
        // The view is a temporary built for each evaluation and lives until evaluate returns.
        return quorvel::formulas::evaluate(formula, RecordView(records, i));
    });

    // One Context serves the whole pass, so this rate includes three set calls per evaluation on
    // top of the work timed in the first pass.
    Context context;
    measure("records copied into a Context:", [&](std::size_t i) {
        context.set("Price", records.price[i]);
        context.set("Qty", records.qty[i]);
        context.set("Name", records.name[i]);
        return quorvel::formulas::evaluate(formula, context);
    });
    return 0;
}
