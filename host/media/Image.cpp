// Pictures: reading a file no further than its header allows, the format a
// file's first bytes name, and the pixels turned upright. What each format
// is, reads and writes is its record in PictureFormat.h's table; this file
// only looks them up.
#include "Image.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <thread>

#include "BoundedReader.h"
#include "Exif.h"
#include "FileOutput.h"
#include "HostError.h"
#include "ImageCodecs.h"
#include "PictureFormat.h"

namespace {

std::string cannotDecode(const std::string& path, const std::string& reason) {
    return "cannot decode image " + (path == "-" ? std::string("from standard input") : path) +
           ": " + reason;
}

// --- Reading the file -------------------------------------------------------

// What the first bytes of a file say, before its body is read.
struct Declared {
    const PictureFormat* format = nullptr;
    DeclaredHeader header;
};

std::string tooLarge(const std::string& path, const DeclaredHeader& declared) {
    const uint64_t limit = pictureFileLimit(declared.width, declared.height);
    const std::string picture = declared.width == 0 || declared.height == 0
                                    ? std::string("a header that gives no size")
                                    : "a " + std::to_string(declared.width) + "x" +
                                          std::to_string(declared.height) + " picture";
    return cannotDecode(path, "the file holds more than its header allows: at most " +
                                  std::to_string(limit) + " bytes for " + picture);
}

// The format and size from the first bytes. Throws HostError for what is
// not a picture this host reads, or a header its format refuses before
// the body is read.
Declared declaredHeader(const std::string& path, const HeaderBytes& header) {
    Declared declared;
    declared.format = sniffedFormat(header.bytes);
    if (declared.format == nullptr) {
        throw HostError(cannotDecode(path, header.bytes.empty()
                                               ? std::string("the file is empty")
                                               : "not a picture format this host reads (it "
                                                 "reads " +
                                                     supportedFormats() + ")"));
    }
    declared.header = declared.format->scanHeader(header);
    if (!declared.header.refusal.empty()) {
        throw HostError(cannotDecode(path, declared.header.refusal));
    }
    return declared;
}

// The head first, refused unless it is a picture; then the body, no
// further than the header allows. A regular file too large is refused by
// its size, unread.
std::string overBudget(const std::string& path, uint64_t width, uint64_t height,
                       uint64_t maxPixels) {
    return cannotDecode(path, "too large: " + std::to_string(width) + "x" + std::to_string(height) +
                                  " is " + std::to_string(width * height) +
                                  " pixels, more than the limit of " + std::to_string(maxPixels));
}

// An ordinary file larger than this, of a format whose decoder reads the
// rest from the file (PNG, JPEG), is held only this far, the rest read as
// the pixels are decoded: it holds the chunks or markers before the pixels
// of nearly every file. One that holds more is read whole.
constexpr size_t kHeldHeadBytes = size_t{256} << 10;

struct BoundedBytes {
    std::vector<uint8_t> bytes;
    std::shared_ptr<const FileTail> tail;  // null: `bytes` is all of it
};

BoundedBytes readBounded(const std::string& path, uint64_t maxPixels, bool headOnly = true) {
    BoundedReader reader(path);
    reader.fill(kPictureHeadBytes);
    const HeaderBytes header{
        reader.bytes(),
        [&](size_t size) { return size <= kPictureMetadataBytes && reader.fill(size); },
        [&](size_t size) {
            return size <= kMaxPictureFileBytes &&
                   (reader.regularSize() == 0 || size <= reader.regularSize()) && reader.fill(size);
        }};
    const Declared found = declaredHeader(path, header);
    const DeclaredHeader& declared = found.header;
    // A picture over the budget is refused before its body is read. The
    // sides are as stored; an EXIF turn does not change the count.
    if (static_cast<uint64_t>(declared.width) * declared.height > maxPixels) {
        throw HostError(overBudget(path, declared.width, declared.height, maxPixels),
                        Limit::Pixels);
    }
    const uint64_t limit = pictureFileLimit(declared.width, declared.height);
    if (reader.regularSize() > limit) {
        throw HostError(tooLarge(path, declared));
    }
    if (headOnly && reader.regularSize() > kHeldHeadBytes && found.format->abilities().readsTail) {
        reader.fill(kHeldHeadBytes);
        std::shared_ptr<const FileTail> tail = reader.tail(limit);
        return {reader.take(), std::move(tail)};
    }
    if (reader.fill(static_cast<size_t>(limit) + 1)) {
        throw HostError(tooLarge(path, declared));
    }
    return {reader.take(), nullptr};
}

// --- Pixels -------------------------------------------------------------------

// A window over a whole picture's pixels: every row is there at once.
class WholeRows final : public RowWindow {
public:
    WholeRows(uint8_t* pixels, int width, int height) : rows_(static_cast<size_t>(height)) {
        for (size_t y = 0; y < rows_.size(); ++y) {
            rows_[y] = pixels + y * static_cast<size_t>(width) * 4;
        }
    }
    uint8_t* row(int y) override { return rows_[static_cast<size_t>(y)]; }
    uint8_t* whole() override { return rows_.empty() ? nullptr : rows_[0]; }

private:
    std::vector<uint8_t*> rows_;
};

// Turns a picture upright by its EXIF orientation: where source pixel (x, y)
// of a W x H picture lands.
Image upright(Image image, int orientation) {
    if (orientation == 1) {
        return image;
    }
    const int w = image.width;
    const int h = image.height;
    const bool transposed = orientation >= 5;
    Image turned;
    turned.width = transposed ? h : w;
    turned.height = transposed ? w : h;
    turned.iccProfile = std::move(image.iccProfile);
    turned.rgba.resize(image.rgba.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int tx = x;
            int ty = y;
            switch (orientation) {
                case 2: tx = w - 1 - x; break;
                case 3:
                    tx = w - 1 - x;
                    ty = h - 1 - y;
                    break;
                case 4: ty = h - 1 - y; break;
                case 5:
                    tx = y;
                    ty = x;
                    break;
                case 6:
                    tx = h - 1 - y;
                    ty = x;
                    break;
                case 7:
                    tx = h - 1 - y;
                    ty = w - 1 - x;
                    break;
                default:
                    tx = y;
                    ty = w - 1 - x;
                    break;  // 8
            }
            std::memcpy(turned.pixel(tx, ty), image.pixel(x, y), 4);
        }
    }
    return turned;
}

