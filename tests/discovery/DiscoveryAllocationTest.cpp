// A discovery start that runs out of memory part-way leaves no descriptor
// behind. Only loopback is used: the one interface pair names 127.0.0.1 as
// both the local and the broadcast address, and this test's own socket is the
// port the discovery sends to.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "KestroLib.h"
#include "support/AllocationHook.h"
#include "support/Process.h"

namespace {

using kestro_test::DescriptorCount;
using kestro_test::tAllocationsBeforeFailure;

TEST(DiscoveryAllocation, StartFailingAtEachAllocationLeavesNoDescriptor) {
    // The discovery's datagrams land here and are never read.
    int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sink, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(target);
    ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr*>(&target), sizeof(target)), 0);
    ASSERT_EQ(getsockname(sink, reinterpret_cast<sockaddr*>(&target), &length), 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::vector<KestroServerDiscovery::InterfacePair> pairs = {{local, target}};
    const int before = DescriptorCount();

    // Fail the first allocation of the start, then the second, and so on
    // until a start gets through: every failure on the way (the entry's
    // append, the thread's start) must still close what it opened.
    int failures = 0;
    bool startedOnce = false;
    for (long allowed = 0; allowed < 100 && !startedOnce; ++allowed) {
        SCOPED_TRACE(allowed);
        {
            KestroServerDiscovery discovery;
            bool threw = false;
            tAllocationsBeforeFailure = allowed;
            try {
                startedOnce = discovery.StartDiscovery(pairs);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            tAllocationsBeforeFailure = -1;
            if (threw) ++failures;
        }
        // Entries made before a failed thread start stay with the object by
        // design; its destructor must close them with the rest.
        EXPECT_EQ(DescriptorCount(), before) << "a descriptor outlived the discovery";
    }
    EXPECT_TRUE(startedOnce);
    EXPECT_GE(failures, 1);
    close(sink);
}

}  // namespace
