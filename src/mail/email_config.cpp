#include <stdexcept>

#include "core/server_config.h"
#include "mail/notifications.h"
#include "util/fernet.h"

namespace quorvel::mail {

namespace {

std::string key_or_configured(const std::optional<std::string>& secret_key) {
    if (secret_key) return *secret_key;
    auto config = core::server_config();
    return config ? config->secret_key : std::string();
}

}  // namespace

std::string EmailConfigService::encrypt_password(const std::string& password,
                                                 const std::optional<std::string>& secret_key) {
    const std::string secret = key_or_configured(secret_key);
    try {
        if (secret.empty()) throw std::runtime_error("no secret key");
        return util::fernet_encrypt(util::fernet_key_from_secret(secret), password);
    } catch (const std::exception&) {
        throw std::invalid_argument("failed_encrypt_password_try_again_later");
    }
}

std::optional<std::string> EmailConfigService::decrypt_password(
    const std::string& token, const std::optional<std::string>& secret_key) {
    const std::string secret = key_or_configured(secret_key);
    if (secret.empty()) return std::nullopt;
    return util::fernet_decrypt(util::fernet_key_from_secret(secret), token);
}

}  // namespace quorvel::mail
