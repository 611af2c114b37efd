/* A C99 program that uses nothing but the library's C functions: it starts the
 * test host as a child process, connects in unicast, receives frames, reads
 * them through the frame accessors, fetches the descriptions and the host's
 * description, sends text commands, ages a host timestamp and shuts down.
 * Usage: kestro_c99_client PATH-TO-kestro-host. Exit status 0 when every check
 * held; each failed check prints one line on standard error. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "KestroLib.h"

/* Waits give up only after this long, which only a hang takes: a passing
 * wait ends as soon as what it waits for has happened. */
#define HANG_MS 30000.0

static int failures = 0;
static int expecting_error = 0; /* set around calls that must be refused */
static pid_t host_pid = -1;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

/* The frame callback runs on a library thread; everything it shares with the
 * main thread sits behind this mutex. */
static pthread_mutex_t frame_mutex = PTHREAD_MUTEX_INITIALIZER;
static int frames_seen = 0;
static int callback_checks_failed = 0;
static int have_copy = 0;
static sFrameOfMocapData kept;         /* zeroed static storage: a valid empty copy target */
static uint64_t newest_host_clock = 0; /* the last frame's transmit time on the host clock */

static void on_frame(sFrameOfMocapData* frame, void* context) {
    int count = -1;
    pthread_mutex_lock(&frame_mutex);
    ++frames_seen;
    newest_host_clock = frame->hostClockTimestamps[2];
    /* The C functions always pass a null context. */
    if (context != NULL) ++callback_checks_failed;
    if (Kestro_Frame_GetRigidBodyCount(frame, &count) != Result_Ok || count != 5) ++callback_checks_failed;
    if (!have_copy) {
        if (Kestro_CopyFrame(frame, &kept) == Result_Ok) have_copy = 1;
    }
    pthread_mutex_unlock(&frame_mutex);
}

static uint64_t last_host_clock(void) {
    uint64_t value;
    pthread_mutex_lock(&frame_mutex);
    value = newest_host_clock;
    pthread_mutex_unlock(&frame_mutex);
    return value;
}

static void on_log(Verbosity level, const char* message) {
    if (level >= Verbosity_Error && !expecting_error) fprintf(stderr, "library: %s\n", message);
}

static void stop_host(void) {
    if (host_pid > 0) {
        int status;
        kill(host_pid, SIGTERM);
        waitpid(host_pid, &status, 0);
        host_pid = -1;
    }
}

