// TIFF through libtiff, from and to memory: the format's record. The file
// is handed to libtiff as a mapping of the bytes already read, so that it
// reads a strip or a tile in place instead of allocating what the file's
// byte counts declare, and every allocation of its own stays under one
// limit. Only the first directory is read: the pages after it are never
// walked; its EXIF tags, and those of the directories it points to, go on
// as an EXIF block (Exif.h). The pixels go to the window a strip, or a
// band of tiles, at a time, so that the host holds no more of the picture
// than that.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Exif.h"
#include "FileOutput.h"
#include "HostError.h"
#include "Image.h"
#include "ImageCodecs.h"
#include "PictureFormat.h"

namespace {

constexpr size_t kMessageSize = kCodecMessageSize;
// libtiff's own allocations (directory arrays, codec state, the profile):
// a directory of the largest picture's strip offsets takes 8 MB.
constexpr tmsize_t kMaxTiffAllocation = tmsize_t{16} << 20;

// The bytes libtiff reads, or the bytes it writes.
struct TiffMemory {
    const uint8_t* data = nullptr;
    std::vector<uint8_t>* out = nullptr;
    uint64_t size = 0;
    uint64_t offset = 0;
    char message[kMessageSize] = {};
};

tmsize_t memoryRead(thandle_t handle, void* buffer, tmsize_t size) {
    auto* memory = static_cast<TiffMemory*>(handle);
    const uint64_t left = memory->offset < memory->size ? memory->size - memory->offset : 0;
    const auto n = static_cast<tmsize_t>(std::min<uint64_t>(left, static_cast<uint64_t>(size)));
    const uint8_t* from = memory->out != nullptr ? memory->out->data() : memory->data;
    std::memcpy(buffer, from + memory->offset, static_cast<size_t>(n));
    memory->offset += static_cast<uint64_t>(n);
    return n;
}

tmsize_t memoryWrite(thandle_t handle, void* buffer, tmsize_t size) {
    auto* memory = static_cast<TiffMemory*>(handle);
    if (memory->out == nullptr) {
        return 0;
    }
    const uint64_t end = memory->offset + static_cast<uint64_t>(size);
    if (end > memory->out->size()) {
        memory->out->resize(end);
    }
    std::memcpy(memory->out->data() + memory->offset, buffer, static_cast<size_t>(size));
    memory->offset = end;
    memory->size = std::max(memory->size, end);
    return size;
}

toff_t memorySeek(thandle_t handle, toff_t offset, int whence) {
    auto* memory = static_cast<TiffMemory*>(handle);
    uint64_t base = 0;
    if (whence == SEEK_CUR) {
        base = memory->offset;
    } else if (whence == SEEK_END) {
        base = memory->size;
    }
    memory->offset = base + offset;
    return memory->offset;
}

int memoryClose(thandle_t /*handle*/) { return 0; }

toff_t memorySize(thandle_t handle) { return static_cast<TiffMemory*>(handle)->size; }

int memoryMap(thandle_t handle, void** base, toff_t* size) {
    auto* memory = static_cast<TiffMemory*>(handle);
    if (memory->out != nullptr) {
        return 0;
    }
    *base = const_cast<uint8_t*>(memory->data);
    *size = memory->size;
    return 1;
}

void memoryUnmap(thandle_t /*handle*/, void* /*base*/, toff_t /*size*/) {}

// The first error is the one worth naming; warnings lose no pixels.
int tiffError(TIFF* /*tiff*/, void* user, const char* module, const char* format, va_list args) {
    auto* memory = static_cast<TiffMemory*>(user);
    if (memory->message[0] == '\0') {
        char text[kMessageSize];
        std::vsnprintf(text, sizeof(text), format, args);
        std::snprintf(memory->message, sizeof(memory->message), "%s%s%.200s",
                      module != nullptr ? module : "", module != nullptr ? ": " : "", text);
    }
    return 1;
}

int tiffWarning(TIFF* /*tiff*/, void* /*user*/, const char* /*module*/, const char* /*format*/,
                va_list /*args*/) {
    return 1;
}

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

TiffPtr openTiff(TiffMemory* memory, const char* mode) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxTiffAllocation);
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiffError, memory);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiffWarning, memory);
    TiffPtr tiff(TIFFClientOpenExt("picture", mode, memory, memoryRead, memoryWrite, memorySeek,
                                   memoryClose, memorySize, memoryMap, memoryUnmap, options));
    TIFFOpenOptionsFree(options);
    return tiff;
}

// How the samples of a pixel are laid out, as far as the host reads them.
struct Layout {
    int width = 0;
    int height = 0;
    int samples = 0;         // samples a pixel, with any extra ones
    int bytesPerSample = 0;  // 1 or 2
    bool grey = false;
    bool whiteIsZero = false;
    int alpha = -1;  // the sample that is alpha, or -1
    bool associated = false;
};

