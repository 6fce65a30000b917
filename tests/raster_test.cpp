// Unit tests of the output value, the TGA header, the row kernels and the
// scaling coefficient.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "raster/grid_reader.h"
#include "raster/convert_kernels.h"
#include "raster/pixel_levels.h"
#include "raster/samples.h"
#include "raster/formats/image_format.h"
#include "raster/value_scaling.h"
#include "support.h"

using testing_support::grid_bytes;
using testing_support::hex;

namespace {

// The pointer borrows the string's buffer, so the string must outlive its use and stay unmodified;
// the tests keep it in a named variable for that reason.
const unsigned char* bytes_of(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

TEST(ScaledValue, LowSixteenBitsOfTheExactResult) {
    struct Row { const char* name; std::int32_t v, min_value, coefficient; bool normalize; unsigned expected; };
    // Without normalize the result is v x coefficient, with it (v - min_value) x coefficient + 1,
    // both modulo 65536. So -5 x 16 = -80 becomes 65456, and (1000 + 10) x 64 + 1 is 64641. The 1
    // that is added keeps the normalized minimum apart from 0, the level of no-data; a zero
    // coefficient leaves just that 1.
    const Row rows[] = {
        {"raw copies the pattern", 300, 0, 1, false, 300},
        {"raw negative wraps", -1, 0, 1, false, 65535},
        {"raw most negative", -32768, 0, 1, false, 32768},
        {"scaled top", 4000, 0, 16, false, 64000},
        {"scaled negative wraps", -5, 0, 16, false, 65456},
        {"negative coefficient", -10, 0, -6553, false, 65530},
        {"normalized minimum is level 1", -10, -10, 64, true, 1},
        {"normalized top", 1000, -10, 64, true, 64641},
        {"zero coefficient", 32767, -32768, 0, true, 1},
        // 65535 x 65535 + 1 does not fit 32 bits; its low 16 bits are 1 + 1.
        {"product beyond 32 bits", 32767, -32768, 65535, true, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScaleSettings s;
        // Scaling is on for the raw rows too; their coefficient of 1 is what makes them copy the
        // sample's bit pattern.
        s.scale = true;
        s.normalize = row.normalize;
        s.min_value = row.min_value;
        s.coefficient = row.coefficient;
        EXPECT_EQ(scaled_value(row.v, s), row.expected);
    }
}

TEST(ScaledValue, ExtremeSettingsMatchWideArithmetic) {
    // (-32768 - 2147483647) x 2147483647 + 1, modulo 65536: the difference is
    // 32769 and the coefficient 65535 (that is, -1), so 32767 + 1.
    ScaleSettings s;
    s.normalize = true;
    s.min_value = 2147483647;
    s.coefficient = 2147483647;
    EXPECT_EQ(scaled_value(-32768, s), 32768u);
}

TEST(TgaHeader, BytesInOffsetOrder) {
    // Left uninitialised on purpose of the comparison below: it covers the whole array, so
    // make_tga_header has to write the zero bytes as well as the others.
    unsigned char header[tga_header_size];
    // Width and height are stored low byte first: 4800 is 0x12C0, hence C0 12, and 6000 is 0x1770,
    // hence 70 17.
    make_tga_header(4800, 6000, header);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header), tga_header_size),
              hex("00 00 02 00 00 00 00 00 00 00 00 00 C0 12 70 17 18 20"));
    // 65535 is the largest width two bytes can hold. The height of 1 also checks that the high
    // byte is written as 0 over the 17 left by the first call.
    make_tga_header(65535, 1, header);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header), tga_header_size),
              hex("00 00 02 00 00 00 00 00 00 00 00 00 FF FF 01 00 18 20"));
}

TEST(ConvertRow, RawPixelsAreZeroLowHigh) {
    GridInfo grid;  // no-data -9999
    const std::string in = grid_bytes({300, -1, -9999, 0, 0x0102, -32768});
    // The 0xAA filler makes an unwritten byte show, in particular the leading zero of each pixel
    // and the three zeros of the no-data pixel. A valid sample of 0 gives the same black pixel in
    // raw output.
    std::vector<unsigned char> out(6 * 3, 0xAA);
    convert_row(bytes_of(in), 6, make_pixel_rule(grid, ScaleSettings{}), PixelLayout::bgr24, out.data());
    EXPECT_EQ(std::string(out.begin(), out.end()), hex("00 2C 01  00 FF FF  00 00 00  00 00 00  00 02 01  00 00 80"));
}

