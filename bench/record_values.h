// The values of the benchmarks' records: a primary text and data fields that cycle through a
// text, a number, a checkbox and a date, so that record `i` is the same in every benchmark.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quorvel::bench {

inline nlohmann::json record_values(const std::string& primary,
                                    const std::vector<std::string>& data_fields, long i) {
    nlohmann::json v = nlohmann::json::object();
    v[primary] = "Record " + std::to_string(i);
    for (std::size_t k = 0; k < data_fields.size(); ++k) {
        const std::string& id = data_fields[k];
        if (k % 4 == 0)
            v[id] = "text " + std::to_string(i) + " field " + std::to_string(k);
        else if (k % 4 == 1)
            v[id] = static_cast<double>(i % 1000) + 0.25 * static_cast<double>(k);
        else if (k % 4 == 2)
            v[id] = (i + static_cast<long>(k)) % 2 == 0;
        else
            v[id] = "2024-03-" + std::to_string(10 + k % 18);
    }
    return v;
}

}  // namespace quorvel::bench
