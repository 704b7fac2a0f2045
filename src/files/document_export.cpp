/*
 * Turns a document's delta content into a styled HTML page and has a child process render such a
 * page to PDF. Content is parsed as JSON, its inserts are split at newlines into headings and
 * paragraphs, and text is escaped before inline markup goes around it. The page builder puts these
 * blocks under the document's name, and the renderer takes the finished page as a string, so
 * building and rendering stay separate steps. Rendering passes through files in a temporary folder
 * and reports failures through an outcome and a reason. The export answer itself renders nothing:
 * it returns either the document or a download address.
 */
#include "files/document_export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/server_config.h"
#include "files/documents.h"
#include "util/child_process.h"
#include "util/html.h"
#include "util/json_limits.h"
#include "util/temp_files.h"
#include "util/text.h"

namespace quorvel::files {

namespace {

namespace fs = std::filesystem;

// The interpreter that holds Debian's renderer module; another python3 earlier on PATH may lack it.
constexpr const char* kPython = "/usr/bin/python3";
constexpr std::chrono::seconds kRenderTimeout{60};
// 256 shifted left by 20 is 268435456 bytes, or 256 MiB. A document of exactly that size still
// passes.
constexpr std::size_t kMaxPdfBytes = 256u << 20;
// Exit status of the runner when it cannot import the renderer module.
constexpr int kRunnerNotInstalled = 3;

// Goes into the page's style element unescaped, so the text must not contain that element's
// closing tag.
const char* const kStyleSheet = R"(@page { size: A4; margin: 2cm; }
body { font-family: 'SimSun', 'Microsoft YaHei', sans-serif; line-height: 1.6; }
h1 { color: #333; border-bottom: 2px solid #eee; padding-bottom: 10px; }
h2, h3, h4, h5, h6 { color: #444; margin-top: 20px; }
p { margin: 10px 0; }
img { max-width: 100%; height: auto; }
pre { background: #f5f5f5; padding: 12px; border-radius: 4px; overflow-x: auto; }
code { background: #f5f5f5; padding: 2px 6px; border-radius: 3px; font-family: monospace; }
blockquote { border-left: 4px solid #ddd; margin: 0; padding-left: 16px; color: #666; }
ul, ol { margin: 10px 0; padding-left: 20px; }
li { margin: 5px 0; }
a { color: #6366F1; text-decoration: none; }
table { border-collapse: collapse; width: 100%; margin: 10px 0; }
th, td { border: 1px solid #ddd; padding: 8px; text-align: left; }
th { background: #f5f5f5; }
)";

bool truthy(const Value& attrs, const char* name) {
    auto it = attrs.find(name);
    return it != attrs.end() && !core::is_empty_value(*it);
}

// Links keep their element only for web and mail addresses.
bool allowed_link(const std::string& link) {
    // Leading white space is skipped for the test alone; the caller writes the link out as it was
    // given.
    std::size_t b = 0;
    while (b < link.size() && std::isspace(static_cast<unsigned char>(link[b]))) ++b;
    const std::string head = util::ascii_lower(link.substr(b, 8));
    return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0 ||
           head.rfind("mailto:", 0) == 0;
}

// Zero means "paragraph" to the caller. A missing header, a string such as "2", a fraction or a
// level of 7 all give zero.
int header_level(const Value& attrs) {
    auto it = attrs.find("header");
    if (it == attrs.end() || !it->is_number_integer()) return 0;
    const auto level = it->get<std::int64_t>();
    return level >= 1 && level <= 6 ? static_cast<int>(level) : 0;
}

// Owns the folder at path and removes it with its contents on scope exit. The error_code overload
// keeps a failed removal from throwing out of the destructor. Don't copy an instance: each copy
// would remove the same folder.
struct TempFolder {
    std::string path;
    ~TempFolder() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

}  // namespace

std::string escape_html(const std::string& text, bool quotes) { return util::html_escape(text, quotes); }

// Checks the form of a value, not its meaning: any run of letters passes as a keyword, and number
// ranges are not tested. The length limit comes before the matching so that long input never
// reaches the regex engine.
bool is_plain_css_colour(const std::string& value) {
    static const std::regex hex("^#(?:[0-9a-fA-F]{3,4}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})$");
    static const std::regex keyword("^[A-Za-z]+$");
    if (value.size() > 200) return false;
    if (std::regex_match(value, hex) || std::regex_match(value, keyword)) return true;
    // N stands for a number or a percentage.
    static const std::string number = R"([+-]?(?:\d+(?:\.\d*)?|\.\d+)%?)";
    static const std::regex expanded(
        [] {
            // Every capital N is replaced by the number pattern, so the template can't use that
            // letter for anything else. One N plus two or three more allows three or four
            // components: "rgba(1, 2, 3, 0.5)" and "rgb(10 20 30 / 50%)" match, "rgb(1, 2)" does
            // not.
            std::string p = R"(^(?:rgba?|hsla?)\(\s*N(?:(?:\s*,\s*|\s*/\s*|\s+)N){2,3}\s*\)$)";
            std::string out;
            for (char c : p) out += c == 'N' ? number : std::string(1, c);
            return out;
        }(),
        std::regex::icase);
    return std::regex_match(value, expanded);
}

std::string _apply_inline_styles(const std::string& text, const Value& attributes) {
    // Escaping has to come first, because afterwards the string holds real markup. Each later step
    // wraps what is there, so bold ends up innermost and background outermost; bold text with a
    // link becomes a strong element inside the anchor.
    std::string html = escape_html(text, false);
    if (!attributes.is_object()) return html;
    if (truthy(attributes, "bold")) html = "<strong>" + html + "</strong>";
    if (truthy(attributes, "italic")) html = "<em>" + html + "</em>";
    if (truthy(attributes, "underline")) html = "<u>" + html + "</u>";
    if (truthy(attributes, "strike")) html = "<s>" + html + "</s>";
    if (truthy(attributes, "code")) html = "<code>" + html + "</code>";
    auto link = attributes.find("link");
    // A refused link loses its anchor but keeps its text and the other styles.
    if (link != attributes.end() && link->is_string() && allowed_link(link->get<std::string>()))
        html = "<a href=\"" + escape_html(link->get<std::string>()) + "\">" + html + "</a>";
    auto color = attributes.find("color");
    if (color != attributes.end() && color->is_string() &&
        is_plain_css_colour(color->get<std::string>()))
        html = "<span style=\"color: " + escape_html(color->get<std::string>()) + "\">" + html +
               "</span>";
    auto background = attributes.find("background");
    if (background != attributes.end() && background->is_string() &&
        is_plain_css_colour(background->get<std::string>()))
        html = "<span style=\"background-color: " + escape_html(background->get<std::string>()) +
               "\">" + html + "</span>";
    return html;
}

// The walk: inline pieces gather on the current line; each newline ends the line, which
// becomes a heading when the operation holding the newline carries a header level of 1 to 6,
// else a paragraph; an empty line makes nothing.
std::string delta_to_html(const std::string& content) {
    if (content.empty()) return "";
    Value delta;
    const util::JsonParse parsed = util::parse_json(content, delta);
    // Content that isn't JSON, such as "hello", is shown whole as one escaped paragraph. Valid
    // JSON of another shape, such as 42, yields nothing.
    if (parsed == util::JsonParse::Malformed) return "<p>" + escape_html(content, false) + "</p>";
    if (!delta.is_object()) return "";
    auto ops = delta.find("ops");
    if (ops == delta.end() || !ops->is_array() || ops->empty()) return "";

    std::vector<std::string> blocks;
    std::string line;
    // Clearing the line after each block readies it for the next. Since an empty line returns
    // early, "a\n\nb" gives two paragraphs with no blank one between.
    auto end_line = [&](int level) {
        if (line.empty()) return;
        const std::string tag = level ? "h" + std::to_string(level) : "p";
        blocks.push_back("<" + tag + ">" + line + "</" + tag + ">");
        line.clear();
    };
    // An object that outlives the loop, so attrs can refer either to it or to the operation's own
    // attributes without a copy.
    static const Value no_attributes = Value::object();
    for (const Value& op : *ops) {
        if (!op.is_object()) continue;
        auto insert = op.find("insert");
        // Inserts that aren't strings, such as embedded objects, are skipped without ending the
        // current line.
        if (insert == op.end() || !insert->is_string()) continue;
        auto a = op.find("attributes");
        const Value& attrs = (a != op.end() && a->is_object()) ? *a : no_attributes;
        const std::string& text = insert->get_ref<const std::string&>();
        std::size_t start = 0;
        // For "a\nb" the first pass adds "a", ends the line and sets start to 2; the second adds
        // "b" and leaves the line open for the next operation. "Title" followed by a newline with
        // header 1 therefore becomes an h1, though the text's own operation has no header.
        while (true) {
            std::size_t nl = text.find('\n', start);
            std::string part =
                text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            if (!part.empty()) line += _apply_inline_styles(part, attrs);
            if (nl == std::string::npos) break;
            end_line(header_level(attrs));
            start = nl + 1;
        }
    }
    // Text after the last newline has no operation to set its level, so it becomes a paragraph.
    end_line(0);
    std::string out;
    for (std::size_t i = 0; i < blocks.size(); ++i) out += (i ? "\n" : "") + blocks[i];
    return out;
}

// Any type other than "frontend" takes the backend form. The document must then have a string id,
// as get throws on another type.
Value DocumentExportService::export_pdf(const Value& document, const std::string& export_type) {
    if (export_type == "frontend")
        return {{"type", "frontend"}, {"document", document_to_dict(document, true)}};
    return {
        {"type", "backend"},
        {"download_url", "/api/documents/" + document["id"].get<std::string>() + "/download-pdf"},
        {"filename", core::string_or_empty(document["name"]) + ".pdf"}};
}

// The name is escaped once for both the title and the heading, while the content arrives already
// escaped by delta_to_html.
std::string DocumentExportService::_convert_to_html(const Value& document) {
    const std::string name = escape_html(core::string_or_empty(document["name"]));
    std::string page = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"UTF-8\">\n<title>" + name +
                       "</title>\n<style>\n" + kStyleSheet + "</style>\n</head>\n<body>\n<h1>" +
                       name + "</h1>\n";
    page += delta_to_html(core::string_or_empty(document["content"]));
    page += "\n</body>\n</html>\n";
    return page;
}

PdfRender DocumentExportService::render_pdf(const std::string& html) {
    // The outcome starts as Failed, so the returns below that set just a reason report a failure.
    PdfRender r;
    auto config = core::server_config();
    const std::string runner = config ? config->pdf_renderer : std::string();
    struct stat st {};
    if (runner.empty() || ::stat(runner.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(kPython, X_OK) != 0) {
        r.outcome = PdfRender::Outcome::NotInstalled;
        r.reason = "the renderer program or its interpreter is missing";
        return r;
    }
    // Declared ahead of the streams, so on every return it is destroyed after them and the folder
    // goes once they are closed.
    TempFolder dir;
    dir.path = util::make_temp_folder("quorvel-pdf-");  // mode 0700
    if (dir.path.empty()) {
        r.reason = "cannot make a temporary folder";
        return r;
    }
    const std::string page = dir.path + "/page.html", out = dir.path + "/document.pdf";
    {
        // The inner block closes the stream, which flushes the buffered page before the child
        // opens it.
        std::ofstream f(page, std::ios::binary);
        f << html;
        if (!f) {
            r.reason = "cannot write the page";
            return r;
        }
    }
    util::ChildOptions o;
    o.argv = {kPython, runner, page, out};
    // The home and cache folders lie inside the temporary folder, so whatever the renderer keeps
    // there is removed with it.
    o.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + dir.path,
             "XDG_CACHE_HOME=" + dir.path + "/cache"};
    o.cwd = dir.path;
    o.timeout = kRenderTimeout;
    o.max_output = 64 * 1024;
    util::ChildResult c = util::run_child(o);
    // The exit code is looked at last, once the child is known to have started and finished within
    // the time limit.
    if (!c.started) {
        r.outcome = PdfRender::Outcome::NotInstalled;
        r.reason = "cannot start the renderer: " + std::string(std::strerror(c.error));
        return r;
    }
    if (c.timed_out) {
        r.reason =
            "the renderer took longer than " + std::to_string(kRenderTimeout.count()) + " seconds";
        return r;
    }
    if (c.exit_code == kRunnerNotInstalled) {
        r.outcome = PdfRender::Outcome::NotInstalled;
        r.reason = c.err;
        return r;
    }
    if (c.exit_code != 0) {
        r.reason = "the renderer failed (status " + std::to_string(c.exit_code) + ", signal " +
                   std::to_string(c.signal) + "): " + c.err;
        return r;
    }
    std::error_code ec;
    // The size is checked before reading, so an oversized document is never loaded into memory. On
    // error the size is meaningless, which is why ec decides first.
    auto size = fs::file_size(out, ec);
    if (ec || size > kMaxPdfBytes) {
        r.reason = ec ? "the renderer wrote no document" : "the rendered document is too large";
        return r;
    }
    std::ifstream f(out, std::ios::binary);
    std::ostringstream data;
    data << f.rdbuf();
    r.pdf = data.str();
    // Tests the first four bytes, which an empty file fails too. Clearing the data keeps the rule
    // that pdf is filled only when the outcome is Rendered.
    if (r.pdf.rfind("%PDF", 0) != 0) {
        r.pdf.clear();
        r.reason = "the renderer wrote something other than a PDF document";
        return r;
    }
    r.outcome = PdfRender::Outcome::Rendered;
    return r;
}

}  // namespace quorvel::files
