// The plugin services' writes: one transaction each, begun on first write.
#pragma once

#include <utility>

#include "store/unit_of_work.h"

namespace quorvel::plugins {

// Runs `work` (given the session) in a transaction of the calling thread's session, committed
// when it returns and rolled back when it throws; its result is answered.
template <class F>
auto in_transaction(F&& work) {
    return store::write_unit(std::forward<F>(work), store::Retry::Never, store::Begin::Deferred);
}

}  // namespace quorvel::plugins
