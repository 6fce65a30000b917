// Loaded with LD_PRELOAD, puts another file at an earlier image's name at
// the moment the tool takes hold of that image (its O_PATH open), as a
// second program writing the same name would: the file named by
// SWAP_BEFORE_HOLD is renamed over the name just before the open goes
// through, once. Every other open goes through unchanged.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/types.h>

#include "preload_next.h"

namespace {

using AtOpen = int (*)(int, const char*, int, ...);

NextFunction<AtOpen> next_openat{"openat", nullptr};
NextFunction<AtOpen> next_openat64{"openat64", nullptr};

__attribute__((constructor)) void look_up_next() {
    next_openat.get();
    next_openat64.get();
}

void swap_in(int dir, const char* path, int flags) {
    const char* source = std::getenv("SWAP_BEFORE_HOLD");
    if (!(flags & O_PATH) || !source || !*source) return;
    // Once: the source is gone after the first rename.
    renameat(AT_FDCWD, source, dir, path);
}

mode_t mode_argument(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    swap_in(dir, path, flags);
    return next_openat.get()(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    swap_in(dir, path, flags);
    return next_openat64.get()(dir, path, flags, mode);
}

}  // extern "C"
