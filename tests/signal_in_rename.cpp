// Loaded with LD_PRELOAD, sends the process SIGINT from inside every rename,
// and every link to a name that is not hidden, as a user's Ctrl-C arriving
// while the tool gives the finished image its name (a rename over an earlier
// file, or a link of the unnamed temporary straight to a new name). A link to
// a hidden ".NAME.XXXXXX" comes before the rename, while a stop still stops
// the run, so it is left alone. The call itself then goes ahead unchanged.
#include <csignal>

#include "preload_next.h"

namespace {

NextFunction<int (*)(const char*, const char*)> next_rename{"rename", nullptr};
NextFunction<int (*)(int, const char*, int, const char*)> next_renameat{"renameat", nullptr};
NextFunction<int (*)(int, const char*, int, const char*, int)> next_linkat{"linkat", nullptr};

__attribute__((constructor)) void look_up_next() {
    next_rename.get();
    next_renameat.get();
    next_linkat.get();
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
    std::raise(SIGINT);
    return next_rename.get()(from, to);
}

extern "C" int renameat(int from_folder, const char* from, int to_folder, const char* to) {
    std::raise(SIGINT);
    return next_renameat.get()(from_folder, from, to_folder, to);
}

extern "C" int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
    if (to[0] != '.') std::raise(SIGINT);
    return next_linkat.get()(from_folder, from, to_folder, to, flags);
}
