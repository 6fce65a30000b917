// Loaded with LD_PRELOAD, fails every rename to a name that ends in
// "_x1_y0.tga" (or in what ELEVPACK_FAIL_RENAME_TO says) with EIO, as a disk
// that fails in the middle of giving a run's outputs their names; every
// other call goes ahead unchanged.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

namespace {

bool refused(const char* to) {
    const char* given = std::getenv("ELEVPACK_FAIL_RENAME_TO");
    const char* tail = given && *given ? given : "_x1_y0.tga";
    const std::size_t n = std::strlen(to), m = std::strlen(tail);
    return n >= m && std::strcmp(to + n - m, tail) == 0;
}

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int renameat(int from_folder, const char* from, int to_folder, const char* to) {
    if (refused(to)) {
        errno = EIO;
        return -1;
    }
    return next<int (*)(int, const char*, int, const char*)>("renameat")(from_folder, from, to_folder, to);
}

extern "C" int rename(const char* from, const char* to) {
    if (refused(to)) {
        errno = EIO;
        return -1;
    }
    return next<int (*)(const char*, const char*)>("rename")(from, to);
}
