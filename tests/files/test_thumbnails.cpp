// Thumbnails: every decoder picked by signature with its header read first, the box fit (never
// enlarged), transparency dropped into a three-channel JPEG, and images refused before decoding.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "files/attachment_service.h"
#include "files/image_fixture.h"
#include "files/thumbnail.h"
#include "support/harness.h"

namespace quorvel::testing::files_tests {
namespace {

using files::image_header_size;
using files::write_thumbnail;

// Binary mode keeps the bytes as they are; a file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream is closed at the end of the statement, so the data is in the file before
// the next call reads it.
void spill(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

TEST(Thumbnails, EachFormatIsSizedFromItsHeaderAndDecoded) {
    TempDir dir;
    const struct {
        Encoding encoding;
        const char* name;
    } cases[] = {{Encoding::Jpeg, "jpeg"}, {Encoding::Png, "png"}, {Encoding::Gif, "gif"},
                 {Encoding::Webp, "webp"}, {Encoding::Bmp, "bmp"}, {Encoding::Tiff, "tiff"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The sides differ, so swapped width and height would show. Both are below 300, so the
        // thumbnail keeps this size.
        const std::string image = make_image(37, 23, c.encoding);
        auto size = image_header_size(image);
        ASSERT_TRUE(size.has_value());
        EXPECT_EQ(size->width, 37);
        EXPECT_EQ(size->height, 23);
        // Named without an extension: the signature alone picks the decoder.
        const std::string source = dir.path() + "/" + c.name, target = source + "_thumb.jpg";
        spill(source, image);
        std::string error;
        ASSERT_TRUE(write_thumbnail(source, target, 300, 300, error)) << error;
        auto info = jpeg_info(slurp(target));
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->width, 37);
        EXPECT_EQ(info->height, 23);
        EXPECT_EQ(info->components, 3);
    }
}

TEST(Thumbnails, FitTheBoxKeepingTheAspectAndNeverGrow) {
    TempDir dir;
    // The longer side is brought to 300 and the other follows: 4000 by 1000 scales by 0.075 to 300
    // by 75. For 301 by 300 the height is 300 * 300 / 301, about 299.003, so 299. For 1 by 900 the
    // width would be a third of a pixel and is held at 1.
    const struct {
        int w, h, want_w, want_h;
    } cases[] = {{4000, 1000, 300, 75}, {1000, 4000, 75, 300}, {100, 50, 100, 50},
                 {300, 300, 300, 300},  {301, 300, 300, 299},  {1, 900, 1, 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        // All cases share these two paths, so each one after the first also overwrites an existing
        // thumbnail.
        const std::string source = dir.path() + "/img.png", target = dir.path() + "/t.jpg";
        spill(source, make_image(c.w, c.h, Encoding::Png));
        std::string error;
        ASSERT_TRUE(write_thumbnail(source, target, 300, 300, error)) << error;
        auto info = jpeg_info(slurp(target));
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->width, c.want_w);
        EXPECT_EQ(info->height, c.want_h);
    }
}

TEST(Thumbnails, TransparencyIsDroppedKeepingEachPixelsColour) {
    TempDir dir;
    const std::string source = dir.path() + "/rgba.png", target = dir.path() + "/t.jpg";
    spill(source, make_image(600, 400, Encoding::Png, true));
    std::string error;
    ASSERT_TRUE(write_thumbnail(source, target, 300, 300, error)) << error;
    const std::string jpeg = slurp(target);
    auto info = jpeg_info(jpeg);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->components, 3);
    // Decoded again with gd to look at real pixels; the cast is needed because gd takes a
    // non-const pointer although it only reads.
    gdImagePtr im =
        gdImageCreateFromJpegPtr(static_cast<int>(jpeg.size()), const_cast<char*>(jpeg.data()));
    ASSERT_NE(im, nullptr);
    // A half-transparent pixel keeps its own colour (scaled), not one mixed with a background.
    EXPECT_EQ(gdImageSX(im), 300);
    // The image is halved from 600 by 400, so this pixel stems from around (10, 10) of the source.
    // The margin of 14 allows for scaling and lossy JPEG coding.
    const int px = gdImageGetTrueColorPixel(im, 5, 5);
    EXPECT_NEAR(gdTrueColorGetRed(px), 70, 14);
    EXPECT_NEAR(gdTrueColorGetGreen(px), 50, 14);
    EXPECT_NEAR(gdTrueColorGetBlue(px), 90, 14);
    gdImageDestroy(im);
}

TEST(Thumbnails, UnreadableOrOversizedImagesGetNone) {
    TempDir dir;
    const std::string png = make_image(80, 60, Encoding::Png);
    // An IHDR that claims 8000 by 7000 pixels, with nothing after it.
    std::string huge = png.substr(0, 33);
    // Width and height are big-endian and start at offset 16: 0x1F40 is 8000 and 0x1B58 is 7000,
    // together 56 million pixels.
    const unsigned char dims[8] = {0, 0, 0x1F, 0x40, 0, 0, 0x1B, 0x58};
    huge.replace(16, 8, reinterpret_cast<const char*>(dims), 8);
    // Each reason is a part of the error text and tells at which stage the image was refused. Half
    // a PNG still has a good header and fails only in decoding, while the bare signature picks a
    // decoder but gives no size.
    const struct {
        const char* name;
        std::string data;
        const char* reason;
    } cases[] = {
        {"truncated png", png.substr(0, png.size() / 2), "decoded"},
        {"too many pixels", huge, "too many"},
        {"text", "plain words", "known format"},
        {"png signature only", png.substr(0, 8), "header"},
        {"jpeg without a frame", std::string("\xFF\xD8\xFF\xD9", 4), "header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = dir.path() + "/in", target = dir.path() + "/out.jpg";
        spill(source, c.data);
        std::string error;
        EXPECT_FALSE(write_thumbnail(source, target, 300, 300, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

// VmHWM is the highest resident memory so far, in kB, so a later reading minus an earlier one
// shows only growth beyond the old peak. stol skips the blanks before the number and stops at the
// unit; 0 means the line was not found.
long peak_rss_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

TEST(Thumbnails, OneDecodeStaysUnderItsMemoryBoundAndCoresBoundHowManyRunAtOnce) {
    TempDir dir;
    // Just above the pixel bound: refused before anything is decoded.
    const std::string above = dir.path() + "/above.jpg", below = dir.path() + "/below.jpg";
    // 4001 by 4000 is 16,004,000 pixels and 4000 by 4000 is 16,000,000, so the bound lies between
    // them and the second size is still allowed.
    spill(above, blank_jpeg(4001, 4000));
    spill(below, blank_jpeg(4000, 4000));
    std::string error;
    EXPECT_FALSE(write_thumbnail(above, dir.path() + "/a.jpg", 300, 300, error));
    EXPECT_NE(error.find("too many"), std::string::npos) << error;
    // A refusal must not leave even an empty target file behind.
    EXPECT_FALSE(std::ifstream(dir.path() + "/a.jpg").good());

    // At the bound, several at once: never more decodes than cores, each about 64 MB.
    auto& gate = files::thumbnail_gate();
    EXPECT_EQ(gate.capacity(), util::core_count());
    // Clears the peak left by earlier decodes in this process, so the check below covers these
    // threads alone.
    gate.reset_peak();
    const long before = peak_rss_kb();
    std::vector<std::thread> threads;
    // Two threads more than cores, so that some have to wait at the gate if all arrive together.
    const std::size_t n = util::core_count() + 2;
    std::atomic<int> made{0};
    for (std::size_t i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            // Every thread has its own error text and target file; they share only the source,
            // which is read, and the atomic counter.
            std::string e;
            if (write_thumbnail(below, dir.path() + "/t" + std::to_string(i) + ".jpg", 300, 300, e))
                ++made;
        });
    for (auto& t : threads) t.join();
    // All succeed, so a full gate makes a caller wait rather than turning it away.
    EXPECT_EQ(made.load(), static_cast<int>(n));
    EXPECT_LE(gate.peak(), util::core_count());
    // Each decode has given its place back, or later thumbnails would run out of places.
    EXPECT_EQ(gate.busy(), 0u);
    // Four bytes a pixel make 64,000,000 bytes for one decoded image; 100 MB per core leaves room
    // for buffers and thread stacks.
    const long grown_mb = (peak_rss_kb() - before) / 1024;
    EXPECT_LE(grown_mb, static_cast<long>(util::core_count()) * 100) << grown_mb;
}

TEST(AttachmentKinds, KindsAndSizesAsShown) {
    // "image/png" with "x.bin" shows the MIME type winning over the extension. With the general
    // "application/octet-stream" the extension decides, so "a.bz2" is an archive, and "README",
    // which has none, is "other".
    const struct {
        const char* mime;
        const char* name;
        const char* kind;
    } kinds[] = {
        {"image/png", "x.bin", "image"},
        {"video/mp4", "x", "video"},
        {"audio/mp4", "a.m4a", "audio"},
        {"application/pdf", "a.PDF", "document"},
        {"text/markdown", "a.md", "document"},
        {"application/gzip", "a.tar.gz", "archive"},
        {"application/octet-stream", "a.bz2", "archive"},
        {"text/csv", "a.csv", "other"},
        {"application/octet-stream", "README", "other"},
    };
    for (const auto& k : kinds) EXPECT_EQ(files::detect_type(k.mime, k.name), k.kind) << k.name;

    // Units step by 1024 with one decimal, even for bytes: 1023 stays "1023.0 B", and 1536 / 1024
    // gives "1.5 KB". The last value needs 64 bits, hence the LL suffix.
    const struct {
        std::int64_t size;
        const char* text;
    } sizes[] = {{0, "0.0 B"},           {500, "500.0 B"},
                 {1023, "1023.0 B"},     {1024, "1.0 KB"},
                 {1536, "1.5 KB"},       {52428800, "50.0 MB"},
                 {1073741824, "1.0 GB"}, {1099511627776LL * 3, "3.0 TB"}};
    for (const auto& s : sizes)
        EXPECT_EQ(files::AttachmentService::get_human_size(s.size), s.text) << s.size;
}

}  // namespace
}  // namespace quorvel::testing::files_tests