// The profile and EXIF that every output can carry go into `image`; what
// none could is dropped here, with a warning, so that nothing fails once
// the picture is rendered.
void keepMetadata(DecodedPicture metadata, Image* image) {
    if (!metadata.profileProblem.empty()) {
        image->warnings.push_back(metadata.profileProblem);
    }
    if (!metadata.iccProfile.empty()) {
        std::string reason;
        if (pngAcceptsProfile(metadata.iccProfile, &reason)) {
            image->iccProfile = std::move(metadata.iccProfile);
        } else {
            image->warnings.push_back(std::string("its colour profile is dropped: ") + reason);
        }
    }
    if (!metadata.exifProblem.empty()) {
        image->warnings.push_back(metadata.exifProblem);
    }
    if (!metadata.exif.empty()) {
        std::string problem;
        if (!exifToCarry(metadata.exif, &image->exif, &problem)) {
            image->warnings.push_back(problem);
        }
    }
}

std::string lowerExtension(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return "";
    }
    std::string extension = path.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

// The format's decoder on `input`; its reason goes on under the file's name.
void decodeNaming(const std::string& path, const PictureFormat& format, const DecodeInput& input,
                  DecodedPicture* picture, RowWindow* rows) {
    try {
        format.decode(input, picture, rows);
    } catch (const HostError& error) {
        throw HostError(cannotDecode(path, ""), error);
    }
}

}  // namespace

bool isOpaque(const ImageView& image) {
    const size_t size = static_cast<size_t>(image.width) * image.height * 4;
    for (size_t i = 3; i < size; i += 4) {
        if (image.rgba[i] != 255) {
            return false;
        }
    }
    return true;
}

std::string colourProfileOverTheLimit() {
    return "its colour profile is dropped: it is larger than the limit of " +
           std::to_string(kMaxColourProfileBytes) + " bytes";
}

uint64_t pictureFileLimit(uint64_t width, uint64_t height) {
    const uint64_t pixelRoom =
        (kMaxPictureFileBytes - kPictureMetadataBytes) / kPictureBytesPerPixel;
    // Compared before multiplying: two sides of 2^32 would overflow.
    if (width != 0 && height > pixelRoom / width) {
        return kMaxPictureFileBytes;
    }
    return kPictureMetadataBytes + width * height * kPictureBytesPerPixel;
}

