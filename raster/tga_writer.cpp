#include "raster/tga_writer.h"

namespace {

bool write_to_file(void* context, const unsigned char* data, std::size_t size) {
    return std::fwrite(data, 1, size, static_cast<std::FILE*>(context)) == size;
}

}  // namespace

ByteSink file_sink(std::FILE* file) {
    ByteSink sink;
    sink.write = write_to_file;
    sink.context = file;
    return sink;
}

void make_tga_header(std::uint16_t width, std::uint16_t height, unsigned char header[tga_header_size]) {
    for (std::size_t i = 0; i < tga_header_size; ++i) header[i] = 0;
    header[2] = 2;  // uncompressed true-colour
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

PixelRule make_pixel_rule(const GridInfo& grid, const ScaleSettings& settings) {
    PixelRule rule;
    rule.minus = static_cast<std::uint16_t>(static_cast<std::uint32_t>(settings.min_value));
    rule.times = static_cast<std::uint16_t>(static_cast<std::uint32_t>(settings.coefficient));
    rule.plus = static_cast<std::uint16_t>(level_offset(settings));
    rule.has_nodata = grid.nodata >= -32768 && grid.nodata <= 32767;
    rule.nodata_bits = static_cast<std::uint16_t>(static_cast<std::uint32_t>(grid.nodata));
    return rule;
}

void convert_row(const unsigned char* samples, std::int64_t count, const PixelRule& rule, unsigned char* pixels) {
    // Plain loop over 16-bit lanes that the compiler vectorises; the
    // multiplication is done in 32 bits so that it cannot overflow.
    const std::uint32_t minus = rule.minus;
    const std::uint32_t times = rule.times;
    const std::uint32_t plus = rule.plus;
    const std::uint16_t nodata = rule.nodata_bits;
    const std::uint16_t keep_nodata = rule.has_nodata ? 0 : 0xFFFF;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::uint16_t raw = static_cast<std::uint16_t>(samples[2 * i] << 8 | samples[2 * i + 1]);
        std::uint16_t w = static_cast<std::uint16_t>((static_cast<std::uint16_t>(raw - minus)) * times + plus);
        const std::uint16_t keep = raw == nodata ? keep_nodata : std::uint16_t{0xFFFF};
        w = static_cast<std::uint16_t>(w & keep);
        pixels[3 * i] = 0;
        pixels[3 * i + 1] = static_cast<unsigned char>(w & 0xFF);
        pixels[3 * i + 2] = static_cast<unsigned char>(w >> 8);
    }
}

PassResult convert_region(GridReader& reader, ByteSink& sink, const Region& region, const GridInfo& grid,
                          const ScaleSettings& settings, unsigned char* pixel_row) {
    const PixelRule rule = make_pixel_rule(grid, settings);
    return for_each_region_row(reader, region, [&](const unsigned char* bytes, std::int64_t width) {
        convert_row(bytes, width, rule, pixel_row);
        return sink_write(sink, pixel_row, static_cast<std::size_t>(width) * 3);
    });
}
