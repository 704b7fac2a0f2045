// Small images made with libgd for the attachment and thumbnail tests, and a reader of the
// parts of a JPEG that the tests check.
#pragma once

#include <gd.h>

#include <memory>
#include <optional>
#include <string>

namespace quorvel::testing::files_tests {

enum class Encoding { Jpeg, Png, Gif, Webp, Bmp, Tiff };

// A w by h true-colour image, each pixel's colour from its position; with `alpha`, the left half
// is half transparent. Encoded as asked.
inline std::string make_image(int w, int h, Encoding encoding, bool alpha = false) {
    gdImagePtr im = gdImageCreateTrueColor(w, h);
    gdImageAlphaBlending(im, 0);
    gdImageSaveAlpha(im, alpha ? 1 : 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            gdImageSetPixel(
                im, x, y,
                gdTrueColorAlpha((x * 7) % 256, (y * 5) % 256, 90, alpha && x < w / 2 ? 64 : 0));
    int size = 0;
    void* data = nullptr;
    switch (encoding) {
        case Encoding::Jpeg:
            data = gdImageJpegPtr(im, &size, 90);
            break;
        case Encoding::Png:
            data = gdImagePngPtr(im, &size);
            break;
        case Encoding::Gif:
            data = gdImageGifPtr(im, &size);
            break;
        case Encoding::Webp:
            data = gdImageWebpPtr(im, &size);
            break;
        case Encoding::Bmp:
            data = gdImageBmpPtr(im, &size, 0);
            break;
        case Encoding::Tiff:
            data = gdImageTiffPtr(im, &size);
            break;
    }
    gdImageDestroy(im);
    std::string out(static_cast<const char*>(data), static_cast<std::size_t>(size));
    gdFree(data);
    return out;
}

// A plain black w by h JPEG, quick to make at any size.
inline std::string blank_jpeg(int w, int h) {
    gdImagePtr im = gdImageCreateTrueColor(w, h);
    int size = 0;
    void* data = gdImageJpegPtr(im, &size, 50);
    gdImageDestroy(im);
    std::string out(static_cast<const char*>(data), static_cast<std::size_t>(size));
    gdFree(data);
    return out;
}

struct JpegInfo {
    int width = 0, height = 0, components = 0;
};

// Width, height and colour components from a JPEG's frame header.
inline std::optional<JpegInfo> jpeg_info(const std::string& d) {
    if (d.size() < 4 || d.compare(0, 3, "\xFF\xD8\xFF") != 0) return std::nullopt;
    std::size_t at = 2;
    auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(d[i]); };
    while (at + 9 < d.size()) {
        if (u8(at) != 0xFF) return std::nullopt;
        const int marker = u8(at + 1);
        const std::size_t length = u8(at + 2) << 8 | u8(at + 3);
        if (marker >= 0xC0 && marker <= 0xC3)
            return JpegInfo{u8(at + 7) << 8 | u8(at + 8), u8(at + 5) << 8 | u8(at + 6), u8(at + 9)};
        at += 2 + length;
    }
    return std::nullopt;
}

}  // namespace quorvel::testing::files_tests
