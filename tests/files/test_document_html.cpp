// The delta-to-HTML converter of the PDF print and the printable page.
#include <gtest/gtest.h>

#include "files/document_export.h"

namespace quorvel::files {
namespace {

using json = nlohmann::json;

// Wraps a list of operations under the "ops" key and serializes it, because the converter takes
// stored content as text rather than as a JSON value. Callers pass nested braces: the outer pair
// becomes an array, since its entries are objects and not name-value pairs.
std::string ops(const json& list) {
    return json{{"ops", list}}.dump();
}

// Text collects until a newline closes the block, and the attributes of the operation holding that
// newline choose the element. So "Title" followed by a separate "\n" with header 1 gives an h1,
// although the title's own operation has no attributes.
TEST(DeltaToHtml, BlocksFollowTheNewlinesAndTheirOperations) {
    struct Case {
        std::string name, content, html;
    };
    // Header levels count only as numbers up to 6; 7 or the text "1" falls back to a paragraph.
    // Text left without a final newline still becomes a block, as "ok" shows. Content that does
    // not parse as JSON is escaped into one paragraph with its line breaks kept, while valid JSON
    // without an "ops" list gives no output at all.
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"heading from the newline's operation",
         ops({{{"insert", "Title"}},
              {{"insert", "\n"}, {"attributes", {{"header", 1}}}},
              {{"insert", "Body text\n"}}}),
         "<h1>Title</h1>\n<p>Body text</p>"},
        {"empty lines make nothing", ops({{{"insert", "a\n\n\nb"}}}), "<p>a</p>\n<p>b</p>"},
        {"embeds are skipped",
         ops({{{"insert", "x"}},
              {{"insert", {{"image", "http://127.0.0.1/i.png"}}}},
              {{"insert", "\n"}}}),
         "<p>x</p>"},
        {"header 6 and 7",
         ops({{{"insert", "six\n"}, {"attributes", {{"header", 6}}}},
              {{"insert", "seven\n"}, {"attributes", {{"header", 7}}}}}),
         "<h6>six</h6>\n<p>seven</p>"},
        {"header of another kind", ops({{{"insert", "t\n"}, {"attributes", {{"header", "1"}}}}}),
         "<p>t</p>"},
        {"markdown prints as one paragraph", "# Title\n<b>x</b> & y",
         "<p># Title\n&lt;b&gt;x&lt;/b&gt; &amp; y</p>"},
        {"text is escaped", ops({{{"insert", "<script>alert('x')</script> & \"q\"\n"}}}),
         "<p>&lt;script&gt;alert('x')&lt;/script&gt; &amp; \"q\"</p>"},
        {"an array", "[1,2]", ""},
        {"a number", "42", ""},
        {"a text", "\"words\"", ""},
        {"ops not a list", R"({"ops":"x"})", ""},
        {"no ops", R"({"other":[]})", ""},
        {"empty ops", R"({"ops":[]})", ""},
        {"operations that are not objects are skipped",
         R"({"ops":[1,"a",null,[],{"insert":"ok"}]})", "<p>ok</p>"},
        {"attributes of another kind are ignored",
         ops({{{"insert", "plain"}, {"attributes", "bold"}}}), "<p>plain</p>"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the name tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(delta_to_html(c.content), c.html) << c.name;
}

// Wrapping goes from the inside out: strong, em, u, s, code, a, then the colour span and the
// background span. The JSON object sorts its keys by name, which would give another sequence, so
// the nesting has to come from the function itself.
TEST(DeltaToHtml, InlineStylesNestInTheirFixedOrder) {
    struct Case {
        json attributes;
        std::string html;
    };
    const std::vector<Case> cases = {
        {{{"bold", true}, {"italic", true}}, "<em><strong>t</strong></em>"},
        {{{"bold", true}, {"link", "https://e.x/?a=1&b=2"}, {"color", "red"}},
         "<span style=\"color: red\"><a "
         "href=\"https://e.x/?a=1&amp;b=2\"><strong>t</strong></a></span>"},
        {{{"bold", true},
          {"italic", true},
          {"underline", true},
          {"strike", true},
          {"code", true},
          {"link", "mailto:a@b.c"},
          {"color", "#ff0000"},
          {"background", "rgba(0, 0, 255, 0.5)"}},
         "<span style=\"background-color: rgba(0, 0, 255, 0.5)\"><span style=\"color: #ff0000\"><a "
         "href=\"mailto:a@b.c\"><code><s><u><em><strong>t</strong></em></u></s></code></a></span></"
         "span>"},
        {{{"bold", false}, {"italic", nullptr}, {"underline", ""}}, "t"},
        // Links keep their element for web and mail addresses only; quotes cannot leave the value.
        {{{"link", "javascript:alert(1)"}}, "t"},
        {{{"link", "file:///etc/passwd"}}, "t"},
        {{{"link", "//127.0.0.1/x"}}, "t"},
        {{{"link", 5}}, "t"},
        {{{"link", "HTTP://E.X/\" onclick=\"x"}},
         "<a href=\"HTTP://E.X/&quot; onclick=&quot;x\">t</a>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_apply_inline_styles("t", c.attributes), c.html) << c.attributes.dump();
}

// Accepted forms are hex with 3, 4, 6 or 8 digits, colour names, and rgb, rgba, hsl or hsla with
// three or four numbers. Signs, percentages, a bare leading or trailing point, and comma, space or
// slash separators all pass.
TEST(DeltaToHtml, OnlyPlainColourValuesReachThePage) {
    const std::vector<std::string> plain = {"#abc",
                                            "#abcd",
                                            "#A1B2C3",
                                            "#a1b2c3d4",
                                            "red",
                                            "Transparent",
                                            "rgb(1,2,3)",
                                            "rgba(10%, 20%, 30%, .5)",
                                            "hsl(120 50% 50%)",
                                            "HSLA(120, 50%, 50%, 0.3)",
                                            "rgb(0 0 0 / 50%)",
                                            "rgb(-1, +2.5, 3.)"};
    // Near misses mark the limits: five hex digits, two or five components, a unit such as deg,
    // and a leading space, which is not trimmed away. A valid start is not enough, because the
    // whole value must match.
    const std::vector<std::string> refused = {"",
                                              "#12345",
                                              "#ggg",
                                              "red; background: url(http://127.0.0.1/x)",
                                              "url(http://127.0.0.1/x)",
                                              "expression(alert(1))",
                                              "var(--x)",
                                              "rgb(1,2)",
                                              "rgb(1,2,3,4,5)",
                                              "rgb(1deg,2,3)",
                                              "calc(1px)",
                                              " red",
                                              "red\"",
                                              "blue-ish"};
    for (const auto& c : plain) EXPECT_TRUE(is_plain_css_colour(c)) << c;
    for (const auto& c : refused) {
        EXPECT_FALSE(is_plain_css_colour(c)) << c;
        // A refused value drops its style entirely, leaving the text without even an empty span,
        // for both colour properties.
        EXPECT_EQ(_apply_inline_styles("t", {{"color", c}, {"background", c}}), "t") << c;
    }
}

TEST(DeltaToHtml, ThePageCarriesTheEscapedNameAndTheStyleSheet) {
    // The name holds markup characters on purpose: the page must escape them, while the export
    // result further down must keep them raw.
    const json doc = {{"id", "0b0e7c1e-3a0f-4d5e-9a1b-2c3d4e5f6a7b"},
                      {"name", "Plan <b>&"},
                      {"content", ops({{{"insert", "Hello\n"}}})}};
    const std::string page = DocumentExportService::_convert_to_html(doc);
    // Searching backwards from position 0 can match only at the very start, so anything placed
    // before the doctype fails here.
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(page.find("<meta charset=\"UTF-8\">"), std::string::npos);
    EXPECT_NE(page.find("<title>Plan &lt;b&gt;&amp;</title>"), std::string::npos);
    // The name is also printed as a heading directly ahead of the converted content, joined by a
    // single newline.
    EXPECT_NE(page.find("<h1>Plan &lt;b&gt;&amp;</h1>\n<p>Hello</p>"), std::string::npos);
    // Style rules are compared as exact text, so even a spacing change in the style sheet needs
    // the same change here.
    EXPECT_NE(page.find("@page { size: A4; margin: 2cm; }"), std::string::npos);
    EXPECT_NE(
        page.find(
            "body { font-family: 'SimSun', 'Microsoft YaHei', sans-serif; line-height: 1.6; }"),
        std::string::npos);
    EXPECT_NE(page.find("a { color: #6366F1; text-decoration: none; }"), std::string::npos);

    const json frontend = DocumentExportService::export_pdf(doc, "frontend");
    // Reading a const JSON object with [] requires the key to exist; a missing key breaks that
    // precondition instead of giving a null to compare.
    EXPECT_EQ(frontend["type"], "frontend");
    // The frontend result hands back the stored delta text unchanged, not the generated HTML.
    EXPECT_EQ(frontend["document"]["content"], doc["content"]);
    // Every type tried here other than "frontend" gets the backend answer, so an unknown type such
    // as "other" is not an error.
    for (const std::string type : {"backend", "", "other"}) {
        const json backend = DocumentExportService::export_pdf(doc, type);
        EXPECT_EQ(backend["download_url"],
                  "/api/documents/0b0e7c1e-3a0f-4d5e-9a1b-2c3d4e5f6a7b/download-pdf");
        // The file name is the raw document name plus ".pdf", with no HTML escaping, since it
        // travels as a JSON value.
        EXPECT_EQ(backend["filename"], "Plan <b>&.pdf");
    }
}

}  // namespace
}  // namespace quorvel::files
