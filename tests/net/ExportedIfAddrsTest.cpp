// The standard-named pair as the shared library exports it. This program
// links libKestroLib.so (not the internal archive) and calls getifaddrs and
// freeifaddrs itself, as does a small library built against the C library
// alone: both must reach the C library's pair, although libKestroLib comes
// first in the search order; the library's own pair is there for dlvsym only.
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

TEST(ExportedIfAddrs, NonDefaultVersionBesideTheCLibrary) {
    // AddressSanitizer and ThreadSanitizer interpose getifaddrs for every
    // library in the process, so which definition a reference reaches is
    // theirs to decide there.
    if (dlsym(RTLD_DEFAULT, "__interceptor_getifaddrs"))
        GTEST_SKIP() << "a sanitizer runtime interposes getifaddrs in this process";
    // The program uses the library, as an application does, so the linker
    // keeps it among the program's needed libraries.
    unsigned char version[4] = {0, 0, 0, 0};
    ASSERT_EQ(Kestro_GetVersion(version), Result_Ok);
    EXPECT_EQ(version[0], 3);
    void* library = dlopen("libKestroLib.so.3", RTLD_LAZY | RTLD_NOLOAD);
    void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr) << dlerror();
    ASSERT_NE(libc, nullptr);
    using GetFn = int (*)(ifaddrs**);
    using FreeFn = void (*)(ifaddrs*);
    auto ours = reinterpret_cast<GetFn>(dlvsym(library, "getifaddrs", "KESTROLIB_IFADDRS_3.0"));
    auto oursFree = reinterpret_cast<FreeFn>(dlvsym(library, "freeifaddrs", "KESTROLIB_IFADDRS_3.0"));
    auto theirs = reinterpret_cast<GetFn>(dlvsym(libc, "getifaddrs", "GLIBC_2.3"));
    auto theirsFree = reinterpret_cast<FreeFn>(dlvsym(libc, "freeifaddrs", "GLIBC_2.3"));
    ASSERT_NE(ours, nullptr);
    ASSERT_NE(oursFree, nullptr);
    ASSERT_NE(theirs, nullptr);
    ASSERT_NE(theirsFree, nullptr);
    EXPECT_NE(reinterpret_cast<void*>(ours), reinterpret_cast<void*>(theirs));

    // Every way of reaching the standard names without naming a version gets
    // the C library's pair: this program's references, the other library's,
    // and the look-ups that preloaded shims and interceptors make.
    EXPECT_EQ(reinterpret_cast<void*>(&getifaddrs), reinterpret_cast<void*>(theirs));
    EXPECT_EQ(reinterpret_cast<void*>(&freeifaddrs), reinterpret_cast<void*>(theirsFree));
    EXPECT_EQ(LibcUserGetIfAddrsTarget(), reinterpret_cast<void*>(theirs));
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "getifaddrs"), reinterpret_cast<void*>(theirs));
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "freeifaddrs"), reinterpret_cast<void*>(theirsFree));
    EXPECT_EQ(dlsym(RTLD_NEXT, "getifaddrs"), reinterpret_cast<void*>(theirs));
    EXPECT_EQ(dlsym(RTLD_NEXT, "freeifaddrs"), reinterpret_cast<void*>(theirsFree));

    // Both pairs work side by side, each list released by its own release.
    ifaddrs* fromPlainName = nullptr;
    ifaddrs* fromOtherLibrary = nullptr;
    ifaddrs* fromOurs = nullptr;
    ASSERT_EQ(getifaddrs(&fromPlainName), 0);
    ASSERT_EQ(LibcUserGetIfAddrs(&fromOtherLibrary), 0);
    ASSERT_EQ(ours(&fromOurs), 0);
    EXPECT_EQ(Names(fromOurs), Names(fromPlainName));
    EXPECT_EQ(Names(fromOurs), Names(fromOtherLibrary));
    freeifaddrs(fromPlainName);
    LibcUserFreeIfAddrs(fromOtherLibrary);
    oursFree(fromOurs);
    dlclose(library);
    dlclose(libc);
}

}  // namespace
