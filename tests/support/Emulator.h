// Whether the test runs under user-mode emulation, and how it starts another
// program of this build the same way.
//
// A build whose programs run under an emulator (the 32-bit build on a kernel
// that cannot run i386 programs) hands every test the emulator's command line
// in KESTRO_TEST_EMULATOR (tests/CMakeLists.txt). The kernel cannot start
// such a program itself, so a test starts it through that command; and a
// test of a call the emulator does not translate skips there, and only
// there, naming the call.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kestro_test {

// The emulator's command line, or "" where this build's programs run natively.
inline std::string Emulator() {
    const char* command = std::getenv("KESTRO_TEST_EMULATOR");
    return command ? command : "";
}

// True where an emulator is named and `path` is a program built like this
// test (an ELF file of its word size): a program of this build, which the
// kernel may be unable to start. The system's own programs start directly.
inline bool NeedsEmulator(const std::string& path) {
    if (Emulator().empty()) return false;
    char ident[5] = {};
    std::ifstream(path, std::ios::binary).read(ident, sizeof(ident));
    return std::memcmp(ident, "\177ELF", 4) == 0 && ident[4] == (sizeof(void*) == 4 ? 1 : 2);  // ELFCLASS32 or 64
}

// `argv` as it starts: behind the emulator's words where argv[0] needs them.
// The first word may then be a command name: start it with execvp or posix_spawnp.
inline std::vector<std::string> ThroughEmulator(const std::vector<std::string>& argv) {
    if (argv.empty() || !NeedsEmulator(argv[0])) return argv;
    std::vector<std::string> out;
    std::istringstream words(Emulator());
    for (std::string w; words >> w;) out.push_back(w);
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// For a shell command line that starts a program of this build: the
// emulator's command and a space, or "".
inline std::string EmulatorPrefix() {
    const std::string command = Emulator();
    return command.empty() ? command : command + " ";
}

}  // namespace kestro_test
