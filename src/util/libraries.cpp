#include "util/libraries.h"

#include <Poco/Crypto/Crypto.h>
#include <Poco/Net/NetSSL.h>
#include <curl/curl.h>
#include <gd.h>

namespace quorvel::util {

Libraries::Libraries() {
    Poco::Crypto::initializeCrypto();
    Poco::Net::initializeSSL();
    // A cache that cannot be set up here is tried again by libgd when text is drawn, and the
    // captcha falls back to its built-in font when that fails too.
    gdFontCacheSetup();
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

Libraries::~Libraries() {
    curl_global_cleanup();
    gdFontCacheShutdown();
    Poco::Net::uninitializeSSL();
    Poco::Crypto::uninitializeCrypto();
}

}  // namespace quorvel::util
