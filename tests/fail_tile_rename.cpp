// Loaded with LD_PRELOAD, fails every rename to a name that ends in
// "_x1_y0.tga" (or in what ELEVPACK_FAIL_RENAME_TO says) with EIO, as a disk
// that fails in the middle of giving a run's outputs their names; every
// other call goes ahead unchanged.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "preload_next.h"

namespace {

bool refused(const char* to) {
    const char* given = std::getenv("ELEVPACK_FAIL_RENAME_TO");
    const char* tail = given && *given ? given : "_x1_y0.tga";
    const std::size_t n = std::strlen(to), m = std::strlen(tail);
    return n >= m && std::strcmp(to + n - m, tail) == 0;
}

NextFunction<int (*)(int, const char*, int, const char*)> next_renameat{"renameat", nullptr};
NextFunction<int (*)(const char*, const char*)> next_rename{"rename", nullptr};

__attribute__((constructor)) void look_up_next() {
    next_renameat.get();
    next_rename.get();
}

}  // namespace

extern "C" int renameat(int from_folder, const char* from, int to_folder, const char* to) {
    if (refused(to)) {
        errno = EIO;
        return -1;
    }
    return next_renameat.get()(from_folder, from, to_folder, to);
}

extern "C" int rename(const char* from, const char* to) {
    if (refused(to)) {
        errno = EIO;
        return -1;
    }
    return next_rename.get()(from, to);
}
