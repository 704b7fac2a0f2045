// The Content-Disposition of file answers and the compiled extension table.
#include <gtest/gtest.h>

#include "util/content_disposition.h"
#include "util/media_types.h"

namespace quorvel::util {
namespace {

// The plain `filename` is a quoted ASCII fallback, while `filename*` carries the UTF-8 bytes
// percent-encoded. In the fallback each quote, backslash, CR, LF or non-ASCII character becomes
// one underscore, counted by character and not by byte: 报告 is six bytes, so six %XX escapes, but
// two underscores. Replacing CR and LF keeps a name from starting a header line of its own. An
// empty name falls back to "download" while its encoded form stays empty.
TEST(ContentDisposition, AsciiFallbackBesideTheEncodedName) {
    const struct {
        const char* disposition;
        std::string name;
        const char* want;
    } cases[] = {
        {"attachment", "report.pdf",
         "attachment; filename=\"report.pdf\"; filename*=UTF-8''report.pdf"},
        {"inline", "a b.txt", "inline; filename=\"a b.txt\"; filename*=UTF-8''a%20b.txt"},
        {"attachment", "say \"hi\"\\.txt",
         "attachment; filename=\"say _hi__.txt\"; filename*=UTF-8''say%20%22hi%22%5C.txt"},
        {"attachment", "line\r\nX-Evil: 1.txt",
         "attachment; filename=\"line__X-Evil: 1.txt\"; "
         "filename*=UTF-8''line%0D%0AX-Evil%3A%201.txt"},
        {"attachment", "报告.xlsx",
         "attachment; filename=\"__.xlsx\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A.xlsx"},
        {"attachment", "é", "attachment; filename=\"_\"; filename*=UTF-8''%C3%A9"},
        {"attachment", "", "attachment; filename=\"download\"; filename*=UTF-8''"},
        {"attachment", "100%;a=b",
         "attachment; filename=\"100%;a=b\"; filename*=UTF-8''100%25%3Ba%3Db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(content_disposition(c.disposition, c.name), c.want);
    }
}

// The last dot of the final path component decides, whatever the case: a.tar.gz goes by gz, and
// the dot in dir.png/file does not count. A name that is just a dot and an extension, such as
// .png, has no extension.
TEST(MediaTypes, CompiledTableWithItsExceptions) {
    const struct {
        const char* name;
        const char* want;
    } cases[] = {
        {"photo.JPG", "image/jpeg"},
        {"a.tar.gz", "application/gzip"},
        {"a.bz2", "application/octet-stream"},
        {"a.wav", "audio/x-wav"},
        {"a.avi", "video/x-msvideo"},
        {"a.m4a", "audio/mp4"},
        {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"a.md", "text/markdown"},
        {"README", "application/octet-stream"},
        {".png", "application/octet-stream"},
        {"dir.png/file", "application/octet-stream"},
        {"a.unknownext", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(media_type_of_name(c.name), c.want) << c.name;
    EXPECT_EQ(media_type_of_extension(".PDF"), "application/pdf");
    EXPECT_EQ(media_type_of_extension("pdf"), "application/pdf");
    // An empty extension gives no value here, whereas a name without one gets
    // application/octet-stream.
    EXPECT_FALSE(media_type_of_extension("").has_value());
}

}  // namespace
}  // namespace quorvel::util
