#include "app/standard_streams.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

bool open_closed_standard_descriptors() {
    bool all = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is this one, since the lower ones are open
        // by now; dup2 covers any other outcome.
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened < 0) {
            all = false;
        } else if (opened != fd) {
            if (dup2(opened, fd) != fd) all = false;
            close(opened);
        }
    }
    return all;
}

void read_standard_input_unbuffered() {
    std::setvbuf(stdin, nullptr, _IONBF, 0);
}
