// Entry of the test programs: the libraries' process-wide state is held for the whole run
// (before any test starts a thread) and the table engine is connected to the layers above it as
// the server connects it, then the tests run.
#include <gtest/gtest.h>

#include "app/engine_wiring.h"
#include "util/libraries.h"

int main(int argc, char** argv) {
    quorvel::util::Libraries libraries;
    quorvel::app::connect_table_engine();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
