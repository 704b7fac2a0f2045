// Whether this program is the packaged build. The server library answers no; the packaged
// executable links its own answer (src/packaged_mode.cpp, an entry-program file beside
// main.cpp) ahead of the library, so both programs share every other object.
#include "app/config.h"

namespace quorvel::app {

bool packaged_mode() {
#ifdef QUORVEL_PACKAGED
    return true;
#else
    return false;
#endif
}

}  // namespace quorvel::app
