// Loaded with LD_PRELOAD, makes every file system look as full as
// SMALL_DISK_FREE_BYTES says: statvfs and fstatvfs report that many bytes
// free for an unprivileged writer (in 1-byte fragments, so any count can be
// told exactly), and the truth for everything else. Without the variable
// nothing changes. The tests use it to reach the tool's decisions about the
// free space without filling a disk.
#include <cstdlib>
#include <dlfcn.h>
#include <sys/statvfs.h>

namespace {

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

template <typename Info>
int shrink(int status, Info* info) {
    const char* text = std::getenv("SMALL_DISK_FREE_BYTES");
    if (status != 0 || !text || !info) return status;
    const unsigned long long bytes = std::strtoull(text, nullptr, 10);
    info->f_frsize = 1;
    info->f_bavail = bytes;
    if (info->f_bfree < bytes) info->f_bfree = bytes;
    if (info->f_blocks < bytes) info->f_blocks = bytes;
    return status;
}

}  // namespace

extern "C" {

int fstatvfs(int fd, struct statvfs* info) {
    using Fn = int (*)(int, struct statvfs*);
    return shrink(next<Fn>("fstatvfs")(fd, info), info);
}

int statvfs(const char* path, struct statvfs* info) {
    using Fn = int (*)(const char*, struct statvfs*);
    return shrink(next<Fn>("statvfs")(path, info), info);
}

int fstatvfs64(int fd, struct statvfs64* info) {
    using Fn = int (*)(int, struct statvfs64*);
    return shrink(next<Fn>("fstatvfs64")(fd, info), info);
}

int statvfs64(const char* path, struct statvfs64* info) {
    using Fn = int (*)(const char*, struct statvfs64*);
    return shrink(next<Fn>("statvfs64")(path, info), info);
}

}  // extern "C"
