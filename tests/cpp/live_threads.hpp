// The threads this process runs, for tests that check an object's threads
// have all ended.
#pragma once

#include <dirent.h>

#include <cstddef>

namespace zelk::testing {

inline std::size_t live_threads() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

}  // namespace zelk::testing
