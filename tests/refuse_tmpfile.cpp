// Loaded with LD_PRELOAD, makes every O_TMPFILE open fail with EOPNOTSUPP,
// as on a file system without unnamed temporary files, so that the tests
// reach the tool's named temporary. Every other open goes through unchanged.
#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

namespace {

// In glibc __O_TMPFILE includes the O_DIRECTORY bit, so all its bits are compared: a plain nonzero
// test would also refuse ordinary opens of directories.
bool unnamed(int flags) {
    return (flags & __O_TMPFILE) == __O_TMPFILE;
}

// RTLD_NEXT finds the definition after this library in the search order. Calling open by name here
// would land in the wrapper again and recurse without end.
template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using PathOpen = int (*)(const char*, int, ...);
using AtOpen = int (*)(int, const char*, int, ...);
using FortifiedOpen = int (*)(const char*, int);

// A caller passes a mode only with O_CREAT or O_TMPFILE, and reading an argument that was not
// passed is undefined, so other opens get 0, which the real function ignores.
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
    // The comma sets errno first and then yields -1, so the caller sees an ordinary failed open.
    if (unnamed(flags)) return errno = EOPNOTSUPP, -1;
    return next<PathOpen>("open")(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    if (unnamed(flags)) return errno = EOPNOTSUPP, -1;
    return next<PathOpen>("open64")(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    if (unnamed(flags)) return errno = EOPNOTSUPP, -1;
    return next<AtOpen>("openat")(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    if (unnamed(flags)) return errno = EOPNOTSUPP, -1;
    return next<AtOpen>("openat64")(dir, path, flags, mode);
}

// glibc's fortified headers send two-argument opens here, so there is no mode to read.
int __open_2(const char* path, int flags) {
    if (unnamed(flags)) return errno = EOPNOTSUPP, -1;
    return next<FortifiedOpen>("__open_2")(path, flags);
}

int __open64_2(const char* path, int flags) {
    if (unnamed(flags)) return errno = EOPNOTSUPP, -1;
    return next<FortifiedOpen>("__open64_2")(path, flags);
}

}  // extern "C"