TEST(ConvertRow, NodataOutsideSixteenBitsMatchesNoSample) {
    GridInfo grid;
    // The no-data value has to be compared as a whole number. Cut to 16 bits, 55536 would become
    // 55536 - 65536 = -10000 and blacken a valid sample, which must instead come out as 0xD8F0,
    // low byte first.
    grid.nodata = 55536;  // same low 16 bits as -10000
    const std::string in = grid_bytes({-10000});
    unsigned char out[3];
    convert_row(bytes_of(in), 1, make_pixel_rule(grid, ScaleSettings{}), PixelLayout::bgr24, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), hex("00 F0 D8"));
}

// Every kernel level; one the processor lacks falls back to one it has, so
// each still runs.
const std::pair<const char*, KernelLevel> all_kernels[] = {{"best", KernelLevel::best},
                                                           {"portable", KernelLevel::portable},
                                                           {"sse2", KernelLevel::sse2},
                                                           {"ssse3", KernelLevel::ssse3},
                                                           {"avx2", KernelLevel::avx2}};

const std::pair<const char*, ByteOrder> both_orders[] = {{"big-endian", ByteOrder::big_endian},
                                                         {"little-endian", ByteOrder::little_endian}};

// The same samples stored little-endian: the two bytes of each swapped.
std::string stored_as(const std::string& big_endian, ByteOrder order) {
    // grid_bytes writes big-endian samples, so that order needs no change and the copy is returned
    // as it is.
    std::string bytes = big_endian;
    // Testing i + 1 against the size, rather than i against size() - 1, keeps the loop from
    // running on an empty string, where the unsigned subtraction would wrap.
    if (order == ByteOrder::little_endian)
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
    return bytes;
}

TEST(ConvertRow, HandWrittenPixelsInBothByteOrdersAndWithClamping) {
    struct Row {
        const char* name;
        ByteOrder order;
        const char* stored;
        std::int32_t min_value, coefficient;
        bool normalize, clamp;
        std::int32_t clamp_low, clamp_high;
        const char* pixels;
        std::int64_t clamped;
    };
    // In the normalised rows 500 becomes 500 x 65 + 1 = 32501 = 0x7EF5, written F5 7E, and 1000
    // becomes 65001 = 0xFDE9. In the last row 80 00 is -32768, held to -10000 (F0 D8), and 7F FF
    // is 32767, held to 10000 (10 27). That makes two clamped samples, with no-data recognised
    // before any clamping.
    const Row rows[] = {
        {"little-endian raw", ByteOrder::little_endian, "2C 01  FF FF  F1 D8  02 01  00 80", 0, 1, false, false, 0, 0,
         "00 2C 01  00 FF FF  00 00 00  00 02 01  00 00 80", 0},
        {"big-endian bytes read little-endian", ByteOrder::little_endian, "01 2C", 0, 1, false, false, 0, 0,
         "00 01 2C", 0},
        // -n with the range 0..1000: coefficient 65. -5 is clamped to 0 and
        // becomes level 1, 2000 to 1000 and becomes 65001; no-data stays black
        // and is not counted.
        {"clamped normalised", ByteOrder::big_endian, "FF FB  01 F4  07 D0  D8 F1  00 00  03 E8", 0, 65, true, true, 0,
         1000, "00 01 00  00 F5 7E  00 E9 FD  00 00 00  00 01 00  00 E9 FD", 2},
        {"clamped normalised little-endian", ByteOrder::little_endian, "FB FF  F4 01  D0 07  F1 D8", 0, 65, true, true,
         0, 1000, "00 01 00  00 F5 7E  00 E9 FD  00 00 00", 2},
        // No-data -9999 inside the range: still black, still not counted.
        {"no-data inside the clamping range", ByteOrder::big_endian, "D8 F1  80 00  7F FF", 0, 1, false, true, -10000,
         10000, "00 00 00  00 F0 D8  00 10 27", 2},
    };
    for (const auto& kernel : all_kernels) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(kernel.first) + " " + row.name);
            GridInfo grid;  // no-data -9999
            grid.byte_order = row.order;
            ScaleSettings s;
            // Scaling stays off for a row with coefficient 1 and no normalising, so the last row
            // checks that clamping works without it.
            s.scale = row.coefficient != 1 || row.normalize;
            s.normalize = row.normalize;
            s.min_value = row.min_value;
            s.coefficient = row.coefficient;
            s.clamp = row.clamp;
            s.clamp_low = row.clamp_low;
            s.clamp_high = row.clamp_high;
            const std::string in = hex(row.stored);
            const std::size_t count = in.size() / 2;
            // One byte more than the pixels need: it must still be 0xAA afterwards, which shows
            // that a vector store did not run past the row.
            std::vector<unsigned char> out(count * 3 + 1, 0xAA);
            EXPECT_EQ(convert_row_with(kernel.second, bytes_of(in), static_cast<std::int64_t>(count),
                                       make_pixel_rule(grid, s), PixelLayout::bgr24, out.data()),
                      row.clamped);
            EXPECT_EQ(std::string(out.begin(), out.end() - 1), hex(row.pixels));
            EXPECT_EQ(out.back(), 0xAA);
        }
    }
}

