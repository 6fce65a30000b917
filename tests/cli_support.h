// Expected console text of the binary, and a small fixture grid.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.h"

namespace cli {

inline const char* banner() {
    return "ELEVPACK v" ELEVPACK_VERSION ": reads binary .DEM file and converts it to 16-bit .TGA.\n"
           "Written by the elevpack developers (elevpack@example.org)\n"
           "Based on elevpack v0.90 by the elevpack developers\n"
           "\nUsage: elevpack [-h headerfile] [-n] [-s] dem_file tga_file\n\n"
           " -h headerfile specifies headerfile (.HDR) for .DEM file. \n"
           " -s scale output (maximum data value is scaled to maximum .TGA value). \n"
           " -n scale and normalize output (minimum value is translated to level 1). \n"
           " -y convert the whole grid without asking. \n"
           " -c x1 x2 y1 y2 convert columns x1..x2 and rows y1..y2 (from 1, inclusive) without asking. \n"
           " -g west south east north convert the cells of that window of a georeferenced grid without asking. \n"
           " -m low high with -s or -n, scale the range low..high without a scan (samples outside it are clamped). \n"
           " -q quiet: write only errors, warnings and the dialogue's questions. \n"
           " -f tga|png|r16|r16be image format (default: by the image's name, .png, .r16 or .raw, else tga). \n"
           " -w also write the level mapping beside the image, as tga_file.json. \n"
           " -i report each grid's value range and write no image: elevpack -i [-h headerfile] dem_file... \n"
           " -r width height resample the region to an image of width x height pixels. \n"
           " -t size cut the image into tiles of size x size pixels that share their edges. \n"
           " -j threads use that many threads, 0 for every processor (default: up to 16). \n"
           " --trust-sources let a VRT read GDAL's virtual file systems, dataset strings and raw bands. \n";
}

inline std::string size_report(long columns, long rows) {
    return ".DEM file width = " + std::to_string(columns) + ", height = " + std::to_string(rows) +
           "\nDo you want to all data (Y/n)? ";
}

inline std::string rectangle_prompts(long columns, long rows) {
    const std::string c = std::to_string(columns), r = std::to_string(rows);
    return "Enter start column x1   ( 1  <= x1 <= " + c + "  ) :" + "Enter end   column x2   ( x1 <= x2 <= " + c +
           "  ) :" + "Enter start row    y1   ( 1  <= y1 <= " + r + "  ) :" +
           "Enter end   row    y2   ( y1 <= y2 <= " + r + "  ) :";
}

// Standard error of a complete run after the coefficient line.
inline std::string conversion_log(long width, long height) {
    return "Writing TGA header with width = " + std::to_string(width) + "  and height = " + std::to_string(height) +
           " \nStarting conversion...\nDone!\n";
}

inline std::string raw_log(long width, long height) {
    return "Scaling coefficent is 1 \n" + conversion_log(width, height);
}

inline std::string scan_log(long min_value, long max_value) {
    return "Starting scan ...\nMin value was " + std::to_string(min_value) + ", max value was " +
           std::to_string(max_value) + " \n";
}

// Written after the value range when -s meets samples below 0.
inline const char* wrap_warning() {
    return "Warning: samples below 0 wrap to high levels with -s; -n keeps them in order\n";
}

// 3 columns x 2 rows whose samples all have distinct high and low bytes, one
// negative and one no-data sample: a byte swap, a transposition, a flipped
// row order and a sign error each show differently.
inline const char* small_header() { return "NCOLS 3\nNROWS 2\nNODATA -9999\n"; }

inline std::string small_grid() {
    return testing_support::grid_bytes({0x0102, 0x0304, -9999,
                                        -1, 0x0506, 300});
}

inline std::string small_raw_image() {
    return testing_support::tga_header(3, 2) +
           testing_support::hex("00 02 01  00 04 03  00 00 00"
                                "00 FF FF  00 06 05  00 2C 01");
}

// The default 4800 x 6000 tile, sparse: zeros but for its first sample, 1234.
inline void make_default_tile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 4800L * 6000 * 2), 0);
    const std::string sample = testing_support::grid_bytes({1234});
    ASSERT_EQ(::pwrite(fd, sample.data(), 2, 0), 2);
    ::close(fd);
}

// A grid that is not a regular file, fed through a named pipe by a child
// process until the reader has taken it all or has gone.
struct FifoWriter {
    pid_t pid = -1;
    FifoWriter(const std::string& fifo, const std::string& bytes) {
        ::mkfifo(fifo.c_str(), 0644);
        pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(fifo.c_str(), O_WRONLY);
            if (fd >= 0 && !bytes.empty()) {
                if (::write(fd, bytes.data(), bytes.size()) < 0) _exit(1);
            }
            _exit(0);
        }
    }
    ~FifoWriter() {
        int status;
        ::waitpid(pid, &status, 0);
    }
};

}  // namespace cli
