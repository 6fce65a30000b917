// The fuzz targets' entry point run once on each seed, without libFuzzer: the
// ThreadSanitizer build of the targets links this in its place. libFuzzer's
// coverage counters are plain bytes that every thread bumps, so with the
// run's workers busy ThreadSanitizer would report each counter as a race.
//
//     fuzz_TARGET FILE_OR_FOLDER...
//
// Every file named, and every file of a folder named (in name order), is read
// whole before the target's LLVMFuzzerInitialize (which may change the
// working folder), then given to LLVMFuzzerTestOneInput once. Each seed's
// name goes to standard error before its run, so that the last one named is
// the one a report or a crash came from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool read_whole(const std::string& path, std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, got);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// The files a command-line argument names: itself, or a folder's files.
bool seed_files(const std::string& path, std::vector<std::string>& files) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return false;
    if (!S_ISDIR(info.st_mode)) {
        files.push_back(path);
        return true;
    }
    DIR* dir = opendir(path.c_str());
    if (!dir) return false;
    std::vector<std::string> names;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat entry;
        if (stat((path + "/" + name).c_str(), &entry) == 0 && S_ISREG(entry.st_mode)) names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) files.push_back(path + "/" + name);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<std::string, std::string>> seeds;  // name, bytes
    for (int i = 1; i < argc; ++i) {
        std::vector<std::string> files;
        if (!seed_files(argv[i], files)) {
            std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[i]);
            return 2;
        }
        for (const std::string& file : files) {
            std::string bytes;
            if (!read_whole(file, bytes)) {
                std::fprintf(stderr, "%s: cannot read %s\n", argv[0], file.c_str());
                return 2;
            }
            seeds.emplace_back(file, std::move(bytes));
        }
    }
    if (seeds.empty()) {
        std::fprintf(stderr, "usage: %s FILE_OR_FOLDER...\n", argv[0]);
        return 2;
    }
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    for (const auto& [name, bytes] : seeds) {
        std::fprintf(stderr, "seed %s\n", name.c_str());
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::fprintf(stderr, "ran %zu seeds\n", seeds.size());
    return 0;
}