EncodedImage readEncodedImage(const std::string& path, uint64_t maxPixels) {
    BoundedBytes read = readBounded(path, maxPixels);
    EncodedImage image;
    if (read.tail != nullptr) {
        // The header is parsed from the head alone; where it does not fit
        // there, the file is read whole after all, as any other.
        try {
            image = parseEncodedImage(path, std::move(read.bytes));
            image.tail = std::move(read.tail);
        } catch (const HostError&) {
            image = parseEncodedImage(path, readBounded(path, maxPixels, false).bytes);
        }
    } else {
        image = parseEncodedImage(path, std::move(read.bytes));
    }
    checkPixelBudget(image, maxPixels);
    return image;
}

EncodedImage parseEncodedImage(const std::string& path, std::vector<uint8_t> bytes) {
    EncodedImage image;
    image.path = path;
    image.bytes = std::move(bytes);
    const std::vector<uint8_t>& held = image.bytes;
    const HeaderBytes header{
        held, [&](size_t size) { return size <= kPictureMetadataBytes && held.size() >= size; },
        [&](size_t size) { return held.size() >= size; }};
    const Declared declared = declaredHeader(path, header);
    if (held.size() > pictureFileLimit(declared.header.width, declared.header.height)) {
        throw HostError(tooLarge(path, declared.header));
    }
    const PictureFormat& format = *declared.format;
    image.format = format.id();
    DecodedPicture picture;
    decodeNaming(path, format, DecodeInput{held, nullptr, false}, &picture, nullptr);
    image.width = picture.width;
    image.height = picture.height;
    // A format may keep its orientation in a tag of its own (TIFF's); the
    // others' is in EXIF.
    image.orientation =
        picture.orientation != 0 ? picture.orientation : exifOrientation(picture.exif);
    image.opaqueRowsInOrder = format.abilities().rowsInOrder && picture.opaqueRowsInOrder;
    if (image.orientation >= 5) {
        std::swap(image.width, image.height);
    }
    if (image.width < 1 || image.height < 1) {
        throw HostError(cannotDecode(path, "the picture has no pixels"));
    }
    return image;
}

void checkPixelBudget(const EncodedImage& image, uint64_t maxPixels) {
    const uint64_t pixels = static_cast<uint64_t>(image.width) * image.height;
    if (pixels > maxPixels) {
        throw HostError(overBudget(image.path, static_cast<uint64_t>(image.width),
                                   static_cast<uint64_t>(image.height), maxPixels),
                        Limit::Pixels);
    }
}

namespace {

// The stored picture (before its EXIF orientation turns it) into `window`
// (none: the header alone), and what it carries into `image`.
void decodeInto(const EncodedImage& encoded, RowWindow* window, Image* image) {
    DecodedPicture picture;
    decodeNaming(encoded.path, pictureFormat(encoded.format),
                 DecodeInput{encoded.bytes, encoded.tail.get(), true}, &picture, window);
    keepMetadata(std::move(picture), image);
}

}  // namespace

Image decodeImage(const EncodedImage& encoded) {
    // Stored size: before the EXIF orientation turns it.
    const bool transposed = encoded.orientation >= 5;
    Image image;
    image.width = transposed ? encoded.height : encoded.width;
    image.height = transposed ? encoded.width : encoded.height;
    image.rgba.resize(static_cast<size_t>(image.width) * image.height * 4);
    WholeRows rows(image.rgba.data(), image.width, image.height);
    Image carried;
    decodeInto(encoded, &rows, &carried);
    image = upright(std::move(image), encoded.orientation);
    image.iccProfile = std::move(carried.iccProfile);
    image.exif = std::move(carried.exif);
    image.warnings = std::move(carried.warnings);
    return image;
}

Image decodeImageInto(const EncodedImage& encoded, uint8_t* pixels) {
    const size_t bytes = static_cast<size_t>(encoded.width) * encoded.height * 4;
    if (encoded.orientation != 1) {
        // Turned upright through a picture of its own: the one copy.
        Image image = decodeImage(encoded);
        std::memcpy(pixels, image.rgba.data(), bytes);
        std::vector<uint8_t>().swap(image.rgba);
        return image;
    }
    Image image;
    image.width = encoded.width;
    image.height = encoded.height;
    WholeRows rows(pixels, image.width, image.height);
    decodeInto(encoded, &rows, &image);
    return image;
}

