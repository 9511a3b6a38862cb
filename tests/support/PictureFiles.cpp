// The PNG fixtures of PictureFiles.h, the colour profile they carry, and
// the files they go into; the other formats are in PhotoFormats.cpp.
#include "PictureFiles.h"

#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// The encoders' errors end the test run loudly: a fixture that cannot be
// made is a broken test, not a case.
void pngAbort(png_structp /*png*/, png_const_charp message) {
    // libpng requires that its error callback does not return. Aborting meets that, and is why
    // makePng and pngIccProfile set up no setjmp.
    std::fprintf(stderr, "libpng, making a fixture: %s\n", message);
    std::abort();
}

void pngAppend(png_structp png, png_bytep data, png_size_t length) {
    auto* bytes = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    bytes->insert(bytes->end(), data, data + length);
}

// Memory has nothing to flush, but a callback is still given: for a null one libpng would use its
// own, which takes the io pointer for a FILE.
void pngNoFlush(png_structp /*png*/) {}

int channelsOf(int colourType) {
    switch (colourType) {
        case PNG_COLOR_TYPE_GRAY: return 1;
        case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
        case PNG_COLOR_TYPE_RGB: return 3;
        case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
        default: return 1;  // palette index
    }
}

// Sample `channel` of pixel `i` in the file's own units.
unsigned sampleOf(int i, int channel, int bitDepth) {
    // A factor and an offset for each channel, so that channels of one pixel follow different
    // sequences.
    static const unsigned kFactors[4][2] = {{37, 11}, {59, 3}, {83, 101}, {53, 7}};
    // Pixel 10 of channel 0 gives 10 * 37 + 11 = 381: 125 in 8 bits, 125 * 257 = 32125 in 16 bits,
    // and 1 in 1 bit.
    const unsigned base = (static_cast<unsigned>(i) * kFactors[channel][0] + kFactors[channel][1]);
    if (bitDepth == 16) {
        // Multiples of 257 scale to 8 bits exactly.
        return (base % 256) * 257;
    }
    return base % (1U << bitDepth);
}

uint8_t to8(unsigned value, int bitDepth) {
    if (bitDepth == 16) {
        return static_cast<uint8_t>(value / 257);
    }
    // For depths 1, 2, 4 and 8 the maximum divides 255, so nothing is lost: 5 in 4 bits is 5 * 255
    // / 15 = 85.
    return static_cast<uint8_t>(value * 255 / ((1U << bitDepth) - 1));
}

// `index` counts samples along the row, not pixels. Sixteen-bit samples go high byte first, and
// small ones fill each byte from its high bits.
void putSample(std::vector<uint8_t>& row, int index, unsigned value, int bitDepth) {
    if (bitDepth == 16) {
        row[static_cast<size_t>(index) * 2] = static_cast<uint8_t>(value >> 8);
        row[static_cast<size_t>(index) * 2 + 1] = static_cast<uint8_t>(value);
    } else if (bitDepth == 8) {
        row[static_cast<size_t>(index)] = static_cast<uint8_t>(value);
    } else {
        const int perByte = 8 / bitDepth;
        // In 2 bits, sample 5 is the second in byte 1, so its shift is 8 - 2 * (1 + 1) = 4. The
        // bits are ORed in, so the row must start out zeroed.
        const int shift = 8 - bitDepth * (index % perByte + 1);
        row[static_cast<size_t>(index / perByte)] |= static_cast<uint8_t>(value << shift);
    }
}

// Writes big-endian, as both PNG and ICC store numbers, over four bytes that must already exist.
void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    bytes[at] = static_cast<uint8_t>(value >> 24);
    bytes[at + 1] = static_cast<uint8_t>(value >> 16);
    bytes[at + 2] = static_cast<uint8_t>(value >> 8);
    bytes[at + 3] = static_cast<uint8_t>(value);
}

// The reading position in a buffer that is borrowed, so the vector must outlive the read.
struct PngInput {
    const std::vector<uint8_t>* bytes;
    size_t offset;
};

void pngTake(png_structp png, png_bytep out, png_size_t length) {
    auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
    // The offset never passes the size, so the subtraction cannot wrap. png_error does not return,
    // so the copy below runs only when enough bytes remain.
    if (input->bytes->size() - input->offset < length) {
        png_error(png, "truncated");
    }
    std::memcpy(out, input->bytes->data() + input->offset, length);
    input->offset += length;
}

}  // namespace

