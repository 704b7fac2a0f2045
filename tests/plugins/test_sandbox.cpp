// Signed plugin URLs, the loader page with its content policy, and the SDK under Node's vm.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/server_config.h"
#include "plugins/sandbox.h"
#include "support/harness.h"
#include "util/child_process.h"

namespace quorvel::testing {
namespace {

using plugins::Json;

// The key lives in the server configuration, which is shared by the process, so SetUp sets it
// again before each test. A test may therefore change the key, as Tokens does, without undoing it.
class PluginSandboxTest : public ::testing::Test {
  protected:
    void SetUp() override { with_key("sandbox-secret"); }
    static void with_key(const std::string& key) {
        // A new ServerConfig is handed over on each call, not just a new key, so program_folder
        // has to be filled in again every time.
        core::ServerConfig c;
        c.secret_key = key;
        const char* src = std::getenv("QUORVEL_SOURCE_DIR");
        c.program_folder = src ? src : "..";
        core::set_server_config(c);
    }
};

TEST_F(PluginSandboxTest, Tokens) {
    // A fixed time makes the expiries exact: 1800000600 for the sandbox token and 1800007200 for
    // the file token.
    const std::int64_t now = 1800000000;
    const std::string st = plugins::generate_sandbox_token("com.a", "1.0.0", now);
    const std::string fst = plugins::generate_file_token("com.a", "1.0.0", now);
    // The text before the first dot is the expiry in seconds, readable without the key.
    EXPECT_EQ(st.substr(0, st.find('.')), std::to_string(now + 600));
    EXPECT_EQ(fst.substr(0, fst.find('.')), std::to_string(now + 7200));
    std::string tampered = st;
    // The last character is swapped for one that surely differs, so the length and the expiry stay
    // right and only the signature is wrong.
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    EXPECT_TRUE(
        plugins::verify_sandbox_token(st, "com.a", "1.0.0", now + 600));  // its expiry second
    EXPECT_FALSE(plugins::verify_sandbox_token(st, "com.a", "1.0.0", now + 601));
    // The signature covers the version and the plugin id: a change in either one makes the same
    // token fail.
    EXPECT_FALSE(plugins::verify_sandbox_token(st, "com.a", "1.0.1", now));
    EXPECT_FALSE(plugins::verify_sandbox_token(st, "com.b", "1.0.0", now));
    // fst has 7200 seconds left and names the right plugin and version, so only its kind can be
    // the reason for the refusal.
    EXPECT_FALSE(plugins::verify_sandbox_token(fst, "com.a", "1.0.0",
                                               now));  // a file token is no sandbox token
    EXPECT_TRUE(plugins::verify_file_token(fst, "com.a", "1.0.0", now));
    EXPECT_FALSE(plugins::verify_file_token(st, "com.a", "1.0.0", now));
    EXPECT_FALSE(plugins::verify_sandbox_token(tampered, "com.a", "1.0.0", now));
    // Malformed tokens must give false and not throw. Among them are an expiry that is no number,
    // a negative one, one of 23 digits that overflows 64 bits, and the right expiry of st without
    // a dot or signature.
    for (const char* bad : {"", ".", "abc.def", "-1.x", "99999999999999999999999.ab", "1800000600"})
        EXPECT_FALSE(plugins::verify_sandbox_token(bad, "com.a", "1.0.0", now)) << bad;
    // _verify_any_token is given no time, so its token is made without the fixed one as well.
    EXPECT_TRUE(plugins::_verify_any_token(plugins::generate_file_token("com.a", "1.0.0"), "com.a",
                                           "1.0.0"));

    // Under this key making a token throws, while checking one just answers false, even for st,
    // which passed under the fixture's key.
    with_key("");
    EXPECT_THROW(plugins::generate_sandbox_token("com.a", "1.0.0"), std::runtime_error);
    EXPECT_FALSE(plugins::verify_sandbox_token(st, "com.a", "1.0.0", now));
}

TEST_F(PluginSandboxTest, PolicyAndPage) {
    // The manifest mixes usable values with hostile ones: a network entry with a semicolon that
    // would open a directive of its own, and a style name that would close its attribute and start
    // a script.
    Json m = {{"entry", "dist/main app.js"},
              {"permissions",
               {{"network", {"api.example.com", "cdn.example.com:8443", "x; script-src *", ""}}}},
              {"assets",
               {{"styles", {"a.css", "b\"><script>.css"}}, {"scripts", {"lib/one.js", "two.js"}}}}};
    const std::string origin = "http://localhost:5000";
    // The whole text is compared, so the order of the sources and the repeated origin in img-src
    // count too. The two usable hosts reach script, style, img and connect, but not font-src or
    // frame-src, and the entry with the semicolon is gone.
    EXPECT_EQ(
        plugins::loader_csp(origin, m),
        "default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval' http://localhost:5000 "
        "api.example.com "
        "cdn.example.com:8443; style-src 'unsafe-inline' http://localhost:5000 api.example.com "
        "cdn.example.com:8443; img-src http://localhost:5000 data: blob: http://localhost:5000 "
        "api.example.com "
        "cdn.example.com:8443; font-src http://localhost:5000 data:; connect-src "
        "http://localhost:5000 "
        "api.example.com cdn.example.com:8443; frame-src 'self';");
    // The plugin id holds a closing script tag, which would end the inline script early if it were
    // written out as it is.
    auto page = plugins::build_loader_page("com.a</script>", "1.0.0", m, "123.abc", origin);
    const std::string& h = page.html;
    // The order matters to the browser: the app element and the SDK come before the plugin's
    // assets, and the entry script comes last, after Vue. File names are percent-encoded except
    // for their slashes, so lib/one.js stays a path.
    const std::vector<std::string> order = {"<div id=\"app\"></div>",
                                            "var PLUGIN_ID = \"com.a\\u003c/script>\"",
                                            "href=\"files/a.css?fst=123.abc\"",
                                            "href=\"files/b%22%3E%3Cscript%3E.css?fst=123.abc\"",
                                            "src=\"files/lib/one.js?fst=123.abc\"",
                                            "src=\"files/two.js?fst=123.abc\"",
                                            "src=\"vendor/vue.global.prod.js\"",
                                            "src=\"files/dist/main%20app.js?fst=123.abc\""};
    std::size_t at = 0;
    for (const auto& piece : order) {
        const std::size_t found = h.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece;
        // The next search starts behind this match, so a piece that stands too early in the page
        // is not found.
        at = found + piece.size();
    }
    EXPECT_EQ(h.find("com.a</script>"), std::string::npos);
}

// Runs the SDK of a built page in Node's vm with a fake window and parent; the script prints
// one JSON line of findings.
TEST_F(PluginSandboxTest, SdkHandshakeRequestsAndAssetUrls) {
    auto page =
        plugins::build_loader_page("com.a", "1.0.0", {{"entry", "main.js"}}, "9.ff", "http://h");
    // The 9 skips the opening tag of 8 characters and its newline, so the SDK is the body of the
    // page's first bare script element.
    const std::size_t begin = page.html.find("<script>\n") + 9;
    const std::string sdk = page.html.substr(begin, page.html.find("\n</script>", begin) - begin);
    TempDir dir;
    // The unnamed stream is closed at the end of the statement, so the file is complete before
    // node reads it.
    std::ofstream(dir.path() + "/sdk.js") << sdk;
    // Timers are only recorded and never run by themselves: the driver fires the 30000 ms ones by
    // hand, so the time-out needs no waiting. clearTimeout empties an entry but keeps it, so that
    // ids, which are index plus one, stay valid. The first initAck comes from a source other than
    // parent, and the answer to the slow request is delivered only after its time-out.
    std::ofstream(dir.path() + "/drive.js") << R"JS(
const vm = require('vm');
const fs = require('fs');
const sent = [];
const listeners = {};
const app = { children: [], textContent: '', firstChild: null,
  removeChild() {}, appendChild(c) { this.textContent = c.textContent; } };
const parent = { postMessage(m) { sent.push(m); } };
const timers = [];
const win = { location: { hash: process.argv[2] }, parent,
  addEventListener(type, fn) { listeners[type] = fn; } };
const context = { window: win, document: { getElementById: () => app,
  createElement: () => ({ style: {}, textContent: '' }) }, Promise, Math, Object, String,
  encodeURI, decodeURIComponent,
  setTimeout(fn, ms) { timers.push({ fn, ms }); return timers.length; }, clearTimeout(id) { timers[id - 1].fn = null; } };
vm.runInNewContext(fs.readFileSync(process.argv[3], 'utf8'), context);
const sdk = win.QuorvelSDK;
const out = { sent, asset: sdk.assetUrl('/img/a b.png'), empty: sdk.assetUrl('') };
(async () => {
  try { await sdk.request('x'); } catch (e) { out.notReady = e; }
  const deliver = (data, source = parent) => listeners.message({ source, data });
  deliver({ type: 'initAck', permissions: { records: 'read' } }, {});
  out.readyBeforeAck = sdk.permissions;
  deliver({ type: 'initAck', permissions: { records: 'read' } });
  out.permissions = sdk.permissions;
  await sdk.ready((s) => { out.readyCallback = s.pluginId; });
  const answered = sdk.request('base.list', { a: 1 });
  const req = sent[sent.length - 1];
  deliver({ type: 'rpc.response', id: req.id, result: [1, 2] });
  out.result = await answered;
  const late = sdk.request('slow');
  const slowReq = sent[sent.length - 1];
  timers.filter((t) => t.ms === 30000 && t.fn).forEach((t) => { const f = t.fn; t.fn = null; f(); });
  try { await late; } catch (e) { out.timeout = e; }
  deliver({ type: 'rpc.response', id: slowReq.id, result: 'late' });
  out.requestShape = { type: req.type, method: req.method, params: req.params, idOk: /^req-1-[0-9a-z]{0,6}$/.test(req.id) };
  out.handshakeTimer = timers.some((t) => t.ms === 10000);
  out.appText = app.textContent;
  console.log(JSON.stringify(out));
})();
)JS";
    auto run = [&](const std::string& hash) {
        util::ChildOptions o;
        // node puts its own path and the driver's first, so the driver finds the hash in argv[2]
        // and the SDK file in argv[3].
        o.argv = {"/usr/bin/node", dir.path() + "/drive.js", hash, dir.path() + "/sdk.js"};
        o.env = {"PATH=/usr/bin:/bin"};
        o.timeout = std::chrono::seconds(20);
        auto r = util::run_child(o);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // If the driver printed nothing, a null value goes on to the comparisons, where parse
        // would have thrown.
        return r.out.empty() ? Json() : Json::parse(r.out);
    };
    if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed";
    Json out = run("#a=1&token=t%20ok");
    // The token is found behind another parameter of the hash and is percent-decoded, from t%20ok
    // to "t ok".
    EXPECT_EQ(out["sent"][0], Json({{"type", "init"}, {"token", "t ok"}}));
    // The leading slash is dropped, the space is encoded and the file token given to
    // build_loader_page is appended.
    EXPECT_EQ(out["asset"], "files/img/a%20b.png?fst=9.ff");
    EXPECT_EQ(out["empty"], "");
    EXPECT_EQ(out["notReady"],
              Json({{"code", "NOT_READY"}, {"message", "SDK not ready; use QuorvelSDK.ready()"}}));
    EXPECT_EQ(out["readyBeforeAck"], Json::object());  // a message from another window is ignored
    EXPECT_EQ(out["permissions"], Json({{"records", "read"}}));
    EXPECT_EQ(out["readyCallback"], "com.a");
    EXPECT_EQ(out["result"], Json({1, 2}));
    EXPECT_EQ(out["timeout"], Json({{"code", "TIMEOUT"}, {"message", "RPC call timed out: slow"}}));
    // idOk requires the count 1 in the request's id, although request('x') was tried before the
    // handshake.
    EXPECT_EQ(out["requestShape"], Json({{"type", "rpc.request"},
                                         {"method", "base.list"},
                                         {"params", {{"a", 1}}},
                                         {"idOk", true}}));
    // The fake keeps cleared timers in its list, so the handshake's 10000 ms timer is seen even if
    // the SDK has cleared it by now.
    EXPECT_TRUE(out["handshakeTimer"]);
    Json missing = run("");
    // The driver still sends its requests in this run, so sent need not be empty; it only must not
    // hold an init message.
    for (const auto& m : missing["sent"]) EXPECT_NE(m["type"], "init");
    EXPECT_EQ(missing["appText"], "Plugin initialization failed: missing handshake token.");
}

}  // namespace
}  // namespace quorvel::testing
