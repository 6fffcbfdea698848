#include "platform/presence.hpp"

#include <cstdio>

namespace vidovo {

int presence_test() {
    std::puts("unavailable: owner confirmation is not available in this build yet");
    std::fflush(stdout);
    return 1;
}

}  // namespace vidovo
