// The fixtures of PictureFiles.h in the formats photographs come in besides
// PNG: JPEG (libjpeg-turbo), WebP (libwebp), TIFF (libtiff), and HEIC and
// AVIF (libheif).
#include "PictureFiles.h"

#include <jpeglib.h>
#include <libheif/heif.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// Offsets inside the block count from the 'M', 'M', not from "Exif", so the 8 points just past the
// eight-byte TIFF header. A SHORT sits at the left of its four-byte value field: orientation 6 is
// stored as 0, 6, 0, 0. The whole block is 32 bytes.
std::vector<uint8_t> exifWithOrientation(int orientation) {
    std::vector<uint8_t> exif = {'E', 'x', 'i', 'f', 0, 0,
                                 // TIFF header, big-endian, first IFD at 8
                                 'M', 'M', 0, 0x2a, 0, 0, 0, 8,
                                 // one entry: Orientation, SHORT, 1 value
                                 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0,
                                 static_cast<uint8_t>(orientation), 0, 0,
                                 // no next IFD
                                 0, 0, 0, 0};
    return exif;
}

}  // namespace

// Draws the picture one scanline at a time, looking up the block each pixel falls in. `columns`
// and `block` must be above zero, `colours` must not be empty, and each colour needs as many
// values as the kind has components. The standard error manager prints a libjpeg error and exits
// the process, so no call here is checked.
std::vector<uint8_t> makeJpeg(JpegKind kind, const std::vector<std::vector<uint8_t>>& colours,
                              int columns, int block, int orientation,
                              const std::vector<uint8_t>& iccProfile) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the buffer, may replace it as it grows, and sets the final pointer and
    // size when compression finishes.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    // Rounds up so that a part-filled last row is kept: 5 colours in 2 columns give (5 + 2 - 1) /
    // 2 = 3 rows.
    const int rowsOfBlocks = static_cast<int>((colours.size() + columns - 1) / columns);
    cinfo.image_width = static_cast<JDIMENSION>(columns * block);
    cinfo.image_height = static_cast<JDIMENSION>(rowsOfBlocks * block);
    const int components = kind == JpegKind::Grey ? 1 : kind == JpegKind::Cmyk ? 4 : 3;
    cinfo.input_components = components;
    cinfo.in_color_space = kind == JpegKind::Grey   ? JCS_GRAYSCALE
                           : kind == JpegKind::Cmyk ? JCS_CMYK
                                                    : JCS_RGB;
    // The defaults depend on in_color_space, so it is set before this call. They also fill in
    // comp_info and the sampling factors, so the changes below have to follow it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 100, TRUE);
    // Full chroma resolution, so that flat blocks keep their colours.
    for (int c = 0; c < cinfo.num_components; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    if (kind == JpegKind::Progressive) {
        jpeg_simple_progression(&cinfo);
    }
    // Extra markers can only be written between this call and the first scanline; the EXIF block
    // and the profile therefore go in here.
    jpeg_start_compress(&cinfo, TRUE);
    if (orientation > 0) {
        const std::vector<uint8_t> exif = exifWithOrientation(orientation);
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, exif.data(),
                          static_cast<unsigned int>(exif.size()));
    }
    if (!iccProfile.empty()) {
        jpeg_write_icc_profile(&cinfo, iccProfile.data(),
                               static_cast<unsigned int>(iccProfile.size()));
    }
    std::vector<uint8_t> row(static_cast<size_t>(cinfo.image_width) * components);
    while (cinfo.next_scanline < cinfo.image_height) {
        // With 2 columns of 8-pixel blocks, scanline 9 is in block row 1, and x = 10 in block
        // column 1, so the index is 1 * 2 + 1 = 3. Given only three colours, that index is past
        // the end and the last colour fills the gap.
        const int blockRow = static_cast<int>(cinfo.next_scanline) / block;
        for (int x = 0; x < static_cast<int>(cinfo.image_width); ++x) {
            const auto index = static_cast<size_t>(blockRow) * columns + x / block;
            const std::vector<uint8_t>& colour =
                index < colours.size() ? colours[index] : colours.back();
            for (int c = 0; c < components; ++c) {
                row[static_cast<size_t>(x) * components + c] = colour[static_cast<size_t>(c)];
            }
        }
        JSAMPROW pointer = row.data();
        // This call advances next_scanline, which is what ends the loop.
        jpeg_write_scanlines(&cinfo, &pointer, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // Only after jpeg_finish_compress are pointer and size final. Destroying the compressor does
    // not release this memory, which came from malloc and so goes back through free once copied.
    std::vector<uint8_t> bytes(buffer, buffer + size);
    std::free(buffer);
    return bytes;
}

// Encodes the pixels first and wraps the result in a container with extra chunks only if the
// recipe asks for any. `rgba` must hold width * 4 bytes for each row, without padding.
std::vector<uint8_t> makeWebp(const WebpRecipe& recipe, int width, int height,
                              const uint8_t* rgba) {
    uint8_t* encoded = nullptr;
    const size_t size = recipe.lossless
                            ? WebPEncodeLosslessRGBA(rgba, width, height, width * 4, &encoded)
                            : WebPEncodeRGBA(rgba, width, height, width * 4,
                                             static_cast<float>(recipe.quality), &encoded);
    // Both encoders report failure as a size of zero.
    if (size == 0) {
        throw std::runtime_error("libwebp, making a fixture: cannot encode");
    }
    std::vector<uint8_t> bytes(encoded, encoded + size);
    WebPFree(encoded);
    if (recipe.iccProfile.empty() && recipe.exif.empty()) {
        return bytes;
    }
    const WebPData image{bytes.data(), bytes.size()};
    // The 0 makes the mux refer to `bytes` instead of copying them, so `bytes` must stay untouched
    // until the mux is deleted.
    WebPMux* mux = WebPMuxCreate(&image, 0);
    const WebPData icc{recipe.iccProfile.data(), recipe.iccProfile.size()};
    const WebPData exif{recipe.exif.data(), recipe.exif.size()};
    WebPData assembled{};
    // The chain stops at the first step that fails, and an empty profile or EXIF block counts as
    // done without adding a chunk.
    const bool ok =
        mux != nullptr &&
        (recipe.iccProfile.empty() || WebPMuxSetChunk(mux, "ICCP", &icc, 1) == WEBP_MUX_OK) &&
        (recipe.exif.empty() || WebPMuxSetChunk(mux, "EXIF", &exif, 1) == WEBP_MUX_OK) &&
        WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
    // The assembled file has memory of its own that outlives the mux. With the mux gone, `bytes`
    // can be overwritten below, and the assembled data is then released separately.
    WebPMuxDelete(mux);
    if (!ok) {
        throw std::runtime_error("libwebpmux, making a fixture: cannot add the chunks");
    }
    bytes.assign(assembled.bytes, assembled.bytes + assembled.size);
    WebPDataClear(&assembled);
    return bytes;
}

namespace {

// The pixel of `rgba` as the recipe's samples, and what they read back as.
void tiffSamples(const TiffRecipe& recipe, const uint8_t* pixel, uint8_t* row, uint8_t* expected) {
    const bool grey = recipe.channels <= 2;
    const bool alpha = recipe.channels == 2 || recipe.channels == 4;
    // Grey takes red for all three colours, and a layout without alpha reads back as opaque.
    uint8_t values[4] = {pixel[0], grey ? pixel[0] : pixel[1], grey ? pixel[0] : pixel[2],
                         alpha ? pixel[3] : uint8_t{255}};
    const int colours = grey ? 1 : 3;
    const unsigned top = recipe.bitsPerSample == 16 ? 65535U : 255U;
    // top / 255 is 1 for 8 bits and 257 for 16, so 128 becomes 128 or 32896, and 255 becomes the
    // full 65535.
    const unsigned alphaValue = values[3] * (top / 255U);
    for (int c = 0; c < recipe.channels; ++c) {
        // Channels past the colours hold alpha: channel 1 of a grey picture, channel 3 of an RGB
        // one.
        unsigned value = (c < colours ? values[c] : values[3]) * (top / 255U);
        if (recipe.associatedAlpha && c < colours) {
            // Premultiplies, with half of `top` added to round to nearest: in 8 bits, 200 at alpha
            // 128 is (25600 + 127) / 255 = 100. The largest 16-bit case, 65535 * 65535 + 32767,
            // still fits in 32 unsigned bits.
            value = (value * alphaValue + top / 2) / top;
        }
        if (recipe.bitsPerSample == 16) {
            // libtiff takes 16-bit samples in the machine's byte order, so the value is copied as
            // it lies in memory; memcpy also spares `row` any need for alignment.
            const uint16_t wide = static_cast<uint16_t>(value);
            std::memcpy(row + static_cast<ptrdiff_t>(c) * 2, &wide, 2);
        } else {
            row[c] = static_cast<uint8_t>(value);
        }
    }
    // Takes the values from before scaling and premultiplying, so the expectation does not carry
    // their rounding.
    std::memcpy(expected, values, 4);
}

}  // namespace

// Lets libtiff write a scratch file, then reads that back as the result. All pixels are converted
// up front by tiffSamples, so tiles and strips are cut from the same samples.
std::vector<uint8_t> makeTiff(const TiffRecipe& recipe, int width, int height, const uint8_t* rgba,
                              std::vector<uint8_t>* expectedRgba) {
    char name[] = "/tmp/picture-files-XXXXXX";
    // mkstemp replaces the X's in `name`, which is why it is a writable array; the same name later
    // serves to read and remove the file.
    const int fd = mkstemp(name);
    TIFF* tiff = fd < 0 ? nullptr : TIFFFdOpen(fd, name, "w");
    if (tiff == nullptr) {
        throw std::runtime_error("libtiff, making a fixture: cannot open a scratch file");
    }
    const int pixelBytes = recipe.channels * recipe.bitsPerSample / 8;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, recipe.bitsPerSample);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, recipe.channels);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                 recipe.channels <= 2 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    // Names the channel beyond the colours as alpha and says whether the colours are multiplied by
    // it; without the tag a reader could not tell.
    if (recipe.channels == 2 || recipe.channels == 4) {
        const uint16_t extra =
            recipe.associatedAlpha ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (recipe.orientation != 0) {
        TIFFSetField(tiff, TIFFTAG_ORIENTATION, recipe.orientation);
    }
    if (!recipe.iccProfile.empty()) {
        TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(recipe.iccProfile.size()),
                     recipe.iccProfile.data());
    }
    constexpr int kTile = 16;
    constexpr int kStripRows = 5;
    if (recipe.tiled) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, kTile);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, kTile);
    } else {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, kStripRows);
    }
    // The whole picture in the recipe's samples, then cut into its blocks.
    std::vector<uint8_t> samples(static_cast<size_t>(width) * height * pixelBytes);
    // Resized here, so the caller may pass a vector of any length, but not null.
    expectedRgba->assign(static_cast<size_t>(width) * height * 4, 0);
    for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
        tiffSamples(recipe, rgba + i * 4, &samples[i * pixelBytes], &(*expectedRgba)[i * 4]);
    }
    bool ok = true;
    if (recipe.tiled) {
        std::vector<uint8_t> tile(static_cast<size_t>(kTile) * kTile * pixelBytes);
        for (int top = 0; top < height; top += kTile) {
            for (int left = 0; left < width; left += kTile) {
                // Tiles are written whole even where they overhang the picture. In a picture 20
                // wide, the tile at left = 16 has 4 pixels of its own in each row; clearing makes
                // the rest zero instead of remnants of the tile before.
                std::fill(tile.begin(), tile.end(), 0);
                for (int y = top; y < std::min(height, top + kTile); ++y) {
                    const int across = std::min(kTile, width - left);
                    std::memcpy(&tile[static_cast<size_t>(y - top) * kTile * pixelBytes],
                                &samples[(static_cast<size_t>(y) * width + left) * pixelBytes],
                                static_cast<size_t>(across) * pixelBytes);
                }
                // After one failed write the rest are skipped, and the failure is reported only
                // once the scratch file is gone.
                ok = ok && TIFFWriteTile(tiff, tile.data(), static_cast<uint32_t>(left),
                                         static_cast<uint32_t>(top), 0, 0) >= 0;
            }
        }
    } else {
        for (int y = 0; y < height; ++y) {
            // libtiff gathers the rows into strips itself; compressed strips need them in order
            // from the top, as this loop supplies them.
            ok =
                ok && TIFFWriteScanline(tiff, &samples[static_cast<size_t>(y) * width * pixelBytes],
                                        static_cast<uint32_t>(y), 0) >= 0;
        }
    }
    // Closing flushes the last strip, writes the directory and closes the descriptor, so the file
    // is complete only after this and must not be read earlier.
    TIFFClose(tiff);
    std::vector<uint8_t> bytes = readBytes(name);
    unlink(name);
    if (!ok) {
        throw std::runtime_error("libtiff, making a fixture: cannot write the pixels");
    }
    return bytes;
}

