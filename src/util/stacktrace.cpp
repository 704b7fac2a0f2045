/*
 * Defines the runtime's throw entry point so that each throw saves its raw stack addresses in
 * thread-local storage before the real one runs. Turning addresses into readable lines waits until
 * a trace is asked for. A later throw on the same thread overwrites the saved stack, even if it is
 * caught at once.
 */
#include "util/stacktrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>

namespace quorvel::util {
namespace {

constexpr int kMaxFrames = 48;
thread_local void* t_frames[kMaxFrames];
thread_local int t_count = 0;

std::string demangle_line(const char* sym) {
    // "binary(mangled+0x12) [0xaddr]"
    std::string s(sym);
    auto open = s.find('(');
    auto plus = s.find('+', open == std::string::npos ? 0 : open);
    // In "app(_Z3foov+0x12)" the part between the signs becomes "foo()"; "app(+0x12)" has no name
    // and stays as it is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
        std::string mangled = s.substr(open + 1, plus - open - 1);
        int status = 0;
        char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
        if (status == 0 && name) {
            s = s.substr(0, open + 1) + name + s.substr(plus);
            std::free(name);
        }
    }
    return s;
}

std::string format(void* const* frames, int count, int skip) {
    std::string out;
    char** syms = backtrace_symbols(frames, count);
    // Frame 0 is the function that called backtrace, so both callers pass a skip of 1.
    for (int i = skip; i < count; ++i) {
        out += "  ";
        out += syms ? demangle_line(syms[i]) : std::string("?");
        out += '\n';
    }
    std::free(syms);
    return out;
}

}  // namespace

std::string last_throw_trace() { return t_count > 0 ? format(t_frames, t_count, 1) : std::string(); }

std::string current_trace() {
    void* frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    return format(frames, n, 1);
}

}  // namespace quorvel::util

// Records the stack of every throw before handing the exception to the runtime.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* obj, std::type_info* type, void(_GLIBCXX_CDTOR_CALLABI* dest)(void*)) {
    using cxa_throw_fn = void (*)(void*, std::type_info*, void (*)(void*));
    // RTLD_NEXT looks past this definition; finding this one again would recurse without end.
    static cxa_throw_fn real = reinterpret_cast<cxa_throw_fn>(dlsym(RTLD_NEXT, "__cxa_throw"));
    quorvel::util::t_count = backtrace(quorvel::util::t_frames, quorvel::util::kMaxFrames);
    real(obj, type, dest);
    __builtin_unreachable();
}
}  // namespace __cxxabiv1
