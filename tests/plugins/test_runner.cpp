// The plugin runner program over pipes: the init line and every answer are written up front,
// and the frames it prints are compared.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "support/harness.h"
#include "util/child_process.h"

namespace quorvel::testing {
namespace {

// Without QUORVEL_SOURCE_DIR the path starts at the parent of the working directory, so the tests
// must then be started in a directory directly below the source root.
std::string runner_path() {
    const char* src = std::getenv("QUORVEL_SOURCE_DIR");
    return std::string(src ? src : "..") + "/resources/script_runner/plugin_runner";
}

// Runs the runner with `script` and the answer lines; answers the frames it printed.
std::vector<json> frames_of(const std::string& script, const std::vector<json>& answers = {},
                            const json& init_extra = json::object()) {
    // The update is shallow: a key in init_extra replaces the whole value here, so an extra
    // "context" would also have to carry plugin_id.
    json init = {{"script_source", script}, {"context", {{"plugin_id", "p"}}}, {"mode", "script"}};
    init.update(init_extra);
    std::string input = init.dump() + "\n";
    // No call has been made yet when these lines are written, so they must stand in the order in
    // which the script will call. A script that calls more often than there are answers meets the
    // end of its input.
    for (const auto& a : answers) input += a.dump() + "\n";
    util::ChildOptions o;
    o.argv = {"/usr/bin/python3", runner_path()};
    o.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "PYTHONIOENCODING=utf-8",
             "PYTHONDONTWRITEBYTECODE=1"};
    o.input = input;
    o.timeout = std::chrono::seconds(20);
    util::ChildResult r = util::run_child(o);
    // This can't be an ASSERT, since gtest's fatal checks return without a value and this function
    // returns the frames.
    EXPECT_TRUE(r.started);
    std::vector<json> frames;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        // A printed line that is not JSON makes parse throw, so stray output from the runner fails
        // the test too.
        frames.push_back(json::parse(line));
        // The byte is taken as unsigned because a plain char may be signed, and bytes from 0x80 up
        // would then be negative and pass the comparison.
        for (unsigned char c : line) EXPECT_LT(c, 0x80) << "frames are ASCII-only";
    }
    return frames;
}

// The id must be that of the call being answered. The runner counts its calls from c1, so a
// script's second call needs "c2".
json ok(const std::string& id, const json& result) {
    return {{"__rpc__", "result"}, {"id", id}, {"ok", true}, {"result", result}};
}

TEST(PluginRunner, DoneFrames) {
    struct Case {
        const char* name;
        std::string script;
        std::vector<json> answers;
        json done;  // the expected status and result or error text
    };
    // The answers column must match the calls of the script: "two calls" is given c1 and c2, "id
    // mismatch" is given c9 for the call c1, and "closed input" gives none, so that the call reads
    // the end of the input. In "set_result None wins" an explicit None has to beat the variable
    // result, which is 5.
    const std::vector<Case> cases = {
        {"json import",
         "import json\nresult = json.loads('[1]')",
         {},
         {{"status", "success"}, {"result", {1}}}},
        {"from collections",
         "from collections import OrderedDict\nresult = 1",
         {},
         {{"status", "success"}, {"result", 1}}},
        {"sub-module",
         "import collections.abc\nresult = 2",
         {},
         {{"status", "success"}, {"result", 2}}},
        {"result only", "result = 5", {}, {{"status", "success"}, {"result", 5}}},
        {"set_result None wins",
         "result = 5\nset_result(None)",
         {},
         {{"status", "success"}, {"result", nullptr}}},
        {"request and mode",
         "result = [mode, request, context['plugin_id']]",
         {},
         {{"status", "success"}, {"result", {"script", json::object(), "p"}}}},
        {"two calls",
         "a = base.get_record('r1')\nb = base.list_tables()\nresult = [a, b]",
         {ok("c1", {{"id", "r1"}}), ok("c2", json::array())},
         {{"status", "success"}, {"result", {{{"id", "r1"}}, json::array()}}}},
        {"refused call",
         "base.delete_record('r1')",
         {{{"__rpc__", "result"},
           {"id", "c1"},
           {"ok", false},
           {"error", {{"code", "PERMISSION_DENIED"}, {"message", "no"}}}}},
         {{"status", "error"}, {"error", "PERMISSION_DENIED: no"}}},
        {"error without object",
         "base.get_config()",
         {{{"__rpc__", "result"}, {"id", "c1"}, {"ok", false}}},
         {{"status", "error"}, {"error", "INTERNAL_ERROR: unknown rpc error"}}},
        {"id mismatch",
         "base.get_config()",
         {ok("c9", 1)},
         {{"status", "error"}, {"error", "PROTOCOL_ERROR: response id mismatch: c9"}}},
        {"closed input",
         "base.get_config()",
         {},
         {{"status", "error"}, {"error", "EOFError: host closed stdin"}}},
    };
    for (const auto& c : cases) {
        auto frames = frames_of(c.script, c.answers);
        // back() on an empty vector is undefined, so the case stops here if the runner printed
        // nothing.
        ASSERT_FALSE(frames.empty()) << c.name;
        json done = frames.back();
        EXPECT_EQ(done["__rpc__"], "done") << c.name;
        EXPECT_EQ(done["status"], c.done["status"]) << c.name;
        // An expected result of null still counts as contained, so the None case is compared as
        // well.
        if (c.done.contains("result")) {
            EXPECT_EQ(done["result"], c.done["result"]) << c.name;
        }
        if (c.done.contains("error")) {
            EXPECT_EQ(done["error"], c.done["error"]) << c.name;
        }
    }
}

