// Loaded with LD_PRELOAD, sends the process SIGINT from inside every rename,
// as a user's Ctrl-C arriving while the tool gives the finished image its
// name. The rename itself then goes ahead unchanged.
#include <csignal>
#include <dlfcn.h>

extern "C" int rename(const char* from, const char* to) {
    using Rename = int (*)(const char*, const char*);
    std::raise(SIGINT);
    return reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"))(from, to);
}
