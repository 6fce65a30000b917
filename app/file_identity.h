// Which file a name led to. The run records the identity of every file it
// reads (the grid and each header file), so that the image can be kept from
// replacing one of them under another name: a hard or a symbolic link, or
// another path to the same file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool regular = false;
};

inline FileIdentity identity_of(const struct stat& info) {
    return FileIdentity{info.st_dev, info.st_ino, S_ISREG(info.st_mode)};
}

// Only regular files can be the same file: /dev/null, a terminal or a pipe
// may well be read and written in one run.
inline bool same_file(const FileIdentity& a, const FileIdentity& b) {
    return a.regular && b.regular && a.device == b.device && a.inode == b.inode;
}