TEST(PluginRunner, RefusedImportsAndBuiltins) {
    struct Case {
        const char* script;
        const char* error_start;
    };
    const std::vector<Case> cases = {
        {"import os",
         "ImportError: 模块 'os' 被禁止导入，仅允许: ['base64', 'collections', 'datetime',"},
        {"from . import x", "ImportError: 模块 '' 被禁止导入"},
        {"open('/etc/passwd')", "NameError: name 'open' is not defined"},
        {"eval('1')", "NameError: name 'eval' is not defined"},
        {"def f(:\n", "SyntaxError: "},
    };
    for (const auto& c : cases) {
        json done = frames_of(c.script).back();
        EXPECT_EQ(done["status"], "error") << c.script;
        // rfind from position 0 can only match at the start, which makes this a test of the
        // prefix. The rest of the message, such as the remaining allowed modules or Python's
        // wording of a syntax error, is left open.
        EXPECT_EQ(done["error"].get<std::string>().rfind(c.error_start, 0), 0u) << done["error"];
        EXPECT_NE(done["traceback"].get<std::string>().find("<plugin_script>"), std::string::npos)
            << c.script;
    }
}

TEST(PluginRunner, PrintPiecesAndCallFrames) {
    auto frames = frames_of(
        "print('')\nprint('a')\nprint('x', 'é')\nbase.log({'k': 1})\nbase.list_records('t', 2)",
        {ok("c1", json::object())});
    // The empty print gives no frame, 'a' gives one, print('x', 'é') gives one for each argument,
    // base.log gives one, and the call and the done frame make six.
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_EQ(frames[0], json({{"__rpc__", "log"}, {"message", "a"}}));
    EXPECT_EQ(frames[1]["message"], "x");
    EXPECT_EQ(frames[2]["message"], "é");
    EXPECT_EQ(frames[3]["message"], "{'k': 1}");
    // The script passes only the table and the page; per_page 100 is filled in on the runner's
    // side. Parsed objects are compared, so the order of the keys does not matter.
    EXPECT_EQ(frames[4], json({{"__rpc__", "call"},
                               {"id", "c1"},
                               {"method", "base.list_records"},
                               {"params", {{"table_id", "t"}, {"page", 2}, {"per_page", 100}}}}));
    EXPECT_EQ(frames[5]["status"], "success");
}

TEST(PluginRunner, ExitingByItselfWritesNoDoneFrame) {
    auto frames = frames_of("raise SystemExit(3)");
    // Frames of other kinds would be accepted here; only a done frame would wrongly report a
    // regular end.
    for (const auto& f : frames) EXPECT_NE(f["__rpc__"], "done");
}

}  // namespace
}  // namespace quorvel::testing
