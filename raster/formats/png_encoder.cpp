/*
 * Drives libpng to write a 16-bit grayscale PNG into a sink, row by row. Begin creates the encoder
 * and writes the header, each row call hands over one row, finish adds the optional text and the
 * end chunk, and free releases everything. A libpng error jumps back to the setjmp of the running
 * call, which turns it into null or false; a sink failure travels separately, through
 * sink->failed.
 */
#include "raster/formats/png_encoder.h"

#include <csetjmp>
#include <cstdlib>
#include <new>
#include <png.h>
#include <zlib.h>

// libpng's long jumps leave only libpng's own C frames and the write callback
// below, so nothing with a destructor is ever skipped.

struct PngEncoder {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ByteSink* sink = nullptr;
    bool failed = false;
};

namespace {

// IDAT chunks of this many bytes (libpng's default is 8 KiB): fewer chunk
// headers and checksums, and whole blocks for the sink.
constexpr std::size_t idat_size = 256 * 1024;

void write_to_sink(png_structp png, png_bytep data, png_size_t size) {
    auto* encoder = static_cast<PngEncoder*>(png_get_io_ptr(png));
    // The result is dropped here; the row and finish calls look at sink->failed once libpng has
    // returned.
    sink_write(*encoder->sink, data, size);
}

// With a null flush function libpng would install its default, which takes the io pointer for a
// FILE.
void no_flush(png_structp) {}

// libpng requires that its error handler never return.
[[noreturn]] void fail_quietly(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

void ignore_warning(png_structp, png_const_charp) {}

}  // namespace

PngEncoder* png_encoder_begin(ByteSink& sink, std::uint32_t width, std::uint32_t height) {
    auto* encoder = new (std::nothrow) PngEncoder;
    if (!encoder) return nullptr;
    encoder->sink = &sink;
    encoder->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, fail_quietly, ignore_warning);
    if (encoder->png) encoder->info = png_create_info_struct(encoder->png);
    if (!encoder->png || !encoder->info) {
        png_encoder_free(encoder);
        return nullptr;
    }
    if (setjmp(png_jmpbuf(encoder->png))) {
        png_encoder_free(encoder);
        return nullptr;
    }
    png_set_write_fn(encoder->png, encoder, write_to_sink, no_flush);
    png_set_IHDR(encoder->png, encoder->info, width, height, 16, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Level 1 is zlib's fastest compression, and the single filter set below spares libpng from
    // trying several on each row.
    png_set_compression_level(encoder->png, 1);
    png_set_compression_strategy(encoder->png, Z_DEFAULT_STRATEGY);
    png_set_filter(encoder->png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    png_set_compression_buffer_size(encoder->png, idat_size);
    png_write_info(encoder->png, encoder->info);
    return encoder;
}

// No byte swap is set up, so samples must come high byte first, as PNG stores them.
bool png_encoder_row(PngEncoder* encoder, const unsigned char* row) {
    if (encoder->failed) return false;
    // Set anew in each call, because jumping into an earlier call that has already returned is
    // undefined.
    if (setjmp(png_jmpbuf(encoder->png))) {
        encoder->failed = true;
        return false;
    }
    // libpng takes the row as not const but only reads it.
    png_write_row(encoder->png, const_cast<png_bytep>(row));
    return !encoder->sink->failed;
}

bool png_encoder_finish(PngEncoder* encoder, const char* keyword, const char* text) {
    if (encoder->failed) return false;
    if (setjmp(png_jmpbuf(encoder->png))) {
        encoder->failed = true;
        return false;
    }
    if (text) {
        png_text chunk{};
        chunk.compression = PNG_TEXT_COMPRESSION_NONE;
        chunk.key = const_cast<png_charp>(keyword);
        chunk.text = const_cast<png_charp>(text);
        // The header chunks are already out, so png_write_end writes this text after the image
        // data.
        png_set_text(encoder->png, encoder->info, &chunk, 1);
    }
    png_write_end(encoder->png, encoder->info);
    return !encoder->sink->failed;
}

void png_encoder_free(PngEncoder* encoder) {
    if (!encoder) return;
    // Begin also calls this on a half-built encoder, so either pointer may be null.
    if (encoder->png) png_destroy_write_struct(&encoder->png, encoder->info ? &encoder->info : nullptr);
    delete encoder;
}
