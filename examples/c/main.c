/*
 * Minimal C client: the C functions and plain records only.
 *
 *   kestro-example-c --version          print the library version
 *   kestro-example-c --selftest         exercise the helpers; needs no host
 *   kestro-example-c [HOST [LOCAL]]     connect by multicast, print 5 s of frames
 *   kestro-example-c --poll [HOST [LOCAL]]
 *                                       the same without a callback: pull the newest
 *                                       frame ten times a second, then print the
 *                                       stream's health counters
 */
#define _POSIX_C_SOURCE 200809L /* nanosleep under -std=c99 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <KestroLib.h>

/* Lines the library writes on a healthy connection: the kernel granted another
 * receive buffer size than asked for (Linux reports twice what it sets), or
 * the host has no reverse DNS name. Worth seeing only when debugging. */
static int KnownHarmless(const char* message) {
    static const char* const prefixes[] = {"[Client] Receive Buffer Size: ", "[HELPER] ReceiveBuffer size = ",
                                           "[Client] Unable to get host information for "};
    size_t i;
    for (i = 0; i < sizeof(prefixes) / sizeof(prefixes[0]); ++i)
        if (strncmp(message, prefixes[i], strlen(prefixes[i])) == 0) return 1;
    return 0;
}

static void OnLog(Verbosity level, const char* message) {
    if (level >= Verbosity_Warning && !KnownHarmless(message)) fprintf(stderr, "library: %s\n", message);
}

/* Runs on the library's receiving thread. The frame is valid only during this
 * call: read what you need now, or keep a copy made with Kestro_CopyFrame. */
static void OnFrame(sFrameOfMocapData* frame, void* context) {
    int count = 0;
    int i;
    char timecode[32];
    (void)context; /* always null for callbacks installed through the C functions */
    if (Kestro_Frame_GetRigidBodyCount(frame, &count) != Result_Ok) return;
    Kestro_TimecodeStringify(frame->timecode, frame->timecodeSubframe, timecode, (int)sizeof(timecode));
    printf("frame %d  timecode %s  rigid bodies %d\n", frame->frameNumber, timecode, count);
    for (i = 0; i < count; ++i) {
        sRigidBodyData body;
        if (Kestro_Frame_GetRigidBody(frame, i, &body) == Result_Ok)
            printf("  id %d  position %.3f %.3f %.3f\n", body.id, body.x, body.y, body.z);
    }
}

static int SelfTest(void) {
    /* A frame of our own: big (the records hold fixed-size arrays), so on the heap. */
    sFrameOfMocapData* frame = (sFrameOfMocapData*)calloc(1, sizeof(sFrameOfMocapData));
    sRigidBodyData body;
    char text[32];
    int upper = 0, lower = 0, failures = 0;
    if (frame == NULL) return 1;
    frame->rigidBodyCount = 1;
    frame->rigidBodies[0].id = 7;
    frame->rigidBodies[0].x = 1.5f;
    if (Kestro_Frame_GetRigidBody(frame, 0, &body) != Result_Ok || body.id != 7 || body.x != 1.5f) ++failures;
    /* Out of range: a logged argument error, not a crash. */
    if (Kestro_Frame_GetRigidBody(frame, 1, &body) != Result_BadArgument) ++failures;
    free(frame);

    if (Kestro_TimecodeStringify(0x01020304u, 0, text, (int)sizeof(text)) != Result_Ok ||
        strcmp(text, "01:02:03:04.0") != 0)
        ++failures;
    Kestro_DecodeID((3 << 16) | 5, &upper, &lower);
    if (upper != 3 || lower != 5) ++failures;
    printf("selftest %s: timecode %s, id %d/%d\n", failures ? "FAILED" : "ok", text, upper, lower);
    return failures ? 1 : 0;
}

/* A polling loop, as a game loop or GUI would run it: take the newest frame
 * when ready, never stalling reception. One record serves every call; each
 * call releases what the previous one put in it. */
static int Poll(KestroClientHandle_t* client) {
    sFrameOfMocapData* frame = (sFrameOfMocapData*)calloc(1, sizeof(sFrameOfMocapData));
    sKestroStreamStats stats;
    int i;
    if (frame == NULL) return 1;
    for (i = 0; i < 50; ++i) {
        struct timespec tenth = {0, 100000000L}; /* the application's own work */
        ResultCode rc = Kestro_Client_WaitForFrame(client, frame, 500);
        if (rc == Result_Ok)
            printf("frame %d  rigid bodies %d\n", frame->frameNumber, frame->rigidBodyCount);
        else if (rc == Result_Timeout)
            printf("no new frame within 500 ms\n");
        else
            break;
        nanosleep(&tenth, NULL);
    }
    Kestro_FreeFrame(frame);
    free(frame);
    stats.size = sizeof(stats);
    if (Kestro_Client_GetStreamStats(client, &stats) == Result_Ok)
        printf("received %llu  lost %llu  skipped by this loop %llu  kernel drops %llu\n",
               (unsigned long long)stats.framesReceived, (unsigned long long)stats.framesLost,
               (unsigned long long)stats.framesSuperseded, (unsigned long long)stats.kernelDrops);
    return 0;
}

int main(int argc, char** argv) {
    unsigned char version[4];
    KestroClientHandle_t* client = NULL;
    sKestroClientConnectParams params;
    sDataDescriptions* descriptions = NULL;
    ResultCode rc;
    int poll = 0;

    Kestro_SetLogCallback(OnLog);
    if (argc > 1 && strcmp(argv[1], "--version") == 0) {
        Kestro_GetVersion(version);
        printf("KestroLib %u.%u.%u.%u\n", version[0], version[1], version[2], version[3]);
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "--selftest") == 0) return SelfTest();
    if (argc > 1 && strcmp(argv[1], "--poll") == 0) {
        poll = 1;
        --argc;
        ++argv;
    }

    if (Kestro_Client_Create(&client) != Result_Ok) return 1;
    if (!poll) Kestro_Client_SetFrameReceivedCallback(client, OnFrame);
    memset(&params, 0, sizeof(params));
    params.connectionType = ConnectionType_Multicast;
    params.serverAddress = argc > 1 ? argv[1] : "127.0.0.1";
    params.localAddress = argc > 2 ? argv[2] : NULL;
    rc = Kestro_Client_Connect(client, &params);
    if (rc != Result_Ok) {
        fprintf(stderr, "no host answered at %s (result %d)\n", params.serverAddress, (int)rc);
        Kestro_Client_Destroy(client);
        return 1;
    }
    if (Kestro_Client_GetDataDescriptionList(client, &descriptions) == Result_Ok && descriptions != NULL) {
        printf("%d data descriptions\n", descriptions->descriptionCount);
        Kestro_FreeDescriptions(descriptions); /* the list is ours to release */
    }
    if (poll) {
        Poll(client);
    } else {
        /* Frames arrive on the library's thread meanwhile. */
        struct timespec five = {5, 0};
        nanosleep(&five, NULL);
    }
    Kestro_Client_Disconnect(client); /* never from inside OnFrame */
    Kestro_Client_Destroy(client);
    return 0;
}
