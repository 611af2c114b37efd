/*
 * Spawns a program with its output redirected into a scratch directory, then polls for its exit.
 * The constructor creates the directory and starts the child, Wait reaps it, and the destructor
 * kills and reaps a child still unreaped before deleting the files. RunProgram chains these steps
 * into one call.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/Emulator.h"

extern char** environ;

namespace kestro_test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    char pattern[] = "/tmp/kestro-tools-test.XXXXXX";
    // mkdtemp fills in the X's in place, hence a writable array; on failure pid_ stays -1 and
    // Started() is false.
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, Path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, Path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Through the emulator where this build's programs need one.
    const std::vector<std::string> command = ThroughEmulator(argv);
    std::vector<char*> args;
    // These pointers borrow from `command`, which has to outlive the spawn call.
    for (const std::string& a : command) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
        // Reaping after the kill leaves no zombie, and the child is gone before its directory is
        // removed.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
        std::error_code ignored;  // a scratch directory left in /tmp harms nothing
        std::filesystem::remove_all(dir_, ignored);
    }
}

bool ChildProcess::Wait(int ms, int* status) {
    if (pid_ <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int raw = 0;
        const pid_t r = waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return true;
        }
        // Tested after waitpid, so an `ms` of 0 still polls once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ChildProcess::Signal(int signal) {
    // Once reaped, the pid may belong to another process.
    if (pid_ > 0 && !reaped_) kill(pid_, signal);
}

std::string ChildProcess::Stdout() const {
    return ReadFile(Path("stdout"));
}
std::string ChildProcess::Stderr() const {
    return ReadFile(Path("stderr"));
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

RunResult RunProgram(const std::vector<std::string>& argv, int ms) {
    RunResult r;
    ChildProcess p(argv);
    if (!p.Started()) return r;
    int status = -1;
    // On time-out status stays -1, and the output read next is what was written so far; `p` kills
    // the child on return.
    if (p.Wait(ms, &status)) r.status = status;
    r.out = p.Stdout();
    r.err = p.Stderr();
    return r;
}

}  // namespace kestro_test
