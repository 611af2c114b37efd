/* The public header on its own, as strict C99, with the layout of the records
 * C callers share pinned where it does not depend on the word size. */
#include "KestroLib.h"

#include <stddef.h>

/* C99 has no static assertion: a negative array size stops the build. */
#define PIN(name, cond) typedef char pin_##name[(cond) ? 1 : -1]

PIN(rigid_body_size, sizeof(sRigidBodyData) == 40);
PIN(rigid_body_params, offsetof(sRigidBodyData, params) == 36);
PIN(discovered_server_address, offsetof(sKestroDiscoveredServer, serverAddress) == 16);
PIN(discovered_server_port, offsetof(sKestroDiscoveredServer, serverCommandPort) == 32);
/* The stream health record grows only at its end, the same on both word sizes. */
PIN(stream_stats_size, sizeof(sKestroStreamStats) == 224);
PIN(stream_stats_foreign_address, offsetof(sKestroStreamStats, lastForeignAddress) == 192);
PIN(stream_stats_stray, offsetof(sKestroStreamStats, framesStray) == 208);
PIN(stream_stats_other_stream, offsetof(sKestroStreamStats, framesOtherStream) == 216);
PIN(connection_type_width, sizeof(ConnectionType) == 4);
PIN(result_values, Result_BadArgument == 5 && Result_BadState == 6);

int main(void) {
    sKestroClientConnectParams params = {ConnectionType_Unicast, 0, 0, "127.0.0.1", NULL, NULL};
    KestroLogCallback log = NULL;
    (void)log;
    return params.connectionType == ConnectionType_Unicast ? 0 : 1;
}