// Fills the packed rows and the expected RGBA in one pass from the same sample values, then has
// libpng write the rows. The expectation is thus computed without decoding the file.
std::vector<uint8_t> makePng(const PngRecipe& recipe, int width, int height,
                             std::vector<uint8_t>* expectedRgba) {
    std::vector<uint8_t> bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngAbort, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &bytes, pngAppend, pngNoFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
                 recipe.bitDepth, recipe.colourType,
                 recipe.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);

    const bool palette = recipe.colourType == PNG_COLOR_TYPE_PALETTE;
    // One entry for each index the depth can hold, 16 for 4 bits; other colour types leave both
    // tables empty.
    const int entries = palette ? 1 << recipe.bitDepth : 0;
    std::vector<png_color> colours(static_cast<size_t>(entries));
    std::vector<png_byte> alphas(static_cast<size_t>(entries));
    for (int k = 0; k < entries; ++k) {
        // The casts keep the low eight bits, so larger palettes wrap around. Entry 3 is (120, 195,
        // 14) with alpha 188.
        colours[static_cast<size_t>(k)] = {static_cast<png_byte>(k * 40),
                                           static_cast<png_byte>(255 - k * 20),
                                           static_cast<png_byte>((k * 90) % 256)};
        alphas[static_cast<size_t>(k)] = static_cast<png_byte>((k * 61 + 5) % 256);
    }
    if (palette) {
        png_set_PLTE(png, info, colours.data(), entries);
    }
    // Grey and RGB transparency: the colour of pixel 0 is transparent.
    png_color_16 transparent{};
    // Kept in the file's own units, as a tRNS chunk stores it: 11 for 8-bit grey, and (11, 3, 101)
    // for 8-bit RGB.
    transparent.gray = static_cast<png_uint_16>(sampleOf(0, 0, recipe.bitDepth));
    transparent.red = static_cast<png_uint_16>(sampleOf(0, 0, recipe.bitDepth));
    transparent.green = static_cast<png_uint_16>(sampleOf(0, 1, recipe.bitDepth));
    transparent.blue = static_cast<png_uint_16>(sampleOf(0, 2, recipe.bitDepth));
    if (recipe.transparency) {
        // A palette passes a list of alphas with its length; grey and RGB pass a single colour and
        // a count of zero.
        png_set_tRNS(png, info, palette ? alphas.data() : nullptr, entries,
                     palette ? nullptr : &transparent);
    }
    if (!recipe.iccProfile.empty()) {
        png_set_iCCP(png, info, "fixture", PNG_COMPRESSION_TYPE_BASE, recipe.iccProfile.data(),
                     static_cast<png_uint_32>(recipe.iccProfile.size()));
    }

    const int channels = channelsOf(recipe.colourType);
    // Rounds up to whole bytes: 10 one-bit pixels need (10 + 7) / 8 = 2. The zeroes the rows start
    // with are what putSample relies on.
    const size_t rowBytes = (static_cast<size_t>(width) * channels * recipe.bitDepth + 7) / 8;
    std::vector<std::vector<uint8_t>> rows(static_cast<size_t>(height),
                                           std::vector<uint8_t>(rowBytes, 0));
    expectedRgba->assign(static_cast<size_t>(width) * height * 4, 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int i = y * width + x;
            uint8_t* out = &(*expectedRgba)[static_cast<size_t>(i) * 4];
            if (palette) {
                // 7 is odd and `entries` a power of two, so the indexes pass through the whole
                // palette before repeating: 1, 0, 3, 2 for four entries.
                const int index = (i * 7 + 1) % entries;
                putSample(rows[static_cast<size_t>(y)], x, static_cast<unsigned>(index),
                          recipe.bitDepth);
                const png_color& c = colours[static_cast<size_t>(index)];
                out[0] = c.red;
                out[1] = c.green;
                out[2] = c.blue;
                out[3] = recipe.transparency ? alphas[static_cast<size_t>(index)] : 255;
                continue;
            }
            unsigned samples[4] = {};
            for (int c = 0; c < channels; ++c) {
                samples[c] = sampleOf(i, c, recipe.bitDepth);
                putSample(rows[static_cast<size_t>(y)], x * channels + c, samples[c],
                          recipe.bitDepth);
            }
            const bool grey = channels <= 2;
            out[0] = to8(samples[0], recipe.bitDepth);
            out[1] = grey ? out[0] : to8(samples[1], recipe.bitDepth);
            out[2] = grey ? out[0] : to8(samples[2], recipe.bitDepth);
            const bool hasAlpha = channels == 2 || channels == 4;
            // Alpha is the last channel, index 1 for grey and 3 for RGB.
            out[3] = hasAlpha ? to8(samples[channels - 1], recipe.bitDepth) : 255;
            if (recipe.transparency && !hasAlpha) {
                // Compared before scaling, in the units of the chunk. Any pixel with the same
                // samples turns transparent, not just pixel 0: in 1-bit grey that is every pixel
                // with the value 1.
                const bool matches = grey ? samples[0] == transparent.gray
                                          : samples[0] == transparent.red &&
                                                samples[1] == transparent.green &&
                                                samples[2] == transparent.blue;
                out[3] = matches ? 0 : 255;
            }
        }
    }
    // png_write_image wants the whole picture as row pointers and makes the Adam7 passes from them
    // itself when interlacing is on.
    std::vector<png_bytep> pointers;
    pointers.reserve(rows.size());
    for (auto& row : rows) {
        pointers.push_back(row.data());
    }
    png_write_info(png, info);
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

