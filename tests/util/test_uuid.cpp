/*
 * Runs one table of spellings through the three UUID helpers, checking whether each parses,
 * whether it is plain, and whether the accepted ones fold to the same canonical text.
 */
#include <gtest/gtest.h>

#include "util/uuid.h"

using namespace quorvel;

// Which spellings parse, which every database takes unchanged, and their canonical form.
TEST(Uuid, SpellingsParsePlainOrOnlyLeniently) {
    const std::string id = "6f1c1b8e-0c1a-4d53-9a8e-1d1c7a1b2c3d";
    struct Case {
        std::string text;
        // A plain spelling must also parse, while the reverse need not hold: the urn prefix parses
        // but is not plain.
        bool parses, plain;
    } cases[] = {
        {id, true, true},
        {"6F1C1B8E-0C1A-4D53-9A8E-1D1C7A1B2C3D", true, true},
        {"6f1c1b8e0c1a4d539a8e1d1c7a1b2c3d", true, true},
        {"{" + id + "}", true, true},
        {"6f1c-1b8e-0c1a-4d53-9a8e-1d1c-7a1b-2c3d", true, true},  // a hyphen after any four digits
        {"urn:uuid:" + id, true, false},
        {"URN:UUID:" + id, true, false},
        {"6f1c1b8e0-c1a4d539a8e1d1c7a1b2c3d", true, false},  // a hyphen inside a group of four
        {"-6f1c1b8e0c1a4d539a8e1d1c7a1b2c3d", true, false},
        {id + "-", true, false},
        {"6f1c1b8e--0c1a-4d53-9a8e-1d1c7a1b2c3d", true, false},
        {"{" + id, false, false},
        {id + "0", false, false},
        {"6f1c1b8e-0c1a-4d53-9a8e-1d1c7a1b2c3g", false, false},
        {"", false, false},
        {"{}", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(util::is_uuid(c.text), c.parses);
        EXPECT_EQ(util::is_plain_uuid(c.text), c.plain);
        // Upper case, braces, prefixes and stray hyphens must all fold to the lower-case
        // hyphenated id; refused texts have no canonical form to compare.
        if (c.parses) {
            EXPECT_EQ(util::canonical_uuid(c.text), id);
        }
    }
}