Image decodeHeader(const EncodedImage& encoded) {
    Image image;
    image.width = encoded.width;
    image.height = encoded.height;
    decodeInto(encoded, nullptr, &image);
    return image;
}

void decodeRows(const EncodedImage& encoded, RowWindow& rows) {
    if (!encoded.opaqueRowsInOrder) {
        throw HostError(cannotDecode(encoded.path, "its rows do not come in order"));
    }
    Image carried;
    decodeInto(encoded, &rows, &carried);
}

Image readImage(const std::string& path) { return decodeImage(readEncodedImage(path)); }

std::string supportedFormats() { return inWords(readFormatLabels(), ", "); }

unsigned encoderThreads(unsigned threads) {
    const unsigned cores = std::max(std::thread::hardware_concurrency(), 1U);
    return threads == 0 ? cores : std::min(threads, cores);
}

namespace {

// ".png, .jpg, .jpeg, .webp, .tif or .tiff".
std::string writtenExtensions() {
    std::vector<std::string> extensions;
    for (const PictureFormat* format : pictureFormats()) {
        if (format->abilities().writes) {
            for (const std::string& extension : format->extensions()) {
                extensions.push_back("." + extension);
            }
        }
    }
    return inWords(extensions);
}

// `format`'s encoder, given what of `image` it carries: --strip keeps the
// colour profile alone.
void encodeWith(const PictureFormat& format, ImageView image, const WriteSettings& settings,
                bool alpha, RowWindow& rows, OutputFile& file, const std::string& path) {
    const FormatAbilities& abilities = format.abilities();
    if (settings.strip || !abilities.exif) {
        image.exif = nullptr;
    }
    if (!abilities.iccProfile) {
        image.iccProfile = nullptr;
    }
    format.encode(image, settings, alpha && abilities.alpha, rows, file, path);
}

}  // namespace

ImageFormat outputFormatFor(const std::string& path) {
    const std::string extension = lowerExtension(path);
    const PictureFormat* format = writtenFormatWithExtension(extension);
    if (format == nullptr) {
        throw HostError("cannot write " + path + ": unsupported output extension '" + extension +
                        "' (use " + writtenExtensions() + ")");
    }
    return format->id();
}

bool hasPictureExtension(const std::string& path) {
    return readFormatWithExtension(lowerExtension(path)) != nullptr;
}

ImageFormat formatFor(const std::string& path, const std::string& requested) {
    if (requested.empty() && path == "-") {
        return kDefaultOutputFormat;
    }
    const PictureFormat* format = writtenFormatNamed(requested);
    if (format == nullptr) {
        format = writtenFormatWithExtension(requested);
    }
    return format != nullptr ? format->id() : outputFormatFor(path);
}

void writeImage(const std::string& path, const Image& image, ImageFormat format, int quality) {
    WriteSettings settings;
    settings.quality = quality;
    writeImage(
        path,
        ImageView{image.width, image.height, image.rgba.data(), &image.iccProfile, &image.exif},
        format, settings);
}

void encodeRows(const ImageView& image, ImageFormat format, const WriteSettings& settings,
                bool alpha, RowWindow& rows, OutputFile& file, const std::string& path) {
    const PictureFormat& record = pictureFormat(format);
    if (record.abilities().writes && !record.abilities().encodesRows) {
        throw HostError("cannot write " + path + ": " + inWords(record.labels()) +
                        " is encoded from a whole picture");
    }
    encodeWith(record, image, settings, alpha, rows, file, path);
}

void writeImage(const std::string& path, const ImageView& image, ImageFormat format,
                const WriteSettings& settings) {
    const PictureFormat& record = pictureFormat(format);
    OutputFile file(path);
    // The encoders only read through the window.
    WholeRows rows(const_cast<uint8_t*>(image.rgba), image.width, image.height);
    encodeWith(record, image, settings, record.abilities().alpha && !isOpaque(image), rows, file,
               path);
    file.commit();
}

void writeImage(const std::string& path, const Image& image) {
    writeImage(path, image, outputFormatFor(path));
}
