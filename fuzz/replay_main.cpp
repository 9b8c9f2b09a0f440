// Replays a fuzz corpus without libFuzzer: every regular file below the given
// directories goes through the named target once. A crash fails the test, and
// so do a target of no such name and a corpus without one input.
//
//   fuzz_replay <target> <corpus>...
#include "FuzzTarget.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace FuzzReplay {

namespace {

// Filled while the program starts, by every target's registration: a
// function's own static, so that it exists before the first one comes.
std::map<std::string, Entry>& targets()
{
    static std::map<std::string, Entry> table;
    return table;
}

} // namespace

bool registerTarget(const char* name, Entry entry)
{
    if (!targets().emplace(name, entry).second) {
        std::fprintf(stderr, "replay: two fuzz targets are named %s\n", name);
        std::abort();
    }
    return true;
}

} // namespace FuzzReplay

int main(int argc, char** argv)
{
    namespace fs = std::filesystem;
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <target> <corpus>...\n", argv[0]);
        return 2;
    }
    const auto found = FuzzReplay::targets().find(argv[1]);
    if (found == FuzzReplay::targets().end()) {
        std::fprintf(stderr, "replay: no fuzz target is named %s; the targets are:\n", argv[1]);
        for (const auto& target : FuzzReplay::targets())
            std::fprintf(stderr, "  %s\n", target.first.c_str());
        return 1;
    }
    const FuzzReplay::Entry entry = found->second;
    size_t runs = 0;
    for (int i = 2; i < argc; ++i) {
        fs::path root(argv[i]);
        if (!fs::exists(root)) {
            std::fprintf(stderr, "replay: corpus %s is missing\n", argv[i]);
            return 1;
        }
        std::vector<fs::path> files;
        if (fs::is_regular_file(root)) {
            files.push_back(root);
        } else {
            for (const auto& e : fs::recursive_directory_iterator(root))
                if (e.is_regular_file())
                    files.push_back(e.path());
        }
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
            entry(bytes.data(), bytes.size());
            ++runs;
        }
    }
    std::printf("replay: %s: %zu inputs passed\n", argv[1], runs);
    return runs > 0 ? 0 : 1;
}
