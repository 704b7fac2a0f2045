// Picture captchas: one 4-character code per caller-chosen token, kept 300 seconds in the
// shared cache under "captcha:{token}".
#pragma once

#include <string>
#include <tuple>
#include <utility>

namespace quorvel::accounts {

struct CaptchaService {
    static constexpr int CAPTCHA_LENGTH = 4;
    static constexpr int CAPTCHA_EXPIRE = 300;
    static constexpr int MAX_ATTEMPTS = 5;
    static constexpr const char* ALPHABET = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

    // (code, picture as standard Base64, MIME type); stores the entry, replacing the token's old
    // one.
    static std::tuple<std::string, std::string, std::string> generate_captcha(
        const std::string& token);
    // (true, "") or (false, message key).
    static std::pair<bool, std::string> verify_captcha(const std::string& token,
                                                       const std::string& answer);
    static void clear_captcha(const std::string& token);
    static std::string generate_captcha_code(int length = CAPTCHA_LENGTH);
    // PNG bytes, or SVG bytes when drawing fails; `mime` receives the type produced.
    static std::string create_captcha_image(const std::string& code, int width = 120,
                                            int height = 40, std::string* mime = nullptr);
    static std::string _create_svg_captcha(const std::string& code, int width = 120,
                                           int height = 40);

    // Whether the PNG drawing is used (tests switch it off to see the SVG fallback).
    static void set_png_enabled(bool enabled);
};

std::tuple<std::string, std::string, std::string> generate_captcha(const std::string& token);
std::pair<bool, std::string> verify_captcha(const std::string& token, const std::string& answer);

}  // namespace quorvel::accounts
