// The public header on its own as C++17: the C section and the classes.
#include "KestroLib.h"

#include <cstddef>
#include <type_traits>

static_assert(sizeof(sRigidBodyData) == 40, "rigid body record layout");
static_assert(offsetof(sKestroDiscoveredServer, serverCommandPort) == 32, "discovered server layout");
static_assert(!std::is_copy_constructible<KestroClient>::value, "a client is never copied");
static_assert(!std::is_copy_constructible<KestroServerDiscovery>::value, "a discovery is never copied");

int main() {
    return 0;
}