TEST(ConvertRow, EveryKernelAgreesWithScaledValueForEverySample) {
    // The kernels work on 16-bit operands; check each against the 32-bit
    // formula for all 65536 samples under a few settings, in both byte orders
    // and every pixel layout, and on short rows that end inside a vector step.
    std::vector<std::int32_t> all;
    // The counter is 32 bits wide because a 16-bit one could not pass 32767 to end the loop. The
    // order gives all[i] = i - 32768, so the sample v is found at index v + 32768; the short rows
    // further down use that.
    for (std::int32_t v = -32768; v <= 32767; ++v) all.push_back(v);
    const std::string big_endian = grid_bytes(all);
    struct Row {
        const char* name;
        std::int32_t min_value, coefficient;
        bool normalize;
        std::int32_t nodata;
        bool clamp;
        std::int32_t clamp_low, clamp_high;
    };
    // The wide operands check that reducing the minimum and the coefficient to 16 bits does not
    // change the low 16 bits of the result. No-data values of 40000 and -40000 match no sample,
    // although their low 16 bits are those of -25536 and 25536. The single-value range 300..300
    // sends every other sample except no-data to a clamp.
    const Row rows[] = {
        {"raw", 0, 1, false, -9999, false, 0, 0},
        {"scaled", 0, 16, false, -9999, false, 0, 0},
        {"normalized", -10, 64, true, 0, false, 0, 0},
        {"negative coefficient", 0, -6553, false, 32767, false, 0, 0},
        {"wide operands", 123456789, -987654321, true, 40000, false, 0, 0},
        {"clamped, no-data outside the range", 0, 65, true, -9999, true, 0, 1000},
        {"clamped, no-data inside the range", -500, 21, true, 7, true, -500, 2500},
        {"clamped -s with negative samples", 0, 21, false, -32768, true, -200, 3000},
        {"clamped to one value", 300, 7, true, -9999, true, 300, 300},
        {"clamped to the extremes", 0, 1, false, -9999, true, -32768, 32767},
        {"clamped, no-data beyond 16 bits", -32768, 1, true, -40000, true, -32000, 32000},
    };
    const std::pair<const char*, PixelLayout> layouts[] = {
        {"TGA", PixelLayout::bgr24}, {"words low first", PixelLayout::word_le}, {"words high first", PixelLayout::word_be}};
    for (const auto& kernel : all_kernels) {
        for (const auto& order : both_orders) {
            const std::string in = stored_as(big_endian, order.second);
            for (const auto& [layout_name, layout] : layouts)
            for (const Row& row : rows) {
                SCOPED_TRACE(std::string(kernel.first) + " " + order.first + " " + layout_name + " " + row.name);
                const std::size_t bytes = static_cast<std::size_t>(bytes_per_pixel(layout));
                GridInfo grid;
                grid.nodata = row.nodata;
                grid.byte_order = order.second;
                ScaleSettings s;
                s.scale = true;
                s.normalize = row.normalize;
                s.min_value = row.min_value;
                s.coefficient = row.coefficient;
                s.clamp = row.clamp;
                s.clamp_low = row.clamp_low;
                s.clamp_high = row.clamp_high;
                const PixelRule rule = make_pixel_rule(grid, s);
                // Builds the pixel one sample at a time from scaled_value, independently of the
                // kernels. No clamp is applied here, so in the clamping rows scaled_value must
                // itself honour the clamp settings in s. No-data is tested first and gives the
                // level 0 whatever the settings are.
                auto expected = [&](std::size_t i) {
                    const unsigned w = all[i] == row.nodata ? 0 : scaled_value(all[i], s);
                    const char low = static_cast<char>(w & 0xFF), high = static_cast<char>(w >> 8);
                    switch (layout) {
                    case PixelLayout::bgr24: return std::string{'\0', low, high};
                    case PixelLayout::word_le: return std::string{low, high};
                    case PixelLayout::word_be: return std::string{high, low};
                    }
                    // The switch returns for each of the three layouts, but a compiler may not
                    // assume that an enum holds just its named values, so the lambda needs a
                    // return here too.
                    return std::string();
                };
                // Counts what the kernel should report for samples first to end - 1. A sample
                // equal to either limit is not clamped, and no-data is left out even where it lies
                // outside the range, as -32768 does in the "clamped -s" row.
                auto clamped_between = [&](std::size_t first, std::size_t end) {
                    std::int64_t n = 0;
                    for (std::size_t i = first; i < end; ++i)
                        n += row.clamp && all[i] != row.nodata && (all[i] < row.clamp_low || all[i] > row.clamp_high);
                    return n;
                };
                std::vector<unsigned char> out(all.size() * bytes);
                EXPECT_EQ(convert_row_with(kernel.second, bytes_of(in), static_cast<std::int64_t>(all.size()), rule,
                                           layout, out.data()),
                          clamped_between(0, all.size()));
                // The first wrong pixel ends the test; going on could print tens of thousands of
                // failures for a single fault in a kernel.
                for (std::size_t i = 0; i < all.size(); ++i)
                    ASSERT_EQ(std::string(reinterpret_cast<char*>(&out[bytes * i]), bytes), expected(i)) << all[i];
                // The same levels computed elsewhere and laid out alone.
                std::vector<std::uint16_t> levels(all.size());
                // These levels are plain 16-bit numbers, so the byte order of the input no longer
                // matters to pack_levels; the layout alone decides how they are written.
                for (std::size_t i = 0; i < all.size(); ++i)
                    levels[i] = static_cast<std::uint16_t>(all[i] == row.nodata ? 0 : scaled_value(all[i], s));
                std::vector<unsigned char> packed(all.size() * bytes);
                pack_levels(levels.data(), static_cast<std::int64_t>(levels.size()), layout, packed.data());
                // Converting directly and packing separately computed levels have to agree byte
                // for byte, so a change to one path's layout has to be made in the other as well.
                ASSERT_EQ(packed, out);
                // Rows of 0 to 40 samples (two and a half of the widest
                // vector step) starting at an odd sample; the byte past the
                // row stays untouched. They start below the clamping range
                // where there is one, so that the tails clamp too.
                const std::size_t start =
                    row.clamp && row.clamp_low > -32768 ? static_cast<std::size_t>(row.clamp_low + 32768 - 13)
                                                        : std::size_t{32768 - 10 + 7};
                // With clamp_low = 0, start is 0 + 32768 - 13 = 32755, the sample -13, so the
                // first 13 samples of a row are clamped and the rest are not. Without a usable
                // lower limit start is 32765, the sample -3. A limit of -32768 has to take that
                // branch, since subtracting 13 from its index 0 would go below the array.
                for (std::size_t count = 0; count <= 40; ++count) {
                    // For a count of 0 this holds the guard byte alone, so the kernel must write
                    // nothing at all and report no clamped sample.
                    std::vector<unsigned char> part(count * bytes + 1, 0xAA);
                    // Two bytes of input per sample, whatever the layout. An odd start also puts
                    // the input off any 4-byte or wider boundary relative to the string's buffer,
                    // so the loads cannot count on alignment.
                    EXPECT_EQ(convert_row_with(kernel.second, bytes_of(in) + 2 * start,
                                               static_cast<std::int64_t>(count), rule, layout, part.data()),
                              clamped_between(start, start + count))
                        << count;
                    for (std::size_t i = 0; i < count; ++i)
                        ASSERT_EQ(std::string(reinterpret_cast<char*>(&part[bytes * i]), bytes), expected(start + i))
                            << count;
                    ASSERT_EQ(part[count * bytes], 0xAA) << count;
                }
            }
        }
    }
}

