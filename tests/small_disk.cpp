// Loaded with LD_PRELOAD, makes every file system look as full as
// SMALL_DISK_FREE_BYTES says: statvfs and fstatvfs report that many bytes
// free for an unprivileged writer (in 1-byte fragments, so any count can be
// told exactly), and the truth for everything else. Without the variable
// nothing changes. The tests use it to reach the tool's decisions about the
// free space without filling a disk.
#include <cstdlib>
#include <sys/statvfs.h>

#include "preload_next.h"

namespace {

NextFunction<int (*)(int, struct statvfs*)> next_fstatvfs{"fstatvfs", nullptr};
NextFunction<int (*)(const char*, struct statvfs*)> next_statvfs{"statvfs", nullptr};
NextFunction<int (*)(int, struct statvfs64*)> next_fstatvfs64{"fstatvfs64", nullptr};
NextFunction<int (*)(const char*, struct statvfs64*)> next_statvfs64{"statvfs64", nullptr};

__attribute__((constructor)) void look_up_next() {
    next_fstatvfs.get();
    next_statvfs.get();
    next_fstatvfs64.get();
    next_statvfs64.get();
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
    return shrink(next_fstatvfs.get()(fd, info), info);
}

int statvfs(const char* path, struct statvfs* info) {
    return shrink(next_statvfs.get()(path, info), info);
}

int fstatvfs64(int fd, struct statvfs64* info) {
    return shrink(next_fstatvfs64.get()(fd, info), info);
}

int statvfs64(const char* path, struct statvfs64* info) {
    return shrink(next_statvfs64.get()(path, info), info);
}

}  // extern "C"
