// The standard-named pair as the shared library exports it. This program
// links libKestroLib.so (not the internal archive) and a small library built
// against the C library alone, whose references carry the C library's symbol
// version: those must stay with the C library although libKestroLib comes
// first in the search order.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>

#include <cstring>
#include <string>
#include <vector>

#include "KestroLib.h"

extern "C" int LibcUserGetIfAddrs(ifaddrs** list);
extern "C" void LibcUserFreeIfAddrs(ifaddrs* list);
extern "C" void* LibcUserGetIfAddrsTarget();

namespace {

std::vector<std::string> Names(const ifaddrs* list) {
    std::vector<std::string> names;
    for (; list; list = list->ifa_next)
        names.push_back(std::string(list->ifa_name) + "/" +
                        std::to_string(list->ifa_addr ? list->ifa_addr->sa_family : -1));
    return names;
}

TEST(ExportedIfAddrs, OwnVersionBesideTheCLibrary) {
    // AddressSanitizer and ThreadSanitizer interpose getifaddrs for every
    // library in the process, so which definition a reference reaches is
    // theirs to decide there.
    if (dlsym(RTLD_DEFAULT, "__interceptor_getifaddrs"))
        GTEST_SKIP() << "a sanitizer runtime interposes getifaddrs in this process";
    void* library = dlopen("libKestroLib.so.3", RTLD_LAZY | RTLD_NOLOAD);
    void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr) << dlerror();
    ASSERT_NE(libc, nullptr);
    void* ours = dlvsym(library, "getifaddrs", "KESTROLIB_IFADDRS_3.0");
    void* oursFree = dlvsym(library, "freeifaddrs", "KESTROLIB_IFADDRS_3.0");
    void* theirs = dlvsym(libc, "getifaddrs", "GLIBC_2.3");
    ASSERT_NE(ours, nullptr);
    ASSERT_NE(oursFree, nullptr);
    ASSERT_NE(theirs, nullptr);
    EXPECT_NE(ours, theirs);

    // The other library's reference stays with the C library; this program's,
    // linked against libKestroLib, gets the library's pair.
    EXPECT_EQ(LibcUserGetIfAddrsTarget(), theirs);
    EXPECT_EQ(reinterpret_cast<void*>(&getifaddrs), ours);
    EXPECT_EQ(reinterpret_cast<void*>(&freeifaddrs), oursFree);

    // Both pairs work side by side, each list released by its own release.
    ifaddrs* a = nullptr;
    ifaddrs* b = nullptr;
    ASSERT_EQ(getifaddrs(&a), 0);
    ASSERT_EQ(LibcUserGetIfAddrs(&b), 0);
    EXPECT_EQ(Names(a), Names(b));
    freeifaddrs(a);
    LibcUserFreeIfAddrs(b);
    dlclose(library);
    dlclose(libc);
}

}  // namespace
