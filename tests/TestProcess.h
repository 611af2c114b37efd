// What the test process holds right now, read from /proc.
#pragma once

#include <dirent.h>

namespace kestro_test {

// Open descriptors, not counting the one this count itself opens.
inline int OpenDescriptors() {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;
}

}  // namespace kestro_test
