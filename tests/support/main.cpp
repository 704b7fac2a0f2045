// Entry of the test programs: the libraries' process-wide state is held for the whole run
// (before any test starts a thread) and the table engine is connected to the layers above it as
// the server connects it, then the tests run.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/engine_wiring.h"
#include "util/libraries.h"

int main(int argc, char** argv) {
    // Tests sign up many accounts from one loopback address; the test of the per-address
    // sign-up limit sets it for its own server. Programs the tests start inherit this.
    ::setenv("SIGNUP_LIMIT_PER_ADDRESS", "0", 0);
    quorvel::util::Libraries libraries;
    quorvel::app::connect_table_engine();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
