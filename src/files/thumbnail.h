// Image thumbnails: the format told by the file's signature, the dimensions read from its
// header before anything is decoded, and a JPEG that fits a box.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/work_gate.h"

namespace quorvel::files {

enum class ImageFormat { None, Jpeg, Png, Gif, Webp, Bmp, Tiff };

struct ImageSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// Images above this many pixels get no thumbnail: a decoded image takes 4 bytes a pixel, so
// one decode stays under about 64 MB (a 12-megapixel photo still gets its thumbnail).
inline constexpr std::int64_t kMaxThumbnailSourcePixels = 16000000;

// The gate of thumbnail making: at most as many images decoded at once as there are cores;
// further uploads wait for a slot.
util::WorkGate& thumbnail_gate();

// The format whose signature begins `head`; None for anything else.
ImageFormat image_format(std::string_view head);

// Width and height from the image's header (both above zero), or nothing when the bytes are no
// image of a known format or the header cannot be read.
std::optional<ImageSize> image_header_size(std::string_view data);

// The size that fits `image` inside box_width by box_height keeping its aspect ratio, never
// larger than the image itself.
ImageSize fit_inside(ImageSize image, int box_width, int box_height);

// Writes a JPEG (quality 85) of the image file `source` shrunk with Lanczos resampling to fit
// the box, to `target`. Transparency is dropped. False with `error` set when the file is no
// readable image, is too large, or the thumbnail cannot be written.
bool write_thumbnail(const std::string& source, const std::string& target, int box_width,
                     int box_height, std::string& error);

}  // namespace quorvel::files
