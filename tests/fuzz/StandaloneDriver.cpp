// Replays files through a fuzz target without libFuzzer, so the normal build
// checks every committed seed and every past crash on each test run.
//
//   replay-<target> PATH...   (files, or folders whose files are replayed)
//
// Exits 0 after replaying at least one input; a fault in the target aborts
// the process (under the sanitizers, with a report). Zero inputs, or a path
// that cannot be read, is an error: a replay that silently found no corpus
// (or half of it) would prove nothing.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// Adds the files at `path` (a file, or a folder's files, in name order);
// false, after saying why, when some could not be read: a corpus read in part
// would prove less than it seems to.
bool Collect(const std::string& path, std::vector<std::string>* files) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        files->push_back(path);
        return true;
    }
    DIR* dir = opendir(path.c_str());
    if (!dir) {
        std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::vector<std::string> names;
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* e = readdir(dir);
        if (!e) {
            error = errno;
            break;
        }
        if (e->d_name[0] == '.') continue;
        names.push_back(path + "/" + e->d_name);
    }
    closedir(dir);
    if (error != 0) {
        std::fprintf(stderr, "cannot list %s: %s\n", path.c_str(), std::strerror(error));
        return false;
    }
    std::sort(names.begin(), names.end());  // same order on every machine
    bool all = true;
    for (const std::string& n : names) all = Collect(n, files) && all;
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> files;
    bool all = true;
    for (int i = 1; i < argc; ++i) all = Collect(argv[i], &files) && all;
    if (!all) return 2;
    if (files.empty()) {
        std::fprintf(stderr, "usage: %s FILE|DIR...  (no input found)\n", argv[0]);
        return 2;
    }
    for (const std::string& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A copy of exactly the file's size, so an over-read past the end is
        // caught by the sanitizers just as under the fuzzer.
        uint8_t* data = new uint8_t[bytes.size() ? bytes.size() : 1];
        std::copy(bytes.begin(), bytes.end(), data);
        LLVMFuzzerTestOneInput(data, bytes.size());
        delete[] data;
    }
    std::printf("replayed %zu inputs\n", files.size());
    return 0;
}