static void sleep_ms(long ms) {
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (ms % 1000) * 1000000L;
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

#define HOST_ARGUMENTS \
    "--address", "127.0.0.1", "--command-port", "0", "--unicast", "--rate", "200", "--reply", "FrameRate=200"

/* Starts the host on an ephemeral command port and reads the port from the
 * "command-port N" line it prints. Returns 0 when that failed. */
static unsigned start_host(const char* path) {
    int out[2];
    char line[128];
    size_t used = 0;
    double deadline;
    unsigned port = 0;
    if (pipe(out) != 0) return 0;
    host_pid = fork();
    if (host_pid < 0) return 0;
    if (host_pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        /* Where this build's programs run under an emulator (its command
         * line in KESTRO_TEST_EMULATOR), the shell starts the host through it. */
        if (getenv("KESTRO_TEST_EMULATOR"))
            execl("/bin/sh", "sh", "-c", "exec $KESTRO_TEST_EMULATOR \"$0\" \"$@\"", path, HOST_ARGUMENTS, (char*)NULL);
        else
            execl(path, path, HOST_ARGUMENTS, (char*)NULL);
        _exit(127);
    }
    close(out[1]);
    deadline = now_ms() + HANG_MS;
    while (used < sizeof(line) - 1 && now_ms() < deadline) {
        struct pollfd p;
        ssize_t n;
        p.fd = out[0];
        p.events = POLLIN;
        p.revents = 0;
        if (poll(&p, 1, 100) <= 0) continue;
        n = read(out[0], line + used, sizeof(line) - 1 - used);
        if (n <= 0) break;
        used += (size_t)n;
        line[used] = '\0';
        if (strchr(line, '\n')) {
            if (sscanf(line, "command-port %u", &port) != 1) port = 0;
            break;
        }
    }
    close(out[0]);
    return port;
}

int main(int argc, char** argv) {
    KestroClientHandle_t* client = NULL;
    sKestroClientConnectParams params;
    sDataDescriptions* descriptions = NULL;
    sRigidBodyData rb;
    sServerDescription server;
    void* reply = NULL;
    int reply_length = -1;
    double age = 0.0;
    unsigned char version[4];
    unsigned port;
    double deadline;
    int n = -1, i, seen, upper = 0, lower = 0;

    if (argc != 2) {
        fprintf(stderr, "usage: %s PATH-TO-kestro-host\n", argv[0]);
        return 2;
    }
    atexit(stop_host);
    CHECK(Kestro_SetLogCallback(on_log) == Result_Ok);
    CHECK(Kestro_GetVersion(version) == Result_Ok && version[0] == 3);

    port = start_host(argv[1]);
    if (port == 0 || port > 65535) {
        fprintf(stderr, "the test host did not start or print its port\n");
        return 1;
    }

    CHECK(Kestro_Client_Create(&client) == Result_Ok && client != NULL);
    if (!client) return 1;
    CHECK(Kestro_Client_SetFrameReceivedCallback(client, on_frame) == Result_Ok);

    memset(&params, 0, sizeof(params));
    params.connectionType = ConnectionType_Unicast;
    params.serverCommandPort = (uint16_t)port;
    params.serverAddress = "127.0.0.1";
    params.localAddress = "127.0.0.1";
    CHECK(Kestro_Client_Connect(client, &params) == Result_Ok);

    deadline = now_ms() + HANG_MS;
    do {
        pthread_mutex_lock(&frame_mutex);
        seen = frames_seen;
        pthread_mutex_unlock(&frame_mutex);
        if (seen >= 5) break;
        sleep_ms(5);
    } while (now_ms() < deadline);
    CHECK(seen >= 5);

    CHECK(Kestro_Client_GetDataDescriptionList(client, &descriptions) == Result_Ok);
    CHECK(descriptions != NULL && descriptions->descriptionCount > 0);
    if (descriptions) CHECK(Kestro_FreeDescriptions(descriptions) == Result_Ok);

    memset(&server, 0, sizeof(server));
    CHECK(Kestro_Client_GetServerDescription(client, &server) == Result_Ok);
    CHECK(server.hostPresent && strcmp(server.hostApp, "KestroHost") == 0 && server.protocolVersion[0] == 3);

    CHECK(Kestro_Client_SendMessageAndWait(client, "FrameRate", 10, 20, &reply, &reply_length) == Result_Ok);
    CHECK(reply != NULL && reply_length == 4 && memcmp(reply, "200", 4) == 0);
    CHECK(Kestro_Client_SendMessageAndWait(client, "NoSuchCommand", 10, 20, &reply, &reply_length) ==
          Result_Unrecognized);
    CHECK(reply == NULL && reply_length == 0);

    /* The host clock estimate comes from echo replies a few times a second;
     * until the first one the age is the lowest double. */
    deadline = now_ms() + 5000.0;
    do {
        CHECK(Kestro_Client_SecondsSinceHostTimestamp(client, last_host_clock(), &age) == Result_Ok);
        if (age > -1e300) break;
        sleep_ms(10);
    } while (now_ms() < deadline);
    /* A frame sent moments ago: near zero, within the estimate's error. */
    CHECK(age > -0.5 && age < 1.0);

    CHECK(Kestro_Client_Disconnect(client) == Result_Ok);
    CHECK(Kestro_Client_Destroy(client) == Result_Ok);

    /* The client is gone and its threads joined: the copy is ours alone. */
    CHECK(callback_checks_failed == 0);
    CHECK(have_copy);
    if (have_copy) {
        CHECK(Kestro_Frame_GetRigidBodyCount(&kept, &n) == Result_Ok && n == 5);
        for (i = 0; i < n; ++i) {
            CHECK(Kestro_Frame_GetRigidBody(&kept, i, &rb) == Result_Ok);
            CHECK(rb.id == i + 1);
        }
        expecting_error = 1;
        CHECK(Kestro_Frame_GetRigidBody(&kept, n, &rb) == Result_BadArgument);
        expecting_error = 0;
        CHECK(Kestro_Frame_GetSkeletonCount(&kept, &n) == Result_Ok && n == 1);
        CHECK(Kestro_Frame_Skeleton_GetId(&kept, 0, &n) == Result_Ok && n == 1);
        CHECK(Kestro_Frame_Skeleton_GetRigidBodyCount(&kept, 0, &n) == Result_Ok && n == 21);
        CHECK(Kestro_Frame_Skeleton_GetRigidBody(&kept, 0, 20, &rb) == Result_Ok);
        Kestro_DecodeID(rb.id, &upper, &lower);
        CHECK(upper == 1 && lower == 21);
        expecting_error = 1;
        CHECK(Kestro_Frame_Skeleton_GetRigidBody(&kept, 0, 21, &rb) == Result_BadArgument);
        expecting_error = 0;
        CHECK(Kestro_FreeFrame(&kept) == Result_Ok);
    }

    stop_host();
    if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
    return failures ? 1 : 0;
}
