#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "i18n/i18n.h"

namespace quorvel::i18n {
namespace {

struct HeaderCase {
    const char* header;
    const char* language;
};

TEST(ParseAcceptLanguage, PicksTheReplyLanguage) {
    const HeaderCase cases[] = {
        // empty or blank header
        {"", "zh-CN"},
        {"  ,  , ", "zh-CN"},
        // exact codes, without regard to case
        {"zh-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7", "zh-CN"},
        {"en-US,en;q=0.9", "en-US"},
        {"EN-us", "en-US"},
        {"ZH-cn", "zh-CN"},
        // bare primary tags
        {"en", "en-US"},
        {"zh", "zh-CN"},
        {"EN", "en-US"},
        // weights order the entries
        {"fr-FR,fr;q=0.9,en;q=0.8,zh-CN;q=0.7", "en-US"},
        {"zh-CN;q=0.4,en-US;q=0.6", "en-US"},
        {"en;q=0.1, zh ;q=0.2", "zh-CN"},
        {"en;q= 0.5 ,zh-CN;q=0.4", "en-US"},
        // equal weights keep their order in the header
        {"zh-CN;q=0.5,en-US;q=0.5", "zh-CN"},
        {"en-US;q=0.5,zh-CN;q=0.5", "en-US"},
        {"en,zh", "en-US"},
        // an exact code of a later entry does not beat a bare tag of an earlier one
        {"en,zh-CN", "en-US"},
        // other region tags and the wildcard match nothing
        {"en-GB", "zh-CN"},
        {"zh-TW,en-GB", "zh-CN"},
        {"*", "zh-CN"},
        {"en-GB,en;q=0.9", "en-US"},
        {"zh-TW,en;q=0.1", "en-US"},
        // a weight of 0 still counts; it only sorts last
        {"fr,en;q=0", "en-US"},
        {"en;q=0,zh;q=0", "en-US"},
        {"en;q=0,zh-CN;q=0.1", "zh-CN"},
        // a weight that cannot be read counts as 1
        {"en;q=abc,zh-CN;q=0.9", "en-US"},
        {"zh-CN;q=0.9,en;q=", "en-US"},
        {"zh-CN;q=0.9,en;q=0x1", "en-US"},
        {"zh;q=0.5,en;q=1e-1", "zh-CN"},
        // only ";q=" written exactly is understood
        {"en; q=0.8", "zh-CN"},
        {"en;level=1", "zh-CN"},
        {"en;Q=0.8", "zh-CN"},
        {"fr;q=0.9;q=0.8,en;q=0.85", "en-US"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_accept_language(c.header), c.language) << "header: " << c.header;
    }
}

TEST(RequestLanguage, OutsideARequestIsChineseAndCannotBeSet) {
    clear_request_language();
    EXPECT_FALSE(in_request());
    EXPECT_EQ(get_current_language(), "zh-CN");
    set_current_language("en-US");
    EXPECT_EQ(get_current_language(), "zh-CN");
    EXPECT_EQ(translate("operation_success"), "操作成功");
}

TEST(RequestLanguage, LivesFromSetToClearAndNeverLeaks) {
    set_request_language("en-US");
    EXPECT_TRUE(in_request());
    EXPECT_EQ(get_current_language(), "en-US");
    EXPECT_EQ(translate("operation_success"), "Operation successful");

    // Another thread (background work) does not see the request's language.
    std::string other;
    std::thread([&] { other = get_current_language(); }).join();
    EXPECT_EQ(other, "zh-CN");

    // Inside a request, set_current_language stores whatever it is given; empty means default.
    set_current_language("");
    EXPECT_EQ(get_current_language(), "zh-CN");
    set_current_language("en-US");
    EXPECT_EQ(get_current_language(), "en-US");

    // The next request served by this thread starts afresh.
    clear_request_language();
    EXPECT_EQ(get_current_language(), "zh-CN");
    EXPECT_EQ(translate("operation_success"), "操作成功");
}

TEST(RequestLanguage, ScopeGuardSetsFromTheHeaderAndClears) {
    {
        RequestLanguageScope scope("fr,en;q=0.5");
        EXPECT_EQ(current_language(), "en-US");
    }
    EXPECT_FALSE(in_request());
    EXPECT_EQ(current_language(), "zh-CN");
    {
        RequestLanguageScope scope("");
        EXPECT_TRUE(in_request());
        EXPECT_EQ(current_language(), "zh-CN");
    }
}

}  // namespace
}  // namespace quorvel::i18n
