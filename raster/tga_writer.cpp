/*
 * Builds the 18-byte image header and runs the conversion pass, with output going through a
 * ByteSink, a function pointer paired with an untyped context. The header must be written before
 * convert_region, which emits pixel bytes only. Each source row is converted into the caller's one
 * row buffer and handed to the sink before the next row overwrites it.
 */
#include "raster/tga_writer.h"

#include "raster/pixel_levels.h"

namespace {

// A short count from fwrite is reported as failure.
bool write_to_file(void* context, const unsigned char* data, std::size_t size) {
    return std::fwrite(data, 1, size, static_cast<std::FILE*>(context)) == size;
}

bool append_to_string(void* context, const unsigned char* data, std::size_t size) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
    return true;
}

}  // namespace

// The stream is borrowed, so it must outlive the sink, and closing it stays with the caller.
ByteSink file_sink(std::FILE* file) {
    ByteSink sink;
    sink.write = write_to_file;
    sink.context = file;
    return sink;
}

ByteSink string_sink(std::string* text) {
    ByteSink sink;
    sink.write = append_to_string;
    sink.context = text;
    return sink;
}

void make_tga_header(std::uint16_t width, std::uint16_t height, unsigned char header[tga_header_size]) {
    for (std::size_t i = 0; i < tga_header_size; ++i) header[i] = 0;
    header[2] = 2;  // uncompressed true-colour
    // Shifts and masks put the low byte first on any host: width 1000 (0x03E8) is stored as E8 03.
    header[12] = static_cast<unsigned char>(width & 0xFF);
    header[13] = static_cast<unsigned char>(width >> 8);
    header[14] = static_cast<unsigned char>(height & 0xFF);
    header[15] = static_cast<unsigned char>(height >> 8);
    header[16] = 24;  // bits per pixel
    header[17] = 32;  // top-left origin, no attribute bits
}

bool write_tga_header(ByteSink& sink, std::uint16_t width, std::uint16_t height) {
    unsigned char header[tga_header_size];
    make_tga_header(width, height, header);
    return sink_write(sink, header, tga_header_size);
}

ConversionResult convert_region(GridReader& reader, ByteSink& sink, const Region& region, const GridInfo& grid,
                                const ScaleSettings& settings, unsigned char* pixel_row,
                                const PassProgress* progress) {
    const PixelRule rule = make_pixel_rule(grid, settings);
    ConversionResult result;
    result.pass = for_each_region_row(
        reader, region,
        [&](const unsigned char* bytes, std::int64_t width) {
            // Fills 3 x width bytes of pixel_row, which must hold that many.
            result.clamped += convert_row(bytes, width, rule, pixel_row);
            return sink_write(sink, pixel_row, static_cast<std::size_t>(width) * 3);
        },
        progress);
    return result;
}
