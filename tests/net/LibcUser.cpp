// Stands for other code in the process that was built against the C library
// alone: its getifaddrs/freeifaddrs references carry the C library's version.
#include <ifaddrs.h>

extern "C" __attribute__((visibility("default"))) int LibcUserGetIfAddrs(ifaddrs** list) {
    return getifaddrs(list);
}
extern "C" __attribute__((visibility("default"))) void LibcUserFreeIfAddrs(ifaddrs* list) {
    freeifaddrs(list);
}
extern "C" __attribute__((visibility("default"))) void* LibcUserGetIfAddrsTarget() {
    return reinterpret_cast<void*>(&getifaddrs);
}
