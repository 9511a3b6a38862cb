/*
 * Makes pictures with chosen EXIF tags and reads such tags back, so that tests can compare what
 * went in with what came out. Tags become a block through libexif, and the block can go into a
 * HEIF or AVIF file; TIFF files get their tags directly through libtiff. For reading, the
 * container is told by its first bytes, its segments or chunks are walked to the EXIF data, and
 * that block is parsed. Between these functions a block travels without the six-byte Exif header,
 * which is stripped after saving and put back before parsing.
 */
#include "ExifPictures.h"

#include <libexif/exif-data.h>
#include <libheif/heif.h>
#include <tiffio.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kExifHeader[] = {'E', 'x', 'i', 'f', 0, 0};

struct ExifDataUnref {
    void operator()(ExifData* data) const { exif_data_unref(data); }
};
using ExifPointer = std::unique_ptr<ExifData, ExifDataUnref>;

// `components` counts values, not bytes: an orientation is one SHORT in a two-byte value, while
// for text the two numbers are equal.
void addEntry(ExifData* data, ExifIfd ifd, ExifTag tag, ExifFormat format, unsigned long components,
              const Bytes& value) {
    ExifEntry* entry = exif_entry_new();
    entry->tag = tag;
    entry->format = format;
    entry->components = components;
    entry->size = static_cast<unsigned int>(value.size());
    // exif_entry_new's allocator is calloc and free.
    entry->data = static_cast<unsigned char*>(std::malloc(value.size()));
    std::memcpy(entry->data, value.data(), value.size());
    exif_content_add_entry(data->ifd[ifd], entry);
    // The content holds its own reference after the add, so this gives up only the one from
    // exif_entry_new.
    exif_entry_unref(entry);
}

void addText(ExifData* data, ExifIfd ifd, ExifTag tag, const std::string& text) {
    // EXIF text includes its closing NUL, so "Abc" is stored as four bytes and four components.
    const Bytes value(text.c_str(), text.c_str() + text.size() + 1);
    addEntry(data, ifd, tag, EXIF_FORMAT_ASCII, value.size(), value);
}

std::string textOf(const ExifEntry* entry) {
    if (entry == nullptr || entry->format != EXIF_FORMAT_ASCII) {
        return "";
    }
    const auto* text = reinterpret_cast<const char*>(entry->data);
    // The terminator may be missing in a file's entry, so the search for it stops at the entry's
    // size.
    return std::string(text, strnlen(text, entry->size));
}

// Turns a libheif error into an exception; HeifPieces then frees whatever was made so far.
void check(const heif_error& error, const char* what) {
    if (error.code != heif_error_Ok) {
        throw std::runtime_error(std::string(what) + ": " + error.message);
    }
}

