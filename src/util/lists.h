// Small helpers for lists of texts, shared by every folder.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace quorvel::util {

// Whether `list` holds `value`.
inline bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace quorvel::util