TEST(ConvertRow, ClampedCountOfALongRowIsExact) {
    // A row far longer than any kernel can count in narrow lanes without
    // adding up: mostly samples inside the range, every seventh one above
    // it, one no-data sample. The count must neither wrap nor drift.
    const std::int64_t count = 600000;
    std::vector<std::int32_t> samples(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = i % 7 == 0 ? 5000 : 500;
    // Index 12345 is 7 x 1763 + 4, so this replaces a 500 and not one of the clamped samples. As
    // -9999 lies below clamp_low, a kernel that counted it would report 85716.
    samples[12345] = -9999;  // no-data, not counted
    const std::string big_endian = grid_bytes(samples);
    ScaleSettings s;
    s.scale = s.normalize = s.clamp = true;
    s.min_value = 0;
    s.clamp_low = 0;
    s.clamp_high = 1000;
    // 65 is 65535 / 1001 with the fraction dropped, 1001 being the number of values in 0..1000;
    // the top level is then 1000 x 65 + 1 = 65001, which still fits 16 bits.
    s.coefficient = 65;
    for (const auto& kernel : all_kernels) {
        for (const auto& order : both_orders) {
            SCOPED_TRACE(std::string(kernel.first) + " " + order.first);
            GridInfo grid;
            grid.byte_order = order.second;
            const std::string in = stored_as(big_endian, order.second);
            std::vector<unsigned char> out(static_cast<std::size_t>(count) * 3);
            // 0, 7, ..., 599998: 85715 samples.
            EXPECT_EQ(convert_row_with(kernel.second, bytes_of(in), count, make_pixel_rule(grid, s),
                                       PixelLayout::bgr24, out.data()),
                      85715);
            // The last two pixels of the row: 599998 = 7 x 85714 holds a 5000, clamped to 1000 and
            // written as 65001, and 599999 holds a 500, written as 32501.
            EXPECT_EQ(std::string(reinterpret_cast<char*>(&out[3 * 599998]), 6), hex("00 E9 FD  00 F5 7E"));
            EXPECT_EQ(std::string(reinterpret_cast<char*>(&out[3 * 12345]), 3), hex("00 00 00"));
        }
    }
}

TEST(ScanRow, SkipsNodataAndKeepsExtremes) {
    struct Row { const char* name; std::vector<std::int32_t> samples; std::int32_t nodata, min_value, max_value; };
    // A row without valid samples is reported as an inverted range, minimum 32767 above maximum
    // -32768, which no real sample can produce. The no-data rows at the top and bottom use those
    // same two numbers as no-data, so a kernel that replaces no-data by a neutral value must not
    // let it through as an extreme. 65535 shares its low 16 bits with -1 and must not hide it.
    const Row rows[] = {
        {"mixed", {12, -9999, 2950, 300, -3}, -9999, -3, 2950},
        {"only no-data", {-9999, -9999}, -9999, 32767, -32768},
        {"full range", {32767, -32768}, -9999, -32768, 32767},
        {"no-data 0", {0, 5, 0}, 0, 5, 5},
        {"no-data beyond 16 bits", {-32768, 100}, -32769, -32768, 100},
        {"no-data with the same low bits", {-1, 7}, 65535, -1, 7},
        {"no-data at the top", {32767, 4, 32767}, 32767, 4, 4},
        {"no-data at the bottom", {-32768, 4, -32768}, -32768, 4, 4},
        {"extremes valid in a long row", {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, -32768, 32767},
         -9999, -32768, 32767},
        {"empty", {}, -9999, 32767, -32768},
    };
    // Each row also padded to 40 samples by repeating its first sample, so
    // that the vector steps and their tails both see every case.
    for (const auto& kernel : all_kernels) {
        for (const auto& order : both_orders) {
            for (const Row& row : rows) {
                // The row's own length is mostly too short for a vector step, while 40 samples
                // fill whole steps and leave the original samples at the end.
                for (std::size_t length : {row.samples.size(), std::size_t{40}}) {
                    SCOPED_TRACE(std::string(kernel.first) + " " + order.first + " " + row.name + " " +
                                 std::to_string(length));
                    // Padding goes in front and repeats a sample already present, so the expected
                    // extremes stay the same. The empty row has nothing to repeat and is simply
                    // run twice as it is.
                    std::vector<std::int32_t> samples = row.samples;
                    while (!samples.empty() && samples.size() < length) samples.insert(samples.begin(), samples[0]);
                    const std::string in = stored_as(grid_bytes(samples), order.second);
                    ValueRange range;
                    GridInfo grid;
                    grid.nodata = row.nodata;
                    grid.byte_order = order.second;
                    scan_row_with(kernel.second, bytes_of(in), static_cast<std::int64_t>(samples.size()),
                                  make_scan_rule(grid), range);
                    EXPECT_EQ(range.min_value, row.min_value);
                    EXPECT_EQ(range.max_value, row.max_value);
                    // The census finds the same range and counts each kind.
                    ValueCensus census;
                    census_row_with(kernel.second, bytes_of(in), static_cast<std::int64_t>(samples.size()),
                                    make_scan_rule(grid), census);
                    EXPECT_EQ(census.range.min_value, row.min_value);
                    EXPECT_EQ(census.range.max_value, row.max_value);
                    // Counted after padding, because repeating a first sample that is no-data
                    // raises the number: "no-data 0" has 2 of 3 as it stands and 39 of 40 when
                    // padded. The comparison is on 32-bit values, so a no-data value beyond 16
                    // bits counts none.
                    const auto nodata = static_cast<std::int64_t>(
                        std::count(samples.begin(), samples.end(), row.nodata));
                    EXPECT_EQ(census.nodata_samples, nodata);
                    EXPECT_EQ(census.valid_samples, static_cast<std::int64_t>(samples.size()) - nodata);
                }
            }
        }
    }
}

TEST(ScanRow, EveryValueThroughEveryKernelInBothByteOrders) {
    // All 65536 values in rows of 53 consecutive ones, every other row
    // reversed, so that each value passes through the vector steps and the
    // tails; the no-data value sits inside one of the rows.
    const std::int32_t nodata = 1234;
    const std::size_t width = 53;
    for (const auto& kernel : all_kernels) {
        for (const auto& order : both_orders) {
            SCOPED_TRACE(std::string(kernel.first) + " " + order.first);
            GridInfo grid;
            grid.nodata = nodata;
            grid.byte_order = order.second;
            // 65536 = 1236 x 53 + 28, so the last row is a short one of 28 values; the inner
            // loop's test against 32767 ends it there.
            for (std::int32_t first = -32768; first <= 32767; first += static_cast<std::int32_t>(width)) {
                std::vector<std::int32_t> samples;
                for (std::int32_t v = first; v <= 32767 && samples.size() < width; ++v) samples.push_back(v);
                // The remainder of a negative odd number is -1 in C++, hence the comparison with 0
                // and not with 1. Division truncates towards zero, so the neighbouring rows that
                // start at -14 and 39 both have quotient 0 and both stay in ascending order.
                if ((first / static_cast<std::int32_t>(width)) % 2 != 0) std::reverse(samples.begin(), samples.end());
                std::int32_t lo = 32767, hi = -32768;
                for (std::int32_t v : samples)
                    if (v != nodata) lo = std::min(lo, v), hi = std::max(hi, v);
                const std::string in = stored_as(grid_bytes(samples), order.second);
                ValueRange range;
                scan_row_with(kernel.second, bytes_of(in), static_cast<std::int64_t>(samples.size()),
                              make_scan_rule(grid), range);
                ASSERT_EQ(range.min_value, lo) << first;
                ASSERT_EQ(range.max_value, hi) << first;
                ValueCensus census;
                census_row_with(kernel.second, bytes_of(in), static_cast<std::int64_t>(samples.size()),
                                make_scan_rule(grid), census);
                ASSERT_EQ(census.range.min_value, lo) << first;
                ASSERT_EQ(census.range.max_value, hi) << first;
                // 1234 falls inside the row 1205..1257, so skipping it changes neither extreme;
                // this count is what shows that it was recognised. In the other rows it must be 0.
                const std::int64_t nodata_here = std::count(samples.begin(), samples.end(), nodata);
                ASSERT_EQ(census.nodata_samples, nodata_here) << first;
            }
        }
    }
}

// The 16-bit lane counters are folded before they overflow: a long row of
// no-data alone, and one with no no-data at all.
TEST(CensusRow, LongRowsCountEverySample) {
    // With 16 lanes of 16 bits, 3 x 32768 steps add 98304 to a lane, more than the 65535 it can
    // hold; with 8 lanes it would be twice that. The extra 37 samples leave a remainder after the
    // full steps.
    const std::int64_t length = 3 * 32768 * 16 + 37;
    for (const auto& kernel : all_kernels) {
        for (const std::int32_t sample : {-9999, 17}) {
            SCOPED_TRACE(std::string(kernel.first) + " " + std::to_string(sample));
            // The samples are big-endian and the grid below keeps its default settings, under
            // which -9999 is no-data and 17 is valid. One run therefore fills the no-data count
            // and the other leaves it at 0.
            const std::string in = grid_bytes(std::vector<std::int32_t>(static_cast<std::size_t>(length), sample));
            GridInfo grid;
            ValueCensus census;
            census_row_with(kernel.second, bytes_of(in), length, make_scan_rule(grid), census);
            EXPECT_EQ(census.nodata_samples, sample == -9999 ? length : 0);
            EXPECT_EQ(census.valid_samples, sample == -9999 ? 0 : length);
        }
    }
}

TEST(ComputeCoefficient, Table) {
    struct Row {
        const char* name;
        std::int32_t min_value, max_value;
        bool normalize;
        std::int32_t applied_min, coefficient;
        bool nodata_area;
    };
    // Without normalising the coefficient is 65535 / maximum, truncated towards zero: 65535 / -10
    // gives -6553, and a maximum of 0 gives 1 instead of a division by zero. With it the divisor
    // is the number of values, maximum - minimum + 1: 65535 / 256 = 255 for 0..255, and 65535 /
    // 65536 = 0 for the full span, where valid samples all end at level 1.
    const Row rows[] = {
        {"-s top 4000", 0, 4000, false, 0, 16, false},
        {"-s top 1", 1, 1, false, 0, 65535, false},
        {"-s top 21846 truncates", 0, 21846, false, 0, 2, false},
        {"-s all negative", -50, -10, false, 0, -6553, false},
        {"-s top 0 keeps 1", -20, 0, false, 0, 1, false},
        {"-s applies minimum 0", -5, 4000, false, 0, 16, false},
        {"-n -10..1000", -10, 1000, true, -10, 64, false},
        {"-n 0..255", 0, 255, true, 0, 255, false},
        {"-n 0..1", 0, 1, true, 0, 32767, false},
        {"-n full 16-bit span", -32768, 32767, true, -32768, 0, false},
        {"-n one sample", 77, 77, true, 77, 65535, false},
        {"-n top 0", -20, 0, true, -20, 3120, false},
        {"no valid sample -n", 32767, -32768, true, 32767, 1, true},
        {"no valid sample -s", 32767, -32768, false, 32767, 1, true},
        {"-s single sample 32767", 32767, 32767, false, 0, 2, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The inverted range that a scan leaves when it finds no valid sample goes in unchanged.
        // It must be caught before the formulas: it yields coefficient 1 and nodata_area, and its
        // minimum comes back as 32767 even without normalising, where other rows get 0.
        const Coefficient c = compute_coefficient(row.min_value, row.max_value, row.normalize);
        EXPECT_EQ(c.min_value, row.applied_min);
        EXPECT_EQ(c.coefficient, row.coefficient);
        EXPECT_EQ(c.nodata_area, row.nodata_area);
    }
}

TEST(GridReader, RowOffsetsAreSixtyFourBit) {
    EXPECT_EQ(row_offset(4800, 0), 0u);
    EXPECT_EQ(row_offset(4800, 2), 19200u);
    // 40000 x 2 x 29999 = 2399920000 is above 2147483647, so the product has to be widened before
    // multiplying and not after.
    EXPECT_EQ(row_offset(40000, 29999), 2399920000ull);
    // The largest 32-bit arguments give 2^63 - 2^33 + 2, which still fits a signed 64-bit file
    // offset, so the multiplication itself needs no overflow check for non-negative arguments.
    EXPECT_EQ(row_offset(2147483647, 2147483647), 2ull * 2147483647ull * 2147483647ull);
}

}  // namespace