// The caller makes sure that four bytes exist from `at`. Each byte is widened before its shift, as
// a top byte of 0x80 or more would not fit a signed int.
uint32_t bigEndian32(const Bytes& bytes, size_t at) {
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 |
           uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

uint32_t littleEndian32(const Bytes& bytes, size_t at) {
    return uint32_t{bytes[at + 3]} << 24 | uint32_t{bytes[at + 2]} << 16 |
           uint32_t{bytes[at + 1]} << 8 | bytes[at];
}

Bytes withoutExifHeader(const uint8_t* data, size_t size) {
    if (size >= sizeof(kExifHeader) && std::memcmp(data, kExifHeader, sizeof(kExifHeader)) == 0) {
        return Bytes(data + sizeof(kExifHeader), data + size);
    }
    return Bytes(data, data + size);
}

Bytes jpegExif(const Bytes& file) {
    // Starts after the two-byte start marker. A segment's length counts its own two bytes but not
    // the marker's, so a segment at 2 with length 16 is followed by one at 20.
    for (size_t at = 2; at + 4 <= file.size() && file[at] == 0xff;) {
        const uint8_t marker = file[at + 1];
        const size_t length = size_t{file[at + 2]} << 8 | file[at + 3];
        // Compressed data follows the start of scan (0xda), so there are no more segments to step
        // through; a length that runs past the file ends the walk too.
        if (marker == 0xda || at + 2 + length > file.size()) {
            break;
        }
        // XMP uses the same APP1 marker, so the header has to match as well. The least length is
        // 8: two for the length field and six for the header.
        if (marker == 0xe1 && length >= 2 + sizeof(kExifHeader) &&
            std::memcmp(&file[at + 4], kExifHeader, sizeof(kExifHeader)) == 0) {
            return Bytes(file.begin() + static_cast<ptrdiff_t>(at + 4 + sizeof(kExifHeader)),
                         file.begin() + static_cast<ptrdiff_t>(at + 2 + length));
        }
        at += 2 + length;
    }
    return {};
}

Bytes pngExif(const Bytes& file) {
    // The signature takes 8 bytes, and each chunk adds 12 to its data for length, type and CRC: an
    // IHDR of 13 bytes at 8 puts the next chunk at 33.
    for (size_t at = 8; at + 12 <= file.size();) {
        const size_t length = bigEndian32(file, at);
        if (at + 12 + length > file.size()) {
            break;
        }
        if (std::memcmp(&file[at + 4], "eXIf", 4) == 0) {
            return Bytes(file.begin() + static_cast<ptrdiff_t>(at + 8),
                         file.begin() + static_cast<ptrdiff_t>(at + 8 + length));
        }
        at += 12 + length;
    }
    return {};
}

Bytes webpExif(const Bytes& file) {
    for (size_t at = 12; at + 8 <= file.size();) {
        const size_t length = littleEndian32(file, at + 4);
        if (at + 8 + length > file.size()) {
            break;
        }
        // The block may come with or without the Exif header here, so both forms are brought to
        // the same one.
        if (std::memcmp(&file[at], "EXIF", 4) == 0) {
            return withoutExifHeader(&file[at + 8], length);
        }
        // RIFF pads odd chunks to an even size without counting the padding: a length of 5 takes 8
        // + 5 + 1 = 14 bytes.
        at += 8 + length + (length & 1);
    }
    return {};
}

// Owns the libheif objects of one file, so that an exception at any step frees them. Pieces not
// yet made stay null, and copying is ruled out because two owners would free the same objects
// twice.
struct HeifPieces {
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    heif_image* image = nullptr;
    heif_image_handle* handle = nullptr;
    heif_encoding_options* options = heif_encoding_options_alloc();
    HeifPieces() = default;
    HeifPieces(const HeifPieces&) = delete;
    HeifPieces& operator=(const HeifPieces&) = delete;
    ~HeifPieces() {
        heif_encoding_options_free(options);
        heif_image_handle_release(handle);
        heif_image_release(image);
        heif_encoder_release(encoder);
        heif_context_free(context);
    }
};

}  // namespace

Bytes exifBlock(const PhotoTags& tags) {
    const ExifPointer data(exif_data_new());
    // With this option on, libexif adds or changes tags to suit the specification; off, the block
    // keeps to the tags asked for.
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_set_byte_order(data.get(), EXIF_BYTE_ORDER_MOTOROLA);
    if (!tags.make.empty()) {
        addText(data.get(), EXIF_IFD_0, EXIF_TAG_MAKE, tags.make);
    }
    if (tags.orientation != 0) {
        Bytes value(2);
        // Must use the byte order set on the data above: orientation 6 is stored as 00 06.
        exif_set_short(value.data(), EXIF_BYTE_ORDER_MOTOROLA,
                       static_cast<ExifShort>(tags.orientation));
        addEntry(data.get(), EXIF_IFD_0, EXIF_TAG_ORIENTATION, EXIF_FORMAT_SHORT, 1, value);
    }
    if (!tags.dateTimeOriginal.empty()) {
        addText(data.get(), EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, tags.dateTimeOriginal);
    }
    unsigned char* saved = nullptr;
    unsigned int size = 0;
    exif_data_save_data(data.get(), &saved, &size);
    // Copies the bytes out, so the buffer libexif allocated can be freed right after.
    Bytes block = withoutExifHeader(saved, size);
    std::free(saved);
    return block;
}

void writeHeif(const std::string& path, bool avif, int width, int height, const uint8_t* rgba,
               const Bytes& exif, int orientation, bool rawExif) {
    HeifPieces heif;
    check(heif_context_get_encoder_for_format(
              heif.context, avif ? heif_compression_AV1 : heif_compression_HEVC, &heif.encoder),
          "no encoder");
    check(heif_encoder_set_lossy_quality(heif.encoder, 90), "quality");
    check(heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                            &heif.image),
          "image");
    check(heif_image_add_plane(heif.image, heif_channel_interleaved, width, height, 8), "plane");
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(heif.image, heif_channel_interleaved, &stride);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Rows are `stride` bytes apart, which may be more than width * 3. Three of the four
            // source bytes are copied, dropping alpha: at width 10, pixel (1, 2) comes from byte
            // (2 * 10 + 1) * 4 = 84.
            std::memcpy(plane + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 3,
                        rgba + (static_cast<size_t>(y) * width + x) * 4, 3);
        }
    }
    // This orientation goes into the container's own image properties, apart from any orientation
    // tag in `exif`, so the two can be made to disagree.
    heif.options->image_orientation = static_cast<heif_orientation>(orientation);
    check(heif_context_encode_image(heif.context, heif.image, heif.encoder, heif.options,
                                    &heif.handle),
          "encode");
    if (!exif.empty()) {
        const int size = static_cast<int>(exif.size());
        // The EXIF call puts the offset of the TIFF header in front of the block; the generic one
        // stores the bytes as they are, so with rawExif the caller supplies the whole item. Both
        // need the handle from encoding and must come before the write.
        check(rawExif
                  ? heif_context_add_generic_metadata(heif.context, heif.handle, exif.data(), size,
                                                      "Exif", nullptr)
                  : heif_context_add_exif_metadata(heif.context, heif.handle, exif.data(), size),
              "EXIF");
    }
    check(heif_context_write_to_file(heif.context, path.c_str()), "write");
}

