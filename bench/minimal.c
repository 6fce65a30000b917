/* The start-up floor: the least a process can do to turn a 1 x 1 grid into
 * a TGA. It opens the grid, reads its one big-endian sample, and writes the
 * 18-byte header and the 3 pixel bytes (blue 0, green the low byte, red the
 * high byte, a negative sample as level 0), then exits; no header file, no
 * question, no temporary name. bench/run builds it with the tool's compiler
 * flags and link options and times a whole elevpack run on a 1 x 1 grid
 * against it, so what is left is what elevpack's own start-up costs.
 *
 *   minimal grid.dem out.tga
 */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

static int write_all(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        data += n;
        size -= (size_t)n;
    }
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const int in = open(argv[1], O_RDONLY);
    if (in < 0) return 1;
    unsigned char sample[2];
    if (read(in, sample, 2) != 2) return 1;
    close(in);
    const int negative = (sample[0] & 0x80) != 0;
    /* Uncompressed true-colour, 1 x 1, 24 bits, top-left origin. */
    unsigned char image[21] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 24, 0x20,
                               0, negative ? 0 : sample[1], negative ? 0 : sample[0]};
    const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0 || !write_all(out, image, sizeof image)) return 1;
    return close(out) == 0 ? 0 : 1;
}
