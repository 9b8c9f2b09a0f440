#pragma once

// Helpers of the FAT tests: images are made and checked by the standard
// formatter, checker and image tools (dosfstools and mtools, installed by
// scripts/setup), so the module is judged by independent code.

#include "Tarvo/Filesystem/Fat/Fat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace FatTest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class TempDir {
public:
    TempDir()
    {
        static std::atomic<int> counter{0};
        m_path = fs::temp_directory_path() /
                 ("tarvo_fat_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::remove_all(m_path);
        fs::create_directories(m_path);
    }
    ~TempDir() { fs::remove_all(m_path); }
    std::string file(const std::string& name) const { return (m_path / name).string(); }

private:
    fs::path m_path;
};

inline std::string quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// The tool's full path: the search path first, then the system directories
// that an ordinary user's search path may lack.
inline std::string tool(const std::string& name)
{
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    ADD_FAILURE() << name << " not found: scripts/setup installs dosfstools and mtools";
    return name;
}

struct ToolResult {
    int status = -1;
    std::string output;
};

// Runs a shell command (stderr joined to stdout).
inline ToolResult run(const std::string& command)
{
    ToolResult result;
    const std::string full = "MTOOLS_SKIP_CHECK=1 " + command + " 2>&1";
    FILE* pipe = ::popen(full.c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline void mustRun(const std::string& command)
{
    const ToolResult r = run(command);
    ASSERT_EQ(r.status, 0) << command << "\n" << r.output;
}

inline Bytes readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeAll(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

inline Bytes randomBytes(size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    Bytes b(size);
    for (auto& x : b)
        x = uint8_t(gen());
    return b;
}

struct ImageKind {
    int fatBits;
    uint64_t sizeBytes;
    const char* mkfsArgs;
};

// Images small enough to be quick, large enough for each FAT type.
inline ImageKind imageKind(int fatBits)
{
    switch (fatBits) {
    case 12: return {12, 2ull << 20, "-F 12 -s 4"};
    case 16: return {16, 8ull << 20, "-F 16 -s 1"};
    default: return {32, 34ull << 20, "-F 32 -s 1"};
    }
}

// A sparse file formatted by the standard formatter.
inline void makeImage(const std::string& path, int fatBits)
{
    const ImageKind kind = imageKind(fatBits);
    { std::ofstream(path, std::ios::binary | std::ios::trunc); }
    fs::resize_file(path, kind.sizeBytes);
    mustRun(quote(tool("mkfs.fat")) + " " + kind.mkfsArgs + " " + quote(path));
}

inline void mcopyIn(const std::string& image, const std::string& local, const std::string& target)
{
    mustRun("mcopy -o -i " + quote(image) + " " + quote(local) + " " + quote("::" + target));
}

inline void mmd(const std::string& image, const std::string& dir)
{
    mustRun("mmd -i " + quote(image) + " " + quote("::" + dir));
}

inline Bytes mtype(const std::string& image, const std::string& path)
{
    const ToolResult r = run("mtype -i " + quote(image) + " " + quote("::" + path));
    EXPECT_EQ(r.status, 0) << r.output;
    return Bytes(r.output.begin(), r.output.end());
}

// The recursive bare listing ("::/A.TXT", "::/LOGS/", ...).
inline std::string mdirTree(const std::string& image)
{
    const ToolResult r = run("mdir -/ -b -i " + quote(image) + " ::/");
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
}

// fsck.fat -n: read-only check; exit status 0 means no error found.
inline ::testing::AssertionResult fsckClean(const std::string& image)
{
    const ToolResult r = run(quote(tool("fsck.fat")) + " -n " + quote(image));
    if (r.status == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "fsck.fat -n " << image << ":\n" << r.output;
}

} // namespace FatTest