std::vector<uint8_t> minimalIccProfile() {
    // The header, a tag table, the media white point, and a private tag of
    // noise: libpng reads an iCCP chunk of under 92 bytes as too short, and
    // the rest would compress to less.
    constexpr uint32_t kNoise = 256;
    // 128 bytes of header and 4 of tag count, two entries of 12, and 4 of padding put the first
    // tag's data at 160. The 20-byte white point ends at 180, and the noise brings the total to
    // 436.
    constexpr uint32_t kSize = 132 + 4 + 2 * 12 + 20 + kNoise;
    std::vector<uint8_t> profile(kSize, 0);
    put32(profile, 0, kSize);
    put32(profile, 8, 0x02100000);  // version 2.1
    std::memcpy(&profile[12], "mntr", 4);
    std::memcpy(&profile[16], "RGB ", 4);
    std::memcpy(&profile[20], "XYZ ", 4);
    std::memcpy(&profile[36], "acsp", 4);
    // These are fixed-point numbers with 16 fraction bits: 0xf6d6 is 63190 / 65536, about 0.9642,
    // and 0x00010000 is 1.
    put32(profile, 68, 0x0000f6d6);  // D50 illuminant
    put32(profile, 72, 0x00010000);
    put32(profile, 76, 0x0000d32d);
    put32(profile, 128, 2);  // tags
    std::memcpy(&profile[132], "wtpt", 4);
    // Each table entry is a signature, an offset from the profile's start and a length; offset and
    // length must agree with where the data is put below.
    put32(profile, 136, 160);
    put32(profile, 140, 20);
    std::memcpy(&profile[144], "priv", 4);
    put32(profile, 148, 180);
    put32(profile, 152, kNoise);
    std::memcpy(&profile[160], "XYZ ", 4);
    put32(profile, 168, 0x0000f6d6);
    put32(profile, 172, 0x00010000);
    put32(profile, 176, 0x0000d32d);
    // A fixed seed gives the same profile on each run. The product wraps as unsigned arithmetic,
    // and the byte comes from bits 16 to 23 because the low bits of such a generator repeat
    // quickly.
    uint32_t noise = 12345;
    for (uint32_t i = 0; i < kNoise; ++i) {
        noise = noise * 1103515245U + 12345U;
        profile[180 + i] = static_cast<uint8_t>(noise >> 16);
    }
    return profile;
}

// Reads only the chunks ahead of the pixels, so damaged pixel data goes unnoticed. Bytes that
// libpng rejects on the way end the run through pngAbort.
std::vector<uint8_t> pngIccProfile(const std::vector<uint8_t>& bytes) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngAbort, nullptr);
    png_infop info = png_create_info_struct(png);
    PngInput input{&bytes, 0};
    png_set_read_fn(png, &input, pngTake);
    png_read_info(png, info);
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    std::vector<uint8_t> result;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &length) != 0) {
        // The profile belongs to libpng and goes away with the read structure, so it is copied
        // first.
        result.assign(profile, profile + length);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return result;
}

std::vector<uint8_t> withPngSize(std::vector<uint8_t> png, uint32_t width, uint32_t height) {
    // Signature (8), then the IHDR chunk: length (4), type (4), 13 bytes of
    // data from offset 16, and the CRC of type and data at offset 29.
    put32(png, 16, width);
    put32(png, 20, height);
    // Computed after both sizes are in place, over 17 bytes from offset 12: the 4 of the type and
    // the 13 of data. The PNG must have at least 33 bytes.
    put32(png, 29, static_cast<uint32_t>(crc32(0, &png[12], 17)));
    return png;
}

// The header's data starts at 16; width and height take 8 bytes and the bit depth one, which puts
// the colour type at 25. Shorter input gives -1.
int pngColourType(const std::vector<uint8_t>& png) { return png.size() > 25 ? png[25] : -1; }

// A file that cannot be opened reads as empty, the same as an empty file.
std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}
