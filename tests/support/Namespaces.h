// Whether this machine lets a test make network namespaces of its own.
#pragma once

#include <unistd.h>

#include <string>

#include "support/Process.h"

namespace kestro_test {

// "" where a test can make network namespaces, else why not, for its skip
// line. Tried once per process by adding one and removing it again: root is
// not enough where a container refuses the mount that `ip netns add` makes.
inline const std::string& WhyNoNamespaces() {
    static const std::string why = [] {
        if (geteuid() != 0) return std::string("needs root to make network namespaces");
        const std::string name = "kestro-probe-" + std::to_string(getpid());
        std::string out;
        int rc = -1;
        if (!RunShell("ip netns add " + name + " 2>&1", &out, &rc)) return std::string("cannot start a shell");
        if (rc == 127) return std::string("needs the ip command for network namespaces (Debian: iproute2)");
        if (rc != 0)
            return "cannot make a network namespace here: `ip netns add` says " + out.substr(0, out.find('\n'));
        RunShell("ip netns del " + name + " 2>&1", &out, &rc);
        return std::string();
    }();
    return why;
}

}  // namespace kestro_test