// Throws HostError for a layout the host does not read.
Layout readLayout(TIFF* tiff) {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t bits = 0;
    uint16_t samples = 0;
    uint16_t photometric = 0;
    uint16_t planar = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    if (TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) == 0) {
        photometric = samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    }
    if (width > kMaxPictureSide || height > kMaxPictureSide) {
        throw HostError(std::to_string(width) + "x" + std::to_string(height) + " is larger than " +
                        std::to_string(kMaxPictureSide) + " pixels a side");
    }
    Layout layout;
    layout.width = static_cast<int>(width);
    layout.height = static_cast<int>(height);
    layout.samples = samples;
    layout.bytesPerSample = bits / 8;
    layout.grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    layout.whiteIsZero = photometric == PHOTOMETRIC_MINISWHITE;
    const int colours = layout.grey ? 1 : 3;
    const bool known = (layout.grey || photometric == PHOTOMETRIC_RGB) && samples >= colours &&
                       samples <= colours + 2;
    if (!known || (bits != 8 && bits != 16) || planar != PLANARCONFIG_CONTIG) {
        throw HostError("a TIFF of " + std::to_string(bits) + "-bit samples, " +
                        std::to_string(samples) + " a pixel, photometric " +
                        std::to_string(photometric) + ", planar " + std::to_string(planar) +
                        "; this host reads 8- and 16-bit grey and RGB, with alpha, samples "
                        "interleaved");
    }
    uint16_t extraCount = 0;
    uint16_t* extra = nullptr;
    if (samples > colours && TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) != 0 &&
        extraCount > 0) {
        // An extra sample of no stated meaning is taken for alpha, as
        // other readers take it.
        layout.alpha = colours;
        layout.associated = extra[0] == EXTRASAMPLE_ASSOCALPHA;
    } else if (samples > colours) {
        layout.alpha = colours;
    }
    return layout;
}

unsigned sampleAt(const uint8_t* pixel, int index, int bytesPerSample) {
    if (bytesPerSample == 1) {
        return pixel[index];
    }
    uint16_t value = 0;
    std::memcpy(&value, pixel + static_cast<ptrdiff_t>(index) * 2,
                2);  // libtiff gives native order
    return value;
}

// `count` pixels of decoded TIFF samples as 8-bit RGBA, straight alpha.
void convertPixels(const uint8_t* from, int count, const Layout& layout, uint8_t* to) {
    const unsigned top = layout.bytesPerSample == 1 ? 255U : 65535U;
    const size_t stride = static_cast<size_t>(layout.samples) * layout.bytesPerSample;
    for (int i = 0; i < count; ++i, from += stride, to += 4) {
        const unsigned alpha =
            layout.alpha >= 0 ? sampleAt(from, layout.alpha, layout.bytesPerSample) : top;
        for (int c = 0; c < 3; ++c) {
            unsigned value = sampleAt(from, layout.grey ? 0 : c, layout.bytesPerSample);
            if (layout.whiteIsZero) {
                value = top - value;
            }
            if (layout.associated) {
                value = alpha == 0 ? 0 : std::min(top, (value * top + alpha / 2) / alpha);
            }
            to[c] = static_cast<uint8_t>((value * 255U + top / 2) / top);
        }
        to[3] = static_cast<uint8_t>((alpha * 255U + top / 2) / top);
    }
}

// How the picture is cut in the file: strips of whole rows, or tiles.
struct Blocks {
    bool tiled = false;
    uint32_t width = 0;  // pixels
    uint32_t height = 0;
    size_t pixelBytes = 0;
    size_t bytes = 0;  // of one block, decoded
};

// Throws HostError for blocks that cannot belong to the picture.
Blocks blocksOf(TIFF* tiff, const Layout& layout) {
    Blocks blocks;
    blocks.tiled = TIFFIsTiled(tiff) != 0;
    blocks.width = static_cast<uint32_t>(layout.width);
    if (blocks.tiled) {
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &blocks.width);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &blocks.height);
    } else {
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &blocks.height);
        blocks.height = std::min(blocks.height, static_cast<uint32_t>(layout.height));
    }
    // A block may overhang the picture by less than a block: tiles of
    // 64K x 64K on a picture of 16 pixels are refused before a byte is
    // allocated for them.
    const auto width = static_cast<uint32_t>(layout.width);
    const auto height = static_cast<uint32_t>(layout.height);
    if (blocks.width < 1 || blocks.height < 1 || blocks.width > 2 * kMaxPictureSide ||
        blocks.height > 2 * kMaxPictureSide ||
        (blocks.tiled && (blocks.width > 2U * width + 16 || blocks.height > 2U * height + 16))) {
        throw HostError(std::string("its ") + (blocks.tiled ? "tiles" : "strips") + " of " +
                        std::to_string(blocks.width) + "x" + std::to_string(blocks.height) +
                        " pixels do not fit a " + std::to_string(layout.width) + "x" +
                        std::to_string(layout.height) + " picture");
    }
    blocks.pixelBytes = static_cast<size_t>(layout.samples) * layout.bytesPerSample;
    blocks.bytes = static_cast<size_t>(blocks.width) * blocks.height * blocks.pixelBytes;
    return blocks;
}