namespace {

// Called by heif_context_write with pieces of the finished file; `user` is the vector given to
// that call, and each piece is added at its end. The message is a literal, so it stays valid after
// the return.
heif_error heifAppend(heif_context* /*context*/, const void* data, size_t size, void* user) {
    auto* bytes = static_cast<std::vector<uint8_t>*>(user);
    const auto* start = static_cast<const uint8_t*>(data);
    bytes->insert(bytes->end(), start, start + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

// Turns libheif's returned errors into exceptions, so that the one catch block in makeHeif can do
// the cleaning up after any step.
void heifCheck(const heif_error& error) {
    if (error.code != heif_error_Ok) {
        throw std::runtime_error(std::string("libheif, making a fixture: ") + error.message);
    }
}

}  // namespace

std::vector<uint8_t> makeHeif(bool avif, int width, int height, const uint8_t* rgba,
                              const std::vector<uint8_t>& iccProfile) {
    heif_context* context = heif_context_alloc();
    // Encoder and image start as null so that the catch block can release them even when the
    // failure came before they were made.
    heif_encoder* encoder = nullptr;
    heif_image* image = nullptr;
    std::vector<uint8_t> bytes;
    try {
        heifCheck(heif_context_get_encoder_for_format(
            context, avif ? heif_compression_AV1 : heif_compression_HEVC, &encoder));
        heifCheck(heif_encoder_set_lossy_quality(encoder, 90));
        heifCheck(heif_image_create(width, height, heif_colorspace_RGB,
                                    heif_chroma_interleaved_RGBA, &image));
        heifCheck(heif_image_add_plane(image, heif_channel_interleaved, width, height, 8));
        // libheif chooses the stride, which may exceed width * 4, so the rows are copied one by
        // one; a single copy would shear the picture when they differ.
        int stride = 0;
        uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
        for (int y = 0; y < height; ++y) {
            std::memcpy(plane + static_cast<size_t>(y) * stride,
                        rgba + static_cast<size_t>(y) * width * 4, static_cast<size_t>(width) * 4);
        }
        if (!iccProfile.empty()) {
            heifCheck(heif_image_set_raw_color_profile(image, "prof", iccProfile.data(),
                                                       iccProfile.size()));
        }
        heifCheck(heif_context_encode_image(context, image, encoder, nullptr, nullptr));
        heif_writer writer{1, heifAppend};
        heifCheck(heif_context_write(context, &writer, &bytes));
    } catch (...) {
        heif_image_release(image);
        heif_encoder_release(encoder);
        heif_context_free(context);
        throw;
    }
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(context);
    return bytes;
}
