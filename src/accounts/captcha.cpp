/*
 * Issues picture challenges and checks the answers to them. A code is drawn from OpenSSL's random
 * source, rendered as PNG with gd or, if that is switched off or fails, as SVG, and kept in the
 * cache under the caller's token together with a count of wrong answers. Verifying reads that
 * entry, and a right answer or too many wrong ones removes it, so generation must come first with
 * the same token. The pseudo-random generator is used for the look of the picture, not for the
 * code.
 */
#include "accounts/captcha.h"

#include <Poco/Base64Encoder.h>
#include <gd.h>
#include <gdfontg.h>
#include <openssl/rand.h>

#include <atomic>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

#include "cache/cache.h"
#include "core/server_config.h"
#include "util/time.h"

namespace quorvel::accounts {

namespace {

// Atomic because set_png_enabled may be called while other threads are rendering.
std::atomic<bool> g_png_enabled{true};

// One generator for each thread, seeded on first use, so drawing needs no lock.
std::mt19937& rng() {
    thread_local std::mt19937 gen{std::random_device{}()};
    return gen;
}
// Both ends are included, and low must not exceed high.
int rand_between(int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(rng());
}

std::string key_of(const std::string& token) {
    return "captcha:" + token;
}

// An empty result, also given when there is no server configuration, switches the fixed answer off
// in verify_captcha.
std::string fixed_answer() {
    auto c = core::server_config();
    return c ? c->captcha_fixed_answer : std::string();
}

// Changes only the letters a to z, independent of the locale; other bytes stay as they are.
std::string upper_ascii(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string base64(const std::string& bytes) {
    std::ostringstream out;
    Poco::Base64Encoder enc(out);
    // Poco breaks its output into lines by default; 0 turns that off and gives one unbroken
    // string.
    enc.rdbuf()->setLineLength(0);
    enc << bytes;
    // Must come before the text is read: base64 works in groups of three bytes, and closing writes
    // the last incomplete group with its padding. The single byte "A" becomes "QQ==" only then.
    enc.close();
    return out.str();
}

// Tried in this order, and the first font that can be measured is used.
const char* const kFonts[] = {
    "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "arial.ttf",
    "Arial.ttf",
    "/System/Library/Fonts/Helvetica.ttc",
    "C:/Windows/Fonts/arial.ttf",
};

// Lets unique_ptr free the image on each way out of draw_png, including its throws.
struct ImageDeleter {
    void operator()(gdImage* im) const { gdImageDestroy(im); }
};

// Bounding box of `text` drawn with its baseline at the origin, at `size` pixels (72 dpi, so
// points are pixels); nothing when the font does not load.
bool measure(const char* font, double size, const std::string& text, int brect[8]) {
    // Without an explicit resolution gd assumes 96 dpi, and a size of 24 would come out as 32
    // pixels.
    gdFTStringExtra extra{};
    extra.flags = gdFTEX_RESOLUTION;
    extra.hdpi = 72;
    extra.vdpi = 72;
    // With a null image gd only computes the box and draws nothing.
    char* err = gdImageStringFTEx(nullptr, brect, 0, const_cast<char*>(font), size, 0.0, 0, 0,
                                  const_cast<char*>(text.c_str()), &extra);
    return err == nullptr;
}

// Throws on a failed allocation, measurement, drawing or encoding; create_captcha_image catches
// that and uses SVG instead.
std::string draw_png(const std::string& code, int width, int height) {
    std::unique_ptr<gdImage, ImageDeleter> im(gdImageCreateTrueColor(width, height));
    if (!im) throw std::runtime_error("image allocation failed");
    // A new true-colour image is black, so it is filled first. The corners are inclusive, hence
    // the minus one.
    gdImageFilledRectangle(im.get(), 0, 0, width - 1, height - 1, gdTrueColor(255, 255, 255));
    for (int i = 0; i < 100; ++i)
        gdImageSetPixel(
            im.get(), rand_between(0, width - 1), rand_between(0, height - 1),
            gdTrueColor(rand_between(200, 255), rand_between(200, 255), rand_between(200, 255)));
    for (int i = 0; i < 5; ++i)
        gdImageLine(
            im.get(), rand_between(0, width), rand_between(0, height), rand_between(0, width),
            rand_between(0, height),
            gdTrueColor(rand_between(150, 200), rand_between(150, 200), rand_between(150, 200)));

    // At a height of 40 this gives 24; 20 is the lower limit for small pictures.
    const double size = std::max(20, static_cast<int>(height * 0.6));
    const char* font = nullptr;
    int probe[8];
    for (const char* f : kFonts)
        if (measure(f, size, "A", probe)) {
            font = f;
            break;
        }
    // Each character gets an equal share of the width: 120 pixels and four characters make cells
    // of 30. The lower bound of 1 avoids a division by zero for an empty code.
    const int cell = width / static_cast<int>(std::max<std::size_t>(code.size(), 1));
    // The text line's top lies one ascent above the baseline.
    const int ascent = static_cast<int>(size * 0.93);
    for (std::size_t i = 0; i < code.size(); ++i) {
        const std::string ch(1, code[i]);
        const int color =
            gdTrueColor(rand_between(0, 100), rand_between(0, 100), rand_between(0, 100));
        if (font) {
            int br[8];
            if (!measure(font, size, ch, br)) throw std::runtime_error("glyph measure failed");
            // gd returns the corners from the lower left round to the upper left, with y growing
            // downwards, so bottom minus top gives a positive height.
            int w = br[2] - br[0];
            int h = br[1] - br[7];
            // Centres the glyph in its cell and shifts it by up to 3 pixels: for the second of the
            // 30-pixel cells and a glyph 16 wide, 30 + 7 gives 37, so x lies between 34 and 40.
            // The clamps below keep it at least 2 pixels from the left and top edges.
            int x = static_cast<int>(i) * cell + (cell - w) / 2 + rand_between(-3, 3);
            int y = (height - h) / 2 + rand_between(-3, 3);
            x = std::max(x, 2);
            y = std::max(y, 2);
            gdFTStringExtra extra{};
            extra.flags = gdFTEX_RESOLUTION;
            extra.hdpi = 72;
            extra.vdpi = 72;
            // (x, y) is the top left of the text line; the pen sits on the baseline one ascent
            // below.
            char* err = gdImageStringFTEx(im.get(), br, color, const_cast<char*>(font), size, 0.0,
                                          x, y + ascent, const_cast<char*>(ch.c_str()), &extra);
            if (err) throw std::runtime_error(err);
        } else {
            // With no loadable font the built-in bitmap font is used, centred without the random
            // shift.
            gdFontPtr builtin = gdFontGetGiant();
            int x = static_cast<int>(i) * cell + (cell - builtin->w) / 2;
            int y = (height - builtin->h) / 2;
            gdImageChar(im.get(), builtin, std::max(x, 2), std::max(y, 2), code[i], color);
        }
    }
    int bytes = 0;
    void* png = gdImagePngPtr(im.get(), &bytes);
    if (!png || bytes <= 0) throw std::runtime_error("PNG encoding failed");
    // The buffer belongs to gd, so the bytes are copied before gdFree releases it.
    std::string out(static_cast<const char*>(png), static_cast<std::size_t>(bytes));
    gdFree(png);
    return out;
}

std::string rgb(int low, int high) {
    return "rgb(" + std::to_string(rand_between(low, high)) + "," +
           std::to_string(rand_between(low, high)) + "," + std::to_string(rand_between(low, high)) +
           ")";
}

}  // namespace

void CaptchaService::set_png_enabled(bool enabled) {
    g_png_enabled = enabled;
}

// Uses one random byte for each character. A length of zero or less gives an empty code, and a
// failing random source throws instead of yielding a guessable one.
std::string CaptchaService::generate_captcha_code(int length) {
    const std::string alphabet = ALPHABET;
    std::string code;
    while (static_cast<int>(code.size()) < length) {
        unsigned char b = 0;
        if (RAND_bytes(&b, 1) != 1) throw std::runtime_error("random source failed");
        // 256 is a multiple of 32: every character is equally likely.
        code.push_back(alphabet[b % alphabet.size()]);
    }
    return code;
}

// Needs no font or image library, as the viewer draws the text. The code is put into the markup
// unescaped, so it must hold no characters special to XML.
std::string CaptchaService::_create_svg_captcha(const std::string& code, int width, int height) {
    const std::string w = std::to_string(width), h = std::to_string(height);
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" +
                      h + "\" viewBox=\"0 0 " + w + " " + h +
                      "\"><rect width=\"100%\" height=\"100%\" fill=\"white\"/>";
    for (int i = 0; i < 50; ++i)
        svg += "<circle cx=\"" + std::to_string(rand_between(0, width)) + "\" cy=\"" +
               std::to_string(rand_between(0, height)) + "\" r=\"" +
               std::to_string(rand_between(1, 2)) + "\" fill=\"" + rgb(200, 255) + "\"/>";
    for (int i = 0; i < 3; ++i)
        svg += "<line x1=\"" + std::to_string(rand_between(0, width)) + "\" y1=\"" +
               std::to_string(rand_between(0, height)) + "\" x2=\"" +
               std::to_string(rand_between(0, width)) + "\" y2=\"" +
               std::to_string(rand_between(0, height)) + "\" stroke=\"" + rgb(150, 200) +
               "\" stroke-width=\"1\"/>";
    const int cell = width / static_cast<int>(std::max<std::size_t>(code.size(), 1));
    const int font_size = 24;
    for (std::size_t i = 0; i < code.size(); ++i) {
        // The anchor is the middle of the cell, matching text-anchor: with cells of 30 the second
        // character sits at 45. At a height of 40 the baseline is 20 + 8 = 28, which roughly
        // centres the text. The same point serves as the centre of rotation, so tilting does not
        // move a character out of its cell.
        const std::string x = std::to_string(static_cast<int>(i) * cell + cell / 2);
        const std::string y = std::to_string(height / 2 + font_size / 3);
        svg += "<text x=\"" + x + "\" y=\"" + y + "\" fill=\"" + rgb(0, 100) + "\" font-size=\"" +
               std::to_string(font_size) +
               "\" font-family=\"Arial, Liberation Sans, DejaVu Sans, sans-serif\" "
               "text-anchor=\"middle\" "
               "transform=\"rotate(" +
               std::to_string(rand_between(-15, 15)) + "," + x + "," + y + ")\">" +
               std::string(1, code[i]) + "</text>";
    }
    svg += "</svg>";
    return svg;
}

std::string CaptchaService::create_captcha_image(const std::string& code, int width, int height,
                                                 std::string* mime) {
    if (g_png_enabled) {
        try {
            std::string png = draw_png(code, width, height);
            // Set only once the PNG exists, so the type always matches the bytes returned. A null
            // mime is allowed.
            if (mime) *mime = "image/png";
            return png;
        } catch (const std::exception&) {
            // Falls back to the SVG picture below.
        }
    }
    if (mime) *mime = "image/svg+xml";
    return _create_svg_captcha(code, width, height);
}

std::tuple<std::string, std::string, std::string> CaptchaService::generate_captcha(
    const std::string& token) {
    std::string code = generate_captcha_code(CAPTCHA_LENGTH);
    std::string mime;
    std::string image = create_captcha_image(code, 120, 40, &mime);
    std::string encoded = base64(image);
    // Stored in upper case because verify_captcha compares in upper case. Reusing a token replaces
    // the earlier code and starts the count again at 0.
    cache::cache_or_local().set(
        key_of(token),
        {{"code", upper_ascii(code)}, {"attempts", 0}, {"created_at", util::iso_now_utc()}},
        CAPTCHA_EXPIRE);
    return {code, encoded, mime};
}

std::pair<bool, std::string> CaptchaService::verify_captcha(const std::string& token,
                                                            const std::string& answer) {
    // An empty answer is turned away before the cache is read, so it does not count as a wrong
    // attempt.
    if (answer.empty()) return {false, "enter_captcha"};
    const std::string fixed = fixed_answer();
    if (!fixed.empty() && upper_ascii(answer) == upper_ascii(fixed)) return {true, ""};
    auto& c = cache::cache_or_local();
    auto entry = c.get(key_of(token));
    if (!entry || !entry->is_object()) return {false, "captcha_expired_refresh_try_again"};
    long long attempts = entry->value("attempts", 0LL);
    // Tested before the comparison, so once MAX_ATTEMPTS wrong answers are recorded even the right
    // one is refused. The entry is removed at that point, and a further try is told that the
    // captcha expired.
    if (attempts >= MAX_ATTEMPTS) {
        c.remove(key_of(token));
        return {false, "too_many_captcha_errors_refresh_try_again"};
    }
    // Letter case is ignored: "ab3k" matches a stored "AB3K". A wrong answer writes the entry back
    // with the raised count and a full CAPTCHA_EXPIRE lifetime.
    if (upper_ascii(answer) != entry->value("code", std::string())) {
        (*entry)["attempts"] = attempts + 1;
        c.set(key_of(token), *entry, CAPTCHA_EXPIRE);
        return {false, "incorrect_captcha"};
    }
    // Removing the entry makes a solved captcha usable once; a second try with the same token
    // finds nothing.
    c.remove(key_of(token));
    return {true, ""};
}

void CaptchaService::clear_captcha(const std::string& token) {
    cache::cache_or_local().remove(key_of(token));
}

std::tuple<std::string, std::string, std::string> generate_captcha(const std::string& token) {
    return CaptchaService::generate_captcha(token);
}
std::pair<bool, std::string> verify_captcha(const std::string& token, const std::string& answer) {
    return CaptchaService::verify_captcha(token, answer);
}

}  // namespace quorvel::accounts
