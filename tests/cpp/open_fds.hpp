// The number of file descriptors this process holds, for tests that check
// that what a component opened is closed again.
#pragma once

#include <dirent.h>

#include <cstddef>

namespace zelk::testing {

inline std::size_t open_fds() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

}  // namespace zelk::testing
