// The README's "First requests" section, run as a newcomer runs it: its shell blocks, in order
// and as written, by bash against the real program on a free loopback port with a Redis of its
// own. Only the address in the section's own `BASE=` line is pointed at this test's server; the
// captcha prompts are answered with the server's fixed answer, as a reader types what the
// picture shows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/harness.h"

using namespace quorvel::testing;
namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The shell blocks (```sh fences) of the README section headed `heading`, joined in order.
std::string section_script(const std::string& readme, const std::string& heading, int& blocks) {
    blocks = 0;
    const auto start = readme.find("\n## " + heading + "\n");
    if (start == std::string::npos) return "";
    const auto end = readme.find("\n## ", start + 1);
    const std::string section = readme.substr(start, end == std::string::npos ? end : end - start);
    std::string script;
    for (std::size_t at = 0; (at = section.find("```sh\n", at)) != std::string::npos;) {
        at += 6;
        const auto close = section.find("```", at);
        if (close == std::string::npos) break;
        script += section.substr(at, close - at);
        at = close + 3;
        ++blocks;
    }
    return script;
}

TEST(Readme, FirstRequestsRunAsWrittenEndWithTheRecordReadBack) {
    const char* source = std::getenv("QUORVEL_SOURCE_DIR");
    ASSERT_TRUE(source) << "QUORVEL_SOURCE_DIR names the source tree";
    for (const char* tool : {"curl", "jq", "base64"})
        ASSERT_EQ(std::system(("command -v " + std::string(tool) + " >/dev/null").c_str()), 0)
            << tool << " is installed by scripts/setup.sh";
    int blocks = 0;
    std::string script =
        section_script(read_text(fs::path(source) / "README.md"), "First requests", blocks);
    ASSERT_GE(blocks, 6) << script;

    TempDir dir;
    ThrowawayRedis redis;
    ASSERT_TRUE(redis.start());
    const int port = free_port();
    const std::string base_line = "BASE=http://127.0.0.1:5000\n";
    const auto at = script.find(base_line);
    ASSERT_NE(at, std::string::npos) << "the section sets the server's address in " << base_line;
    script.replace(at, base_line.size(), "BASE=http://127.0.0.1:" + std::to_string(port) + "\n");

    std::map<std::string, std::string> env = {{"DATA_DIR", dir.path() + "/data"},
                                              {"FLASK_HOST", "127.0.0.1"},
                                              {"FLASK_PORT", std::to_string(port)},
                                              {"FLASK_ENV", "\x01unset"},
                                              {"TEST_DATABASE_URL", "\x01unset"},
                                              {"DEFAULT_ADMIN_EMAIL", "\x01unset"},
                                              {"DEFAULT_ADMIN_PASSWORD", "\x01unset"},
                                              {"REDIS_URL", redis.url()},
                                              {"CAPTCHA_FIXED_ANSWER", "R3AD"}};
    env["DATABASE_URL"] = fresh_database_url(dir.path());
    ServerProcess server(env, dir.path());
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(wait_healthy(port)) << read_text(dir.path() + "/server-" + env["FLASK_PORT"] + ".log");

    // Each block's commands as written; a failing command or pipe stops the run.
    const std::string script_path = dir.path() + "/first-requests.sh";
    std::ofstream(script_path) << "set -eo pipefail\n" << script;
    std::ofstream(dir.path() + "/answers") << "R3AD\nR3AD\n";
    const std::string out_path = dir.path() + "/first-requests.out";
    const std::string command = "cd '" + dir.path() + "' && timeout 300 bash '" + script_path +
                                "' <answers >'" + out_path + "' 2>&1";
    const int status = std::system(command.c_str());
    const std::string output = read_text(out_path);
    ASSERT_EQ(status, 0) << output;

    EXPECT_NE(output.find("\"status\":\"healthy\""), std::string::npos) << output;
    EXPECT_EQ(output.find("\"success\":false"), std::string::npos) << output;
    EXPECT_EQ(output.find("\"success\": false"), std::string::npos) << output;
    // The last block prints the page's records and its pagination as two JSON documents.
    const auto page_at = output.rfind("\n[");
    ASSERT_NE(page_at, std::string::npos) << output;
    std::istringstream page_text(output.substr(page_at));
    json records, pagination;
    page_text >> records >> pagination;
    ASSERT_TRUE(records.is_array()) << output;
    ASSERT_EQ(records.size(), 1u) << output;
    bool found = false;
    for (const auto& [key, value] : records[0]["values"].items())
        found = found || value == "Sketch of the Analytical Engine";
    EXPECT_TRUE(found) << records.dump();
    EXPECT_EQ(pagination["total"], 1) << output;
}

}  // namespace
