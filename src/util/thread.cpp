#include "util/thread.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>

namespace quorvel::util {
namespace {
std::mutex g_mutex;
std::vector<std::string> g_names;
}  // namespace

void set_thread_name(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

std::thread start_named_thread(std::string name, std::function<void()> fn) {
    {
        std::lock_guard lock(g_mutex);
        g_names.push_back(name);
    }
    return std::thread([name, fn = std::move(fn)] {
        set_thread_name(name);
        struct Unlist {
            const std::string& n;
            ~Unlist() {
                std::lock_guard lock(g_mutex);
                auto it = std::find(g_names.begin(), g_names.end(), n);
                if (it != g_names.end()) g_names.erase(it);
            }
        } unlist{name};
        fn();
    });
}

std::vector<std::string> running_thread_names() {
    std::lock_guard lock(g_mutex);
    return g_names;
}

}  // namespace quorvel::util
