// Loaded with LD_PRELOAD, makes every O_TMPFILE open fail with EOPNOTSUPP,
// as on a file system without unnamed temporary files, so that the tests
// reach the tool's named temporary. Every other open goes through unchanged.
#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <sys/types.h>

#include "preload_next.h"

namespace {

// Compares with the whole constant because glibc's includes the O_DIRECTORY bit: a test for any
// common bit would also refuse plain opens of directories.
bool unnamed(int flags) {
    return (flags & __O_TMPFILE) == __O_TMPFILE;
}

using PathOpen = int (*)(const char*, int, ...);
using AtOpen = int (*)(int, const char*, int, ...);
using FortifiedOpen = int (*)(const char*, int);

// These start from constants, so they are ready before any constructor runs and an earlier open
// can already use them.
NextFunction<PathOpen> next_open{"open", nullptr};
NextFunction<PathOpen> next_open64{"open64", nullptr};
NextFunction<AtOpen> next_openat{"openat", nullptr};
NextFunction<AtOpen> next_openat64{"openat64", nullptr};
NextFunction<FortifiedOpen> next_open_2{"__open_2", nullptr};
NextFunction<FortifiedOpen> next_open64_2{"__open64_2", nullptr};

// Covers all six, since one left out would be looked up at its first call, possibly inside a
// report.
__attribute__((constructor)) void look_up_next() {
    next_open.get();
    next_open64.get();
    next_openat.get();
    next_openat64.get();
    next_open_2.get();
    next_open64_2.get();
}

// Callers pass a mode only with these flags; reading an argument that was not passed is undefined.
// The 0 returned otherwise goes on to the next function, which ignores it.
mode_t mode_argument(int flags, va_list args) {
    return (flags & O_CREAT) || unnamed(flags) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    // The comma sets errno first and then returns -1, as a failed system call would.
    if (unnamed(flags)) return errno = EOPNOTSUPP, -1;
    return next_open.get()(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    if (unnamed(flags)) return errno = EOPNOTSUPP, -1;
    return next_open64.get()(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    if (unnamed(flags)) return errno = EOPNOTSUPP, -1;
    return next_openat.get()(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    if (unnamed(flags)) return errno = EOPNOTSUPP, -1;
    return next_openat64.get()(dir, path, flags, mode);
}

// The fortified entry, called where flags are not known at compile time and no mode is given.
// Without it such opens would bypass the refusal.
int __open_2(const char* path, int flags) {
    if (unnamed(flags)) return errno = EOPNOTSUPP, -1;
    return next_open_2.get()(path, flags);
}

int __open64_2(const char* path, int flags) {
    if (unnamed(flags)) return errno = EOPNOTSUPP, -1;
    return next_open64_2.get()(path, flags);
}

}  // extern "C"
