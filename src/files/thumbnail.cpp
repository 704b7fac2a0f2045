/*
 * Turns an image file into a small JPEG, doing the cheap checks before the costly decoding.
 * write_thumbnail reads the whole file, recognises the format by its signature, takes the
 * dimensions from the header, and refuses oversized images before gd allocates any pixels. It then
 * waits for a slot in the shared gate, decodes, drops transparency, scales if needed and encodes.
 * The header readers work on raw bytes and return nothing for truncated or malformed data.
 */
#include "files/thumbnail.h"

#include <gd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace quorvel::files {

namespace {

// The length test comes first because substr throws when its start lies beyond the end.
bool starts(std::string_view data, std::size_t at, std::string_view what) {
    return data.size() >= at + what.size() && data.substr(at, what.size()) == what;
}

// The integer readers do no bounds check; callers must have tested the length. The unsigned casts
// stop bytes above 0x7F from being sign-extended: 0x34 0x12 reads as 0x1234.
std::uint32_t le16(std::string_view d, std::size_t at) {
    return static_cast<unsigned char>(d[at]) | static_cast<unsigned char>(d[at + 1]) << 8;
}
std::uint32_t le24(std::string_view d, std::size_t at) {
    return le16(d, at) | static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 16;
}
std::uint32_t le32(std::string_view d, std::size_t at) {
    return le16(d, at) | le16(d, at + 2) << 16;
}
std::uint32_t be16(std::string_view d, std::size_t at) {
    return static_cast<unsigned char>(d[at]) << 8 | static_cast<unsigned char>(d[at + 1]);
}
std::uint32_t be32(std::string_view d, std::size_t at) {
    return be16(d, at) << 16 | be16(d, at + 2);
}

// Gives the header readers one rule for bad dimensions: zero or negative means no size.
std::optional<ImageSize> sized(std::int64_t w, std::int64_t h) {
    if (w <= 0 || h <= 0) return std::nullopt;
    return ImageSize{w, h};
}

// Walks the segments after the two-byte start marker until a frame header turns up. Four bytes
// must remain at each step: 0xFF, the marker and a two-byte length.
std::optional<ImageSize> jpeg_size(std::string_view d) {
    std::size_t at = 2;
    while (at + 4 <= d.size()) {
        if (static_cast<unsigned char>(d[at]) != 0xFF) return std::nullopt;
        const auto marker = static_cast<unsigned char>(d[at + 1]);
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
            at += 2;
            continue;
        }
        const std::size_t length = be16(d, at + 2);
        // The length counts its own two bytes, so anything smaller is malformed.
        if (length < 2) return std::nullopt;
        // Frame headers lie in 0xC0 to 0xCF, except C4, C8 and CC, which are other segments within
        // that range.
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (at + 9 > d.size()) return std::nullopt;
            // The height is stored before the width, after the length and one precision byte.
            return sized(be16(d, at + 7), be16(d, at + 5));
        }
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // no frame before the data
        // Two bytes of marker plus the length: a segment of length 16 moves the position by 18.
        at += 2 + length;
    }
    return std::nullopt;
}