// The band of blocks whose top row is `top` into `band`, one block after
// the other: a strip, or every tile across the picture.
void readBand(TIFF* tiff, const Layout& layout, const Blocks& blocks, uint32_t top,
              std::vector<uint8_t>& band) {
    for (uint32_t left = 0, i = 0; left < static_cast<uint32_t>(layout.width);
         left += blocks.width, ++i) {
        uint8_t* block = band.data() + i * blocks.bytes;
        const auto size = static_cast<tmsize_t>(blocks.bytes);
        const tmsize_t n =
            blocks.tiled
                ? TIFFReadEncodedTile(tiff, TIFFComputeTile(tiff, left, top, 0, 0), block, size)
                : TIFFReadEncodedStrip(tiff, TIFFComputeStrip(tiff, top, 0), block, size);
        if (n < 0) {
            throw HostError(std::string("its ") + (blocks.tiled ? "tile" : "strip") + " at row " +
                            std::to_string(top) + " cannot be decoded");
        }
    }
}

// The picture into `rows`, top to bottom, a band of blocks at a time: one
// buffer for the band, whatever the picture's height.
void readRows(TIFF* tiff, const Layout& layout, RowWindow& rows) {
    const Blocks blocks = blocksOf(tiff, layout);
    const auto width = static_cast<uint32_t>(layout.width);
    const uint32_t across = (width + blocks.width - 1) / blocks.width;
    std::vector<uint8_t> band(across * blocks.bytes);
    for (uint32_t top = 0; top < static_cast<uint32_t>(layout.height); top += blocks.height) {
        readBand(tiff, layout, blocks, top, band);
        const uint32_t down = std::min(blocks.height, layout.height - top);
        for (uint32_t y = 0; y < down; ++y) {
            uint8_t* row = rows.row(static_cast<int>(top + y));
            if (row == nullptr) {
                throw HostError("stopped");
            }
            for (uint32_t left = 0, i = 0; left < width; left += blocks.width, ++i) {
                const uint8_t* from =
                    band.data() + i * blocks.bytes + size_t{y} * blocks.width * blocks.pixelBytes;
                convertPixels(from, static_cast<int>(std::min(blocks.width, width - left)), layout,
                              row + size_t{left} * 4);
            }
        }
    }
}

// libtiff's first error, after the host's reason, within the length a
// reason has always had.
std::string withLibtiffError(const std::string& reason, const TiffMemory& memory) {
    if (memory.message[0] == '\0') {
        return reason;
    }
    return (reason + " (" + memory.message + ")").substr(0, kCodecMessageSize - 1);
}

void tiffDecode(const DecodeInput& input, DecodedPicture* picture, RowWindow* rows) {
    TiffMemory memory;
    memory.data = input.bytes.data();
    memory.size = input.bytes.size();
    const TiffPtr tiff = openTiff(&memory, "r");
    if (tiff == nullptr) {
        throw HostError(memory.message[0] != '\0' ? memory.message : "not a readable TIFF");
    }
    const Layout layout = readLayout(tiff.get());
    picture->width = layout.width;
    picture->height = layout.height;
    picture->opaqueRowsInOrder = layout.alpha < 0;
    uint16_t turn = 1;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ORIENTATION, &turn);
    picture->orientation = turn >= 1 && turn <= 8 ? turn : 1;
    uint32_t profileSize = 0;
    void* profile = nullptr;
    if (input.profile &&
        TIFFGetField(tiff.get(), TIFFTAG_ICCPROFILE, &profileSize, &profile) != 0) {
        if (profileSize > kMaxColourProfileBytes) {
            // Dropped, not held: the picture goes on without it.
            picture->profileProblem = colourProfileOverTheLimit();
        } else {
            const auto* start = static_cast<const uint8_t*>(profile);
            picture->iccProfile.assign(start, start + profileSize);
        }
    }
    // The whole file is in `bytes`: a TIFF is never read from a tail.
    if (input.profile && !exifFromTiffFile(input.bytes, &picture->exif, &picture->exifProblem)) {
        picture->exif.clear();
    }
    if (rows != nullptr) {
        try {
            readRows(tiff.get(), layout, *rows);
        } catch (const HostError& error) {
            throw HostError(withLibtiffError(error.what(), memory));
        }
    }
}

