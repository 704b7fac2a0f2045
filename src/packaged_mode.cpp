// The packaged executable's answer: it is the packaged build.
#include "app/config.h"

namespace quorvel::app {

bool packaged_mode() {
    return true;
}

}  // namespace quorvel::app
