// What the test process holds right now, read from /proc: threads,
// descriptors, heap.
#pragma once

#include <dirent.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "support/Timing.h"

namespace kestro_test {

// Entries of a /proc folder (no "." or ".."), counted as they are.
inline int CountEntries(const char* dir) {
    DIR* d = opendir(dir);
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

inline int ThreadCount() {
    return CountEntries("/proc/self/task");
}

// Open descriptors, not counting the one the count itself holds open.
inline int DescriptorCount() {
    return CountEntries("/proc/self/fd") - 1;
}

inline size_t HeapInUse() {
    return mallinfo2().uordblks;
}

// A joined thread may linger in /proc for a moment while the kernel reaps
// it: waits for the count to come down to `expected`.
inline int SettledThreadCount(int expected) {
    WaitUntil([&] { return ThreadCount() <= expected; });
    return ThreadCount();
}

// The thread count before a test starts any thread of its own. One thread is
// started and joined first: some runtimes (ThreadSanitizer's, for one) start a
// helper thread of their own at the first thread creation.
inline int BaselineThreadCount() {
    std::atomic<long> tid{0};
    std::thread([&tid] { tid.store(static_cast<long>(gettid())); }).join();
    const std::string task = "/proc/self/task/" + std::to_string(tid.load());
    WaitUntil([&] { return access(task.c_str(), F_OK) != 0; });
    return ThreadCount();
}

// Runs `command` in the shell and collects what it prints on stdout (add
// 2>&1 for stderr) into `out`, and its exit code into `exitCode` (-1 when it
// did not exit normally). False when it could not be started.
inline bool RunShell(const std::string& command, std::string* out, int* exitCode) {
    *exitCode = -1;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return false;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), p)) > 0) out->append(buffer, got);
    const int status = pclose(p);
    if (WIFEXITED(status)) *exitCode = WEXITSTATUS(status);
    return true;
}

// Names of the live threads, for failure messages.
inline std::string ThreadNames() {
    std::string names;
    DIR* d = opendir("/proc/self/task");
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
        if (FILE* f = fopen(path.c_str(), "r")) {
            char buffer[64] = {0};
            if (fgets(buffer, sizeof(buffer), f)) names += buffer;
            fclose(f);
        }
    }
    closedir(d);
    return names;
}

}  // namespace kestro_test
