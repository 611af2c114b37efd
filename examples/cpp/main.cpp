// Minimal C++ client: the KestroClient class and the KestroHelper functions.
//
//   kestro-example-cpp --version          print the library version
//   kestro-example-cpp --selftest         exercise the helpers; needs no host
//   kestro-example-cpp [HOST [LOCAL]]     connect by multicast, print 5 s of frames
#include <KestroLib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Filled on the library's receiving thread, read on the main thread.
struct Latest {
    std::mutex latestMutex;  // guards bodies and frameNumber
    std::vector<sRigidBodyData> bodies;
    int frameNumber = 0;
    std::atomic<int> frames{0};
};

// The frame is valid only during this call: copy what you need, return fast,
// and never call Disconnect from here.
void OnFrame(sFrameOfMocapData* frame, void* context) {
    Latest* latest = static_cast<Latest*>(context);
    std::lock_guard<std::mutex> lock(latest->latestMutex);
    latest->bodies.assign(frame->rigidBodies, frame->rigidBodies + frame->rigidBodyCount);
    latest->frameNumber = frame->frameNumber;
    latest->frames.fetch_add(1);
}

// Lines the library writes on a healthy connection: the kernel granted another
// receive buffer size than asked for (Linux reports twice what it sets), or
// the host has no reverse DNS name. Worth seeing only when debugging.
bool KnownHarmless(const char* message) {
    for (const char* prefix : {"[Client] Receive Buffer Size: ", "[HELPER] ReceiveBuffer size = ",
                               "[Client] Unable to get host information for "})
        if (std::strncmp(message, prefix, std::strlen(prefix)) == 0) return true;
    return false;
}

void OnLog(Verbosity level, const char* message) {
    if (level >= Verbosity_Warning && !KnownHarmless(message)) std::fprintf(stderr, "library: %s\n", message);
}

int SelfTest() {
    int failures = 0;
    char text[32];
    if (KestroHelper::TimecodeStringify(0x01020304u, 12, text, sizeof(text)) != Result_Ok ||
        std::strcmp(text, "01:02:03:04.12") != 0)
        ++failures;
    // A quarter turn about Z, as XYZ static angles: (0, 0, 90 degrees).
    const float h = static_cast<float>(std::sqrt(0.5));
    const float q[4] = {0, 0, h, h};
    float a = 1, b = 1, c = 0;
    KestroHelper::QuatToEuler(q, EulerOrder_XYZs, a, b, c);
    if (std::fabs(a) > 1e-5f || std::fabs(b) > 1e-5f || std::fabs(c - 1.5707963f) > 1e-5f) ++failures;
    std::printf("selftest %s: timecode %s, euler %.4f %.4f %.4f\n", failures ? "FAILED" : "ok", text, a, b, c);
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    KestroHelper::SetErrorMsgHandlerFunc(OnLog);
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        unsigned char v[4];
        KestroHelper::KestroVersion(v);
        std::printf("KestroLib %u.%u.%u.%u\n", v[0], v[1], v[2], v[3]);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--selftest") == 0) return SelfTest();

    Latest latest;
    KestroClient client;
    client.SetFrameReceivedCallback(OnFrame, &latest);
    sKestroClientConnectParams params{};
    params.connectionType = ConnectionType_Multicast;
    params.serverAddress = argc > 1 ? argv[1] : "127.0.0.1";
    params.localAddress = argc > 2 ? argv[2] : nullptr;
    if (client.Connect(params) != Result_Ok) {
        std::fprintf(stderr, "no host answered at %s\n", params.serverAddress);
        return 1;
    }
    sDataDescriptions* descriptions = nullptr;
    if (client.GetDataDescriptionList(&descriptions) == Result_Ok && descriptions) {
        std::printf("%d data descriptions\n", descriptions->descriptionCount);
        client.FreeDescriptions(descriptions);  // the list is ours to release
    }
    for (int second = 0; second < 5; ++second) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::lock_guard<std::mutex> lock(latest.latestMutex);
        std::printf("%d frames so far, frame %d has %zu rigid bodies\n", latest.frames.load(), latest.frameNumber,
                    latest.bodies.size());
    }
    client.Disconnect();
    return 0;
}
