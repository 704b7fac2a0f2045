// Printing a document: its delta content turned into a printable A4 page, and the page
// rendered to PDF by the renderer program in a child process.
#pragma once

#include <optional>
#include <string>

#include "core/model.h"

namespace quorvel::files {

using core::Value;

// HTML of the content's blocks (see the converter's rules in the source).
std::string delta_to_html(const std::string& content);
// The text wrapped in the inline elements its attributes ask for, in a fixed nesting order.
std::string _apply_inline_styles(const std::string& text, const Value& attributes);
// Text with &, <, > and (for attribute values) quotes escaped.
std::string escape_html(const std::string& text, bool quotes = true);
// True for a colour value the page may carry: #rgb, #rgba, #rrggbb, #rrggbbaa, rgb()/rgba()/
// hsl()/hsla() of numbers and percentages, or a keyword of letters.
bool is_plain_css_colour(const std::string& value);

struct PdfRender {
    enum class Outcome { Rendered, NotInstalled, Failed } outcome = Outcome::Failed;
    std::string pdf;     // the document when rendered
    std::string reason;  // why not, for the log
};

struct DocumentExportService {
    // "frontend": {type, document with content}; anything else: {type "backend", download_url,
    // filename}.
    static Value export_pdf(const Value& document, const std::string& export_type = "backend");
    static std::string _convert_to_html(const Value& document);
    // Renders the page with the configured runner program (Debian's python3 runs it) in a
    // private temporary folder, removed before this returns.
    static PdfRender render_pdf(const std::string& html);
};

}  // namespace quorvel::files
