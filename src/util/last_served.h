// When each owner of a shared lane (script slots, the memory of runs) was last served, for
// turns taken by owner: among waiting runs whose owners hold as much, the owner served longest
// ago goes first, and one never served before all. A mark outlives the run that set it for as
// long as any run waits, so that an owner who asks again the moment their run ends still counts
// as just served and cannot pass a run that was waiting meanwhile. Once nothing waits, the marks
// of owners who hold nothing are dropped, which keeps the map to the owners of runs in flight
// (and those who ended a run while others waited). The caller's lock guards it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace quorvel::util {

class LastServed {
  public:
    // When the owner was last served (0: never, or forgotten since).
    std::uint64_t at(const std::string& owner) const {
        auto it = marks_.find(owner);
        return it == marks_.end() ? 0 : it->second;
    }
    void serve(const std::string& owner) { marks_[owner] = ++count_; }
    // Called once the waiting runs may have changed: with none waiting, forgets the owners that
    // `holding` (runs in flight by owner, none listed with zero) does not list.
    void settle(bool anyone_waits, const std::map<std::string, int>& holding) {
        if (anyone_waits) return;
        std::erase_if(marks_, [&](const auto& mark) { return !holding.contains(mark.first); });
    }

  private:
    std::map<std::string, std::uint64_t> marks_;
    std::uint64_t count_ = 0;
};

}  // namespace quorvel::util
