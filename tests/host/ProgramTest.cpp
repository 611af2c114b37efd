// The kestro-host program as a child process: its help, its argument errors,
// and a run that answers a connect and stops cleanly on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "HostTestSupport.h"
#include "support/Emulator.h"
#include "support/Timing.h"

namespace {

using kestro::host::testing::Datagram;
using kestro::host::testing::UdpEndpoint;
using kestro_test::kHangMs;

// A child process with its standard output on a pipe. The destructor kills
// and reaps it, so a failing test leaves nothing behind.
class Child {
public:
    // Through the emulator where this build's programs need one.
    explicit Child(const std::vector<std::string>& program) {
        const std::vector<std::string> args = kestro_test::ThroughEmulator(program);
        int out[2];
        // O_CLOEXEC closes both pipe ends in the child at exec. The copy that dup2 makes on
        // standard output does not inherit the flag, so that one stays open.
        if (pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            int devnull = open("/dev/null", O_WRONLY);
            // Usage errors stay out of the test log. If /dev/null cannot be opened, the child
            // keeps the inherited standard error.
            if (devnull >= 0) dup2(devnull, STDERR_FILENO);
            std::vector<char*> argv;
            // The pointers refer to the strings in `args`, which must stay unchanged until execvp.
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers
            // copied from the test process, and 127 differs from the 0 and 2 the tests expect.
            _exit(127);
        }
        // Without this the parent would hold the pipe's write end itself, and ReadOutput would
        // never see the end of the output.
        close(out[1]);
        out_ = out[0];
    }
    ~Child() {
        // Once Wait has reaped the child, its pid may belong to another process, so it must not be
        // signalled.
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }

    // Reads standard output until `ms` pass or the child closes it.
    std::string ReadOutput(int ms, const char* until = nullptr) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            // The search covers all text so far, so a marker split over two reads is still found.
            if (until && text_.find(until) != std::string::npos) break;
            pollfd p = {out_, POLLIN, 0};
            // Slices of 20 ms let the loop check the deadline again while the child is silent.
            if (poll(&p, 1, 20) <= 0) continue;
            char buffer[4096];
            ssize_t n = read(out_, buffer, sizeof buffer);
            // A closed pipe also wakes poll; read then returns 0.
            if (n <= 0) break;
            text_.append(buffer, static_cast<size_t>(n));
        }
        // This is everything read since the child started, not just what this call added.
        return text_;
    }
    // The exit status within `ms`, or -1.
    int Wait(int ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // With WNOHANG, waitpid returns 0 while the child still runs.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                // Death by a signal maps above 128, as shells do: SIGTERM (15) gives 143, which
                // cannot pass for a clean 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(5000);
        }
        // The child is still running here and is left to the destructor.
        return -1;
    }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::string text_;
};

TEST(HostProgram, HelpNamesEveryOption) {
    Child child({KESTRO_HOST_PROGRAM, "--help"});
    // With no marker given, this drains the pipe until the child closes it, so a long help text
    // cannot block the child before Wait.
    std::string help = child.ReadOutput(kHangMs);
    EXPECT_EQ(child.Wait(kHangMs), 0);
    // The spaces around the name matter: `--drop` must not be satisfied by the line for
    // `--drop-requests`.
    for (const char* option : {"--address",
                               "--command-port",
                               "--group",
                               "--data-port",
                               "--interface",
                               "--unicast",
                               "--client-timeout",
                               "--version",
                               "--short-info",
                               "--clock-hz",
                               "--key",
                               "--legacy",
                               "--app-name",
                               "--reply",
                               "--rate",
                               "--seed",
                               "--marker-sets",
                               "--markers-per-set",
                               "--unlabeled",
                               "--rigid-bodies",
                               "--skeletons",
                               "--bones",
                               "--labeled",
                               "--force-plates",
                               "--devices",
                               "--channels",
                               "--samples",
                               "--body-markers",
                               "--max-frame",
                               "--drop",
                               "--delay",
                               "--duplicate",
                               "--reorder",
                               "--drop-requests",
                               "--drop-replies",
                               "--quiet",
                               "--help"})
        EXPECT_NE(help.find(std::string("  ") + option + " "), std::string::npos) << option;
}

TEST(HostProgram, BadArgumentsExitWithUsageError) {
    // Only the first list spells out its type; the element type of the whole list is deduced from
    // it.
    for (std::vector<std::string> args : {std::vector<std::string>{"--version", "5.0"},
                                          {"--key", "1234"},
                                          {"--drop", "1.5"},
                                          {"--no-such-option"},
                                          {"stray"}}) {
        args.insert(args.begin(), KESTRO_HOST_PROGRAM);
        Child child(args);
        // The program now sits at index 0, so args[1] is the option under test.
        EXPECT_EQ(child.Wait(kHangMs), 2) << args[1];
    }
}

TEST(HostProgram, AnswersAndStopsOnSigterm) {
    UdpEndpoint unused;  // a free port for the multicast frames nobody joins
    // Command port 0 leaves the choice to the system; the program prints the port it got.
    Child child({KESTRO_HOST_PROGRAM, "--command-port", "0", "--group", "239.255.71.2", "--data-port",
                 std::to_string(unused.Port()), "--version", "2.11", "--short-info", "--reply", "Ping=Pong",
                 "--quiet"});
    // The host keeps running with its output open, so reading stops at the first newline instead
    // of waiting out kHangMs.
    std::string out = child.ReadOutput(kHangMs, "\n");
    unsigned port = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "command-port %u", &port), 1) << out;

    UdpEndpoint client;
    std::unique_ptr<sPacket> p(new sPacket());
    kestro::BuildClientIdentity(*p, KST_CONNECT);
    ASSERT_TRUE(client.Send(static_cast<uint16_t>(port), *p));
    Datagram d;
    ASSERT_TRUE(client.ReceiveMessage(KST_HOST_INFO, &d, kHangMs));
    EXPECT_EQ(d.Packet()->nDataBytes, kestro::kHostInfoBytes);
    // The version must be split at the dot into 2 and 11, not read as a decimal fraction.
    EXPECT_EQ(d.Packet()->payload[261], 11) << "minor version of --version 2.11";
    kestro::BuildCommand(*p, "Ping");
    ASSERT_TRUE(client.Send(static_cast<uint16_t>(port), *p));
    ASSERT_TRUE(client.ReceiveMessage(KST_COMMAND_REPLY, &d, kHangMs));
    EXPECT_STREQ(d.Packet()->payload, "Pong");

    ASSERT_EQ(kill(child.Pid(), SIGTERM), 0);
    // A host that did not handle the signal would give 143 here.
    EXPECT_EQ(child.Wait(kHangMs), 0);
}

}  // namespace
