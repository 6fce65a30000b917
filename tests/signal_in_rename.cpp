// Loaded with LD_PRELOAD, sends the process SIGINT from inside every rename,
// and every link to a name that is not hidden, as a user's Ctrl-C arriving
// while the tool gives the finished image its name (a rename over an earlier
// file, or a link of the unnamed temporary straight to a new name). A link to
// a hidden ".NAME.XXXXXX" comes before the rename, while a stop still stops
// the run, so it is left alone. The call itself then goes ahead unchanged.
#include <csignal>
#include <dlfcn.h>

namespace {

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
    std::raise(SIGINT);
    return next<int (*)(const char*, const char*)>("rename")(from, to);
}

extern "C" int renameat(int from_folder, const char* from, int to_folder, const char* to) {
    std::raise(SIGINT);
    return next<int (*)(int, const char*, int, const char*)>("renameat")(from_folder, from, to_folder, to);
}

extern "C" int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
    if (to[0] != '.') std::raise(SIGINT);
    return next<int (*)(int, const char*, int, const char*, int)>("linkat")(from_folder, from, to_folder, to, flags);
}
