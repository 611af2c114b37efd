// Runs a program as a child process with its output captured in files, for
// tests that drive the command-line tools.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kestro_test {

class ChildProcess {
public:
    // Starts `argv[0]` with the arguments; stdout and stderr go to files in a
    // fresh scratch directory. Started() is false when the program could not run.
    explicit ChildProcess(const std::vector<std::string>& argv);
    // Kills a child that is still running and removes the scratch directory.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    // Waits up to `ms` for the exit. True with the exit code in `status` (or
    // 128 + signal number) when it ended in time.
    bool Wait(int ms, int* status);
    void Signal(int signal);
    std::string Stdout() const;
    std::string Stderr() const;
    // A path inside the scratch directory, for files the program writes.
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string dir_;
};

// Runs to completion (or kills after `ms`): the exit status, or -1 on time-out.
struct RunResult {
    int status = -1;
    std::string out, err;
};
RunResult RunProgram(const std::vector<std::string>& argv, int ms);

std::string ReadFile(const std::string& path);

}  // namespace kestro_test