void writeTiff(const std::string& path, int width, int height, const uint8_t* rgba,
               const PhotoTags& tags, uint32_t exifDirectory) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr) {
        throw std::runtime_error("cannot write " + path);
    }
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 4);
    if (!tags.make.empty()) {
        TIFFSetField(tiff, TIFFTAG_MAKE, tags.make.c_str());
    }
    if (tags.orientation != 0) {
        TIFFSetField(tiff, TIFFTAG_ORIENTATION, tags.orientation);
    }
    if (exifDirectory != 0) {
        // TIFFSetField takes variable arguments and reads 64 bits for this tag, so the value has
        // to be widened explicitly.
        TIFFSetField(tiff, TIFFTAG_EXIFIFD, uint64_t{exifDirectory});
    }
    Bytes row(static_cast<size_t>(width) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::memcpy(&row[static_cast<size_t>(x) * 3],
                        rgba + (static_cast<size_t>(y) * width + x) * 4, 3);
        }
        TIFFWriteScanline(tiff, row.data(), static_cast<uint32_t>(y), 0);
    }
    TIFFWriteDirectory(tiff);
    // A given exifDirectory is written as it stands, whatever lies at that offset, and then
    // dateTimeOriginal is not written.
    if (exifDirectory != 0 || tags.dateTimeOriginal.empty()) {
        TIFFClose(tiff);
        return;
    }
    // The EXIF directory after the first, and the first pointed at it.
    uint64_t offset = 0;
    // The EXIF directory's offset is known only once it is written. So the image's directory is
    // finished first, the EXIF one follows, and then directory 0 is loaded again, given the offset
    // and rewritten.
    TIFFCreateEXIFDirectory(tiff);
    TIFFSetField(tiff, EXIFTAG_DATETIMEORIGINAL, tags.dateTimeOriginal.c_str());
    TIFFWriteCustomDirectory(tiff, &offset);
    TIFFSetDirectory(tiff, 0);
    TIFFSetField(tiff, TIFFTAG_EXIFIFD, offset);
    TIFFRewriteDirectory(tiff);
    TIFFClose(tiff);
}

// Sizes are checked before the signatures are read. An unknown format gives an empty block, the
// same answer as a picture without EXIF.
Bytes exifOfFile(const Bytes& file) {
    if (file.size() >= 2 && file[0] == 0xff && file[1] == 0xd8) {
        return jpegExif(file);
    }
    if (file.size() >= 8 && std::memcmp(file.data(), "\x89PNG", 4) == 0) {
        return pngExif(file);
    }
    if (file.size() >= 12 && std::memcmp(file.data(), "RIFF", 4) == 0) {
        return webpExif(file);
    }
    return {};
}

ReadTags readTags(const Bytes& tiff) {
    ReadTags read;
    const ExifPointer data(exif_data_new());
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    // libexif expects the header in front of the TIFF data, so it goes back on here.
    Bytes block(kExifHeader, kExifHeader + sizeof(kExifHeader));
    block.insert(block.end(), tiff.begin(), tiff.end());
    exif_data_load_data(data.get(), block.data(), static_cast<unsigned int>(block.size()));
    unsigned int count = 0;
    for (const ExifContent* content : data->ifd) {
        count += content->count;
    }
    // Any entry in any directory counts, even one that is not among the tags read below; an empty
    // block gives none.
    read.found = count > 0;
    read.tags.make = textOf(exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_MAKE));
    read.tags.dateTimeOriginal =
        textOf(exif_content_get_entry(data->ifd[EXIF_IFD_EXIF], EXIF_TAG_DATE_TIME_ORIGINAL));
    const ExifEntry* orientation =
        exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
    // An entry of another format is passed over, leaving the orientation at its default.
    if (orientation != nullptr && orientation->format == EXIF_FORMAT_SHORT) {
        read.tags.orientation =
            exif_get_short(orientation->data, exif_data_get_byte_order(data.get()));
    }
    return read;
}
