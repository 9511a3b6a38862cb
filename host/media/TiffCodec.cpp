// TIFF through libtiff, from and to memory. The file is handed to libtiff
// as a mapping of the bytes already read, so that it reads a strip or a
// tile in place instead of allocating what the file's byte counts declare,
// and every allocation of its own stays under one limit. Only the first
// directory is read: the pages after it are never walked.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FileOutput.h"
#include "HostError.h"
#include "Image.h"
#include "ImageCodecs.h"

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

bool readLayout(TIFF* tiff, Layout* layout, char* reason) {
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
        std::snprintf(reason, kMessageSize, "%ux%u is larger than %u pixels a side", width, height,
                      kMaxPictureSide);
        return false;
    }
    layout->width = static_cast<int>(width);
    layout->height = static_cast<int>(height);
    layout->samples = samples;
    layout->bytesPerSample = bits / 8;
    layout->grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    layout->whiteIsZero = photometric == PHOTOMETRIC_MINISWHITE;
    const int colours = layout->grey ? 1 : 3;
    const bool known = (layout->grey || photometric == PHOTOMETRIC_RGB) && samples >= colours &&
                       samples <= colours + 2;
    if (!known || (bits != 8 && bits != 16) || planar != PLANARCONFIG_CONTIG) {
        std::snprintf(reason, kMessageSize,
                      "a TIFF of %u-bit samples, %u a pixel, photometric %u, planar %u; this "
                      "host reads 8- and 16-bit grey and RGB, with alpha, samples interleaved",
                      bits, samples, photometric, planar);
        return false;
    }
    uint16_t extraCount = 0;
    uint16_t* extra = nullptr;
    if (samples > colours && TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) != 0 &&
        extraCount > 0) {
        // An extra sample of no stated meaning is taken for alpha, as
        // other readers take it.
        layout->alpha = colours;
        layout->associated = extra[0] == EXTRASAMPLE_ASSOCALPHA;
    } else if (samples > colours) {
        layout->alpha = colours;
    }
    return true;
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

// Reads the picture in blocks (strips or tiles) of `blockWidth` x
// `blockHeight` pixels, one buffer for all of them.
bool readBlocks(TIFF* tiff, const Layout& layout, uint8_t** rows, char* reason) {
    const bool tiled = TIFFIsTiled(tiff) != 0;
    uint32_t blockWidth = static_cast<uint32_t>(layout.width);
    uint32_t blockHeight = 0;
    if (tiled) {
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &blockWidth);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &blockHeight);
    } else {
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &blockHeight);
        blockHeight = std::min(blockHeight, static_cast<uint32_t>(layout.height));
    }
    // A block may overhang the picture by less than a block: tiles of
    // 64K x 64K on a picture of 16 pixels are refused before a byte is
    // allocated for them.
    const size_t pixelBytes = static_cast<size_t>(layout.samples) * layout.bytesPerSample;
    if (blockWidth < 1 || blockHeight < 1 || blockWidth > 2 * kMaxPictureSide ||
        blockHeight > 2 * kMaxPictureSide ||
        (tiled && (blockWidth > 2U * static_cast<uint32_t>(layout.width) + 16 ||
                   blockHeight > 2U * static_cast<uint32_t>(layout.height) + 16))) {
        std::snprintf(reason, kMessageSize, "its %s of %ux%u pixels do not fit a %dx%d picture",
                      tiled ? "tiles" : "strips", blockWidth, blockHeight, layout.width,
                      layout.height);
        return false;
    }
    const size_t blockBytes = static_cast<size_t>(blockWidth) * blockHeight * pixelBytes;
    std::vector<uint8_t> block(blockBytes);
    for (uint32_t top = 0; top < static_cast<uint32_t>(layout.height); top += blockHeight) {
        for (uint32_t left = 0; left < static_cast<uint32_t>(layout.width); left += blockWidth) {
            const tmsize_t n =
                tiled ? TIFFReadEncodedTile(tiff, TIFFComputeTile(tiff, left, top, 0, 0),
                                            block.data(), static_cast<tmsize_t>(blockBytes))
                      : TIFFReadEncodedStrip(tiff, TIFFComputeStrip(tiff, top, 0), block.data(),
                                             static_cast<tmsize_t>(blockBytes));
            if (n < 0) {
                std::snprintf(reason, kMessageSize, "its %s at row %u cannot be decoded",
                              tiled ? "tile" : "strip", top);
                return false;
            }
            const uint32_t across = std::min(blockWidth, layout.width - left);
            const uint32_t down = std::min(blockHeight, layout.height - top);
            for (uint32_t y = 0; y < down; ++y) {
                convertPixels(block.data() + size_t{y} * blockWidth * pixelBytes,
                              static_cast<int>(across), layout, rows[top + y] + size_t{left} * 4);
            }
        }
    }
    return true;
}

}  // namespace

bool tiffDecode(const std::vector<uint8_t>& bytes, int* width, int* height, int* orientation,
                std::vector<uint8_t>* icc, uint8_t** rows, char* reason) {
    TiffMemory memory;
    memory.data = bytes.data();
    memory.size = bytes.size();
    const TiffPtr tiff = openTiff(&memory, "r");
    Layout layout;
    if (tiff == nullptr || !readLayout(tiff.get(), &layout, reason)) {
        if (tiff == nullptr) {
            std::snprintf(reason, kMessageSize, "%s",
                          memory.message[0] != '\0' ? memory.message : "not a readable TIFF");
        }
        return false;
    }
    *width = layout.width;
    *height = layout.height;
    uint16_t turn = 1;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ORIENTATION, &turn);
    *orientation = turn >= 1 && turn <= 8 ? turn : 1;
    uint32_t profileSize = 0;
    void* profile = nullptr;
    if (icc != nullptr &&
        TIFFGetField(tiff.get(), TIFFTAG_ICCPROFILE, &profileSize, &profile) != 0) {
        if (profileSize > kMaxColourProfileBytes) {
            // Dropped, not held: the picture goes on without it.
            std::snprintf(reason, kMessageSize, "%s", colourProfileOverTheLimit().c_str());
        } else {
            const auto* start = static_cast<const uint8_t*>(profile);
            icc->assign(start, start + profileSize);
        }
    }
    if (rows != nullptr && !readBlocks(tiff.get(), layout, rows, reason)) {
        if (memory.message[0] != '\0') {
            std::snprintf(reason + std::strlen(reason), kMessageSize - std::strlen(reason), " (%s)",
                          memory.message);
        }
        return false;
    }
    return true;
}

namespace {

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

}  // namespace

void writeTiff(const ImageView& image, bool alpha, RowWindow& rows, OutputFile& file,
               const std::string& path) {
    std::vector<uint8_t> encoded;
    TiffMemory memory;
    memory.out = &encoded;
    if (!tiffEncode(image, alpha, rows, &memory)) {
        throw HostError("cannot encode " + path + ": " +
                        (memory.message[0] != '\0' ? memory.message : "libtiff fails"));
    }
    file.write(encoded.data(), encoded.size());
}
