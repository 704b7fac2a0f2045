// Entry of the test programs: the libraries' process-wide state is held for the whole run
// (before any test starts a thread), then the tests run.
#include <gtest/gtest.h>

#include "util/libraries.h"

int main(int argc, char** argv) {
    quorvel::util::Libraries libraries;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
