// Loaded with LD_PRELOAD, sends the process SIGTERM right after a hidden
// ".NAME.XXXXXX" comes to exist: after each link of an unnamed temporary to
// such a name and after each create of one (a named temporary), as a stop
// that arrives the moment a tile's temporary has its name and before the run
// has written that name down for the signal handler. The call itself goes
// ahead unchanged; the signal comes once it has returned.
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/types.h>

#include "preload_next.h"

namespace {

using AtOpen = int (*)(int, const char*, int, ...);

NextFunction<int (*)(int, const char*, int, const char*, int)> next_linkat{"linkat", nullptr};
NextFunction<AtOpen> next_openat{"openat", nullptr};
NextFunction<AtOpen> next_openat64{"openat64", nullptr};

__attribute__((constructor)) void look_up_next() {
    next_linkat.get();
    next_openat.get();
    next_openat64.get();
}

bool hidden(const char* path) {
    const char* base = std::strrchr(path, '/');
    return (base ? base + 1 : path)[0] == '.';
}

}  // namespace

extern "C" int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
    const int linked = next_linkat.get()(from_folder, from, to_folder, to, flags);
    if (linked == 0 && hidden(to)) std::raise(SIGTERM);
    return linked;
}

namespace {

// Only a create can make a hidden temporary; the mode is passed on as given.
int open_at(NextFunction<AtOpen>& which, int folder, const char* path, int flags, mode_t mode) {
    const int fd = which.get()(folder, path, flags, mode);
    if (fd >= 0 && (flags & O_CREAT) && (flags & O_EXCL) && hidden(path)) std::raise(SIGTERM);
    return fd;
}

mode_t mode_of(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" int openat(int folder, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return open_at(next_openat, folder, path, flags, mode);
}

extern "C" int openat64(int folder, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return open_at(next_openat64, folder, path, flags, mode);
}