std::optional<ImageSize> webp_size(std::string_view d) {
    // Lossy form: each dimension uses the low 14 bits, and the top two are a scaling hint that
    // must be masked off.
    if (starts(d, 12, "VP8 ") && d.size() >= 30 && starts(d, 23, "\x9d\x01\x2a"))
        return sized(le16(d, 26) & 0x3FFF, le16(d, 28) & 0x3FFF);
    if (starts(d, 12, "VP8L") && d.size() >= 25 && static_cast<unsigned char>(d[20]) == 0x2F) {
        const std::uint32_t bits = le32(d, 21);
        // Lossless form: both dimensions are packed less one, 14 bits each. A 100x50 image holds
        // 99 in the low bits and 49 above them.
        return sized((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
    }
    if (starts(d, 12, "VP8X") && d.size() >= 30)
        return sized(static_cast<std::int64_t>(le24(d, 24)) + 1,
                     static_cast<std::int64_t>(le24(d, 27)) + 1);
    return std::nullopt;
}

std::optional<ImageSize> bmp_size(std::string_view d) {
    if (d.size() < 26) return std::nullopt;
    const std::uint32_t header = le32(d, 14);
    // The old 12-byte header stores 16-bit dimensions; longer ones use signed 32-bit values.
    if (header == 12) return sized(le16(d, 18), le16(d, 20));
    const auto width = static_cast<std::int32_t>(le32(d, 18));
    const auto height = static_cast<std::int32_t>(le32(d, 22));  // negative: stored top down
    // Widened before taking the absolute value, as the lowest 32-bit number has no positive
    // counterpart in 32 bits.
    return sized(width, std::llabs(static_cast<long long>(height)));
}

// Reads the first directory only. The byte order chosen from the first two bytes applies to every
// number after them.
std::optional<ImageSize> tiff_size(std::string_view d) {
    const bool little = starts(d, 0, "II");
    auto u16 = [&](std::size_t at) { return little ? le16(d, at) : be16(d, at); };
    auto u32 = [&](std::size_t at) { return little ? le32(d, at) : be32(d, at); };
    if (d.size() < 8) return std::nullopt;
    const std::size_t ifd = u32(4);
    if (ifd + 2 > d.size()) return std::nullopt;
    const std::size_t entries = u16(ifd);
    std::int64_t width = 0, height = 0;
    for (std::size_t i = 0; i < entries; ++i) {
        const std::size_t e = ifd + 2 + i * 12;
        if (e + 12 > d.size()) return std::nullopt;
        const std::uint32_t tag = u16(e), type = u16(e + 2);
        if (tag != 256 && tag != 257) continue;
        std::int64_t value = 0;
        // Tags 256 and 257 are width and height. Types 3 and 4 are 16-bit and 32-bit values, small
        // enough to sit in the entry itself at offset 8.
        if (type == 3)
            value = u16(e + 8);
        else if (type == 4)
            value = u32(e + 8);
        else
            return std::nullopt;
        (tag == 256 ? width : height) = value;
    }
    // A tag that was not found leaves its dimension at 0, which gives no size.
    return sized(width, height);
}

struct ImageDeleter {
    void operator()(gdImagePtr im) const {
        if (im) gdImageDestroy(im);
    }
};
using Image = std::unique_ptr<gdImage, ImageDeleter>;

// The caller must keep the data below INT32_MAX bytes, since gd takes an int size, and owns the
// returned image. Null means gd could not decode it.
gdImagePtr decode(ImageFormat format, std::string& data) {
    const int size = static_cast<int>(data.size());
    void* bytes = data.data();
    switch (format) {
        case ImageFormat::Jpeg:
            return gdImageCreateFromJpegPtrEx(size, bytes, 1);
        case ImageFormat::Png:
            return gdImageCreateFromPngPtr(size, bytes);
        case ImageFormat::Gif:
            return gdImageCreateFromGifPtr(size, bytes);
        case ImageFormat::Webp:
            return gdImageCreateFromWebpPtr(size, bytes);
        case ImageFormat::Bmp:
            return gdImageCreateFromBmpPtr(size, bytes);
        case ImageFormat::Tiff:
            return gdImageCreateFromTiffPtr(size, bytes);
        case ImageFormat::None:
            break;
    }
    return nullptr;
}

}  // namespace

util::WorkGate& thumbnail_gate() {
    // Allocated and never deleted, so the gate stays usable by threads still running while the
    // program's static objects are destroyed.
    static util::WorkGate& gate = *new util::WorkGate(util::core_count());
    return gate;
}

ImageFormat image_format(std::string_view head) {
    if (starts(head, 0, "\xFF\xD8\xFF")) return ImageFormat::Jpeg;
    if (starts(head, 0, "\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
    if (starts(head, 0, "GIF87a") || starts(head, 0, "GIF89a")) return ImageFormat::Gif;
    if (starts(head, 0, "RIFF") && starts(head, 8, "WEBP")) return ImageFormat::Webp;
    if (starts(head, 0, "BM")) return ImageFormat::Bmp;
    // The explicit length is needed because each signature contains a zero byte, where a plain
    // literal would end.
    if (starts(head, 0, std::string_view("II*\0", 4)) ||
        starts(head, 0, std::string_view("MM\0*", 4)))
        return ImageFormat::Tiff;
    return ImageFormat::None;
}

std::optional<ImageSize> image_header_size(std::string_view d) {
    switch (image_format(d)) {
        case ImageFormat::Jpeg:
            return jpeg_size(d);
        case ImageFormat::Png:
            if (d.size() < 24 || !starts(d, 12, "IHDR")) return std::nullopt;
            return sized(be32(d, 16), be32(d, 20));
        case ImageFormat::Gif:
            if (d.size() < 10) return std::nullopt;
            return sized(le16(d, 6), le16(d, 8));
        case ImageFormat::Webp:
            return webp_size(d);
        case ImageFormat::Bmp:
            return bmp_size(d);
        case ImageFormat::Tiff:
            return tiff_size(d);
        case ImageFormat::None:
            break;
    }
    return std::nullopt;
}

ImageSize fit_inside(ImageSize image, int box_width, int box_height) {
    if (image.width <= box_width && image.height <= box_height) return image;
    // The tighter side decides: 4000x3000 in a 200x200 box gives min(0.05, 0.067), so 200x150.
    const double scale = std::min(static_cast<double>(box_width) / image.width,
                                  static_cast<double>(box_height) / image.height);
    // A very thin image may round to nothing: 10000x10 in a 100x100 box scales to 100x0.1, whose
    // height is raised to 1.
    return {std::max<std::int64_t>(1, std::llround(image.width * scale)),
            std::max<std::int64_t>(1, std::llround(image.height * scale))};
}

bool write_thumbnail(const std::string& source, const std::string& target, int box_width,
                     int box_height, std::string& error) {
    std::string data;
    {
        std::ifstream in(source, std::ios::binary);
        if (!in) {
            error = "cannot open " + source;
            return false;
        }
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const ImageFormat format = image_format(data);
    if (format == ImageFormat::None) {
        error = "not an image of a known format";
        return false;
    }
    const auto size = image_header_size(data);
    if (!size) {
        error = "the image header cannot be read";
        return false;
    }
    if (size->width * size->height > kMaxThumbnailSourcePixels) {
        error = "the image has " + std::to_string(size->width) + "x" +
                std::to_string(size->height) + " pixels, too many for a thumbnail";
        return false;
    }
    if (data.size() > static_cast<std::size_t>(INT32_MAX)) {
        error = "the file is too large";
        return false;
    }
    // Taken only after the cheap checks, so rejected files do not wait. Declared before the image,
    // the slot is destroyed after it, and the pixels are freed before another thread gets in.
    util::WorkSlot slot(thumbnail_gate());
    Image image(decode(format, data));
    if (!image) {
        error = "the image cannot be decoded";
        return false;
    }
    // Palette images have no tpixels rows, which the loop below writes directly.
    if (!gdImageTrueColor(image.get()) && !gdImagePaletteToTrueColor(image.get())) {
        error = "the image cannot be converted to true colour";
        return false;
    }
    // Opaque everywhere: the colour of each pixel is kept and its transparency dropped, as a
    // JPEG cannot hold it and the resampling must not weigh colours by it.
    const int w = gdImageSX(image.get()), h = gdImageSY(image.get());
    // gd keeps alpha in the top byte, with 0 meaning opaque, so clearing that byte makes the pixel
    // opaque.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) image->tpixels[y][x] &= 0x00FFFFFF;
    gdImageAlphaBlending(image.get(), 0);
    gdImageSaveAlpha(image.get(), 0);

    const ImageSize fit = fit_inside({w, h}, box_width, box_height);
    Image scaled;
    // A borrowed pointer to whichever image gets encoded; image and scaled keep ownership.
    gdImagePtr out = image.get();
    if (fit.width != w || fit.height != h) {
        gdImageSetInterpolationMethod(image.get(), GD_LANCZOS3);
        scaled.reset(gdImageScale(image.get(), static_cast<unsigned>(fit.width),
                                  static_cast<unsigned>(fit.height)));
        if (!scaled) {
            error = "the image cannot be scaled";
            return false;
        }
        out = scaled.get();
    }
    int jpeg_size = 0;
    void* jpeg = gdImageJpegPtr(out, &jpeg_size, 85);
    if (!jpeg) {
        error = "the thumbnail cannot be encoded";
        return false;
    }
    // The buffer came from gd's allocator, so it must go back through gdFree, on the failure path
    // as well.
    std::unique_ptr<void, void (*)(void*)> hold(jpeg, gdFree);
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    file.write(static_cast<const char*>(jpeg), jpeg_size);
    // Closing first flushes the buffered bytes, so the test below also catches a late write error;
    // a failed open shows up there too.
    file.close();
    if (!file) {
        error = "cannot write " + target;
        return false;
    }
    return true;
}

}  // namespace quorvel::files