bool tiffEncode(const ImageView& image, bool alpha, RowWindow& rows, TiffMemory* memory) {
    const TiffPtr tiff = openTiff(memory, "w");
    if (tiff == nullptr) {
        return false;
    }
    TIFF* t = tiff.get();
    const uint16_t samples = alpha ? 4 : 3;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(image.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image.height));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    // Deflate with the horizontal predictor: lossless, and what every
    // reader of the last twenty years takes.
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (alpha) {
        const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    if (image.iccProfile != nullptr && !image.iccProfile->empty()) {
        TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(image.iccProfile->size()),
                     image.iccProfile->data());
    }
    std::vector<uint8_t> row(static_cast<size_t>(image.width) * samples);
    for (int y = 0; y < image.height; ++y) {
        const uint8_t* from = rows.row(y);
        if (from == nullptr) {
            std::snprintf(memory->message, sizeof(memory->message), "stopped");
            return false;
        }
        // Copied either way: the predictor rewrites the row it is given.
        if (alpha) {
            std::memcpy(row.data(), from, row.size());
        } else {
            for (int x = 0; x < image.width; ++x) {
                std::memcpy(&row[static_cast<size_t>(x) * 3], from + static_cast<size_t>(x) * 4, 3);
            }
        }
        if (TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0) < 0) {
            return false;
        }
    }
    return TIFFWriteDirectory(t) != 0;
}

bool isTiff(const std::vector<uint8_t>& bytes) {
    return startsWith(bytes, "II*\0", 4) || startsWith(bytes, "MM\0*", 4) ||
           startsWith(bytes, "II+\0", 4) || startsWith(bytes, "MM\0+", 4);
}

// The size in a TIFF's first directory, wherever in the file it is.
DeclaredHeader scanTiffDirectory(const HeaderBytes& header) {
    DeclaredHeader declared;
    const std::vector<uint8_t>& bytes = header.bytes;
    const bool big = bytes[0] == 'I' ? bytes[2] == 0x2b : bytes[3] == 0x2b;
    const auto read = [&](size_t offset, size_t length) -> uint64_t {
        uint64_t value = 0;
        for (size_t i = 0; i < length; ++i) {
            const size_t at = bytes[0] == 'I' ? offset + length - 1 - i : offset + i;
            value = value << 8 | bytes[at];
        }
        return value;
    };
    if (!header.haveFar(big ? 16 : 8)) {
        return declared;
    }
    const uint64_t directory = big ? read(8, 8) : read(4, 4);
    const size_t countBytes = big ? 8 : 2;
    const size_t entryBytes = big ? 20 : 12;
    if (directory > kMaxPictureFileBytes || !header.haveFar(directory + countBytes)) {
        return declared;
    }
    const uint64_t entries = std::min<uint64_t>(read(directory, countBytes), 4096);
    for (uint64_t i = 0; i < entries; ++i) {
        const size_t entry = directory + countBytes + i * entryBytes;
        if (!header.haveFar(entry + entryBytes)) {
            return declared;
        }
        const uint64_t tag = read(entry, 2);
        const uint64_t type = read(entry + 2, 2);
        const size_t value = entry + (big ? 12 : 8);
        const uint64_t size = type == 3           ? read(value, 2)
                              : type == 4         ? read(value, 4)
                              : type == 16 && big ? read(value, 8)
                                                  : 0;
        const auto side = static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
        if (tag == 256) {
            declared.width = side;
        } else if (tag == 257) {
            declared.height = side;
        }
    }
    return declared;
}

class TiffFormat final : public PictureFormat {
public:
    TiffFormat()
        : PictureFormat(
              ImageFormat::Tiff, {"TIFF"}, {"tiff"}, {"tif", "tiff"},
              FormatAbilities(kRowsInOrder | kWrites | kEncodesRows | kAlpha | kIccProfile)) {}

    bool sniff(const std::vector<uint8_t>& head) const override { return isTiff(head); }

    DeclaredHeader scanHeader(const HeaderBytes& header) const override {
        return scanTiffDirectory(header);
    }

    void decode(const DecodeInput& input, DecodedPicture* picture, RowWindow* rows) const override {
        tiffDecode(input, picture, rows);
    }

    // 8-bit RGB(A), deflate-compressed, with its profile; encoded into
    // memory, as libtiff seeks back to write its directory, and then
    // written out.
    void encode(const ImageView& image, const WriteSettings& /*settings*/, bool alpha,
                RowWindow& rows, OutputFile& file, const std::string& path) const override {
        std::vector<uint8_t> encoded;
        TiffMemory memory;
        memory.out = &encoded;
        if (!tiffEncode(image, alpha, rows, &memory)) {
            throw HostError("cannot encode " + path + ": " +
                            (memory.message[0] != '\0' ? memory.message : "libtiff fails"));
        }
        file.write(encoded.data(), encoded.size());
    }
};

}  // namespace

const PictureFormat& tiffFormat() {
    static const TiffFormat format;
    return format;
}
