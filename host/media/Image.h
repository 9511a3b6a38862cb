#ifndef HOST_IMAGE_H
#define HOST_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class OutputFile;

// The part of a picture file past the bytes held in memory, read as a
// decoder comes to it: a large ordinary file is never held whole. Owns its
// descriptor; reads never go past `limit` bytes into the file, so that a
// file that grows while it is read costs no more than its header allows.
class FileTail {
public:
    FileTail(int fd, uint64_t limit) : fd_(fd), limit_(limit) {}
    ~FileTail();
    FileTail(const FileTail&) = delete;
    FileTail& operator=(const FileTail&) = delete;

    // Up to `size` bytes at `offset` into `out`: how many (0 at the end or
    // the limit), or -1 with errno set. Safe from any thread.
    long read(uint64_t offset, uint8_t* out, size_t size) const;

private:
    int fd_;
    uint64_t limit_;
};

// 8-bit RGBA pixels, rows from the top, no padding, and the metadata the
// picture came with that the host carries over.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
    std::vector<uint8_t> iccProfile;  // empty for none
    // The EXIF block as TIFF data (from its "II*" or "MM*" on, without
    // JPEG's "Exif\0\0"), its orientation already applied to the pixels and
    // its tag gone; empty for none.
    std::vector<uint8_t> exif;
    // What was dropped or mended while decoding, for the user to be told
    // before anything is rendered ("its colour profile is damaged, ...").
    std::vector<std::string> warnings;

    uint8_t* pixel(int x, int y) { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
    const uint8_t* pixel(int x, int y) const {
        return &rgba[(static_cast<size_t>(y) * width + x) * 4];
    }
};

// Pixels and a profile owned elsewhere (memory shared with a worker, say),
// as the encoders read them: 8-bit RGBA, rows from the top, no padding.
struct ImageView {
    int width = 0;
    int height = 0;
    const uint8_t* rgba = nullptr;
    const std::vector<uint8_t>* iccProfile = nullptr;  // null for none
    const std::vector<uint8_t>* exif = nullptr;        // null for none
};

// The rows of a picture as a codec walks them, top to bottom: row(y) is
// where row y's width x 4 bytes are, which a decoder fills and an encoder
// reads. A codec asks for row y only once it is done with every row above
// it, so that a window may hand out strips of the picture one at a time;
// one that goes over the picture again (an interlaced PNG's passes) asks
// again, which only a window over the whole picture serves. nullptr stops
// the codec, which then fails.
class RowWindow {
public:
    virtual uint8_t* row(int y) = 0;
    // The whole picture as one block of rows from the top, without padding,
    // when the window holds it so; else null. A decoder that writes the
    // picture at once (WebP's) writes it there rather than in a copy.
    virtual uint8_t* whole() { return nullptr; }

protected:
    ~RowWindow() = default;
};

// Whether every pixel's alpha is 255: such a picture is written without an
// alpha channel.
bool isOpaque(const ImageView& image);

// PNG's zlib level: 1, the default, is the fastest; up to 9 for smaller
// files in far more time.
constexpr int kFastestPngCompression = 1;
constexpr int kSmallestPngCompression = 9;

// The quality a lossy format (JPEG, lossy WebP) is written at by default.
constexpr int kDefaultQuality = 92;

// How a picture is written, beyond its format.
struct WriteSettings {
    int quality = kDefaultQuality;             // JPEG, and lossy WebP
    int compression = kFastestPngCompression;  // PNG
    bool lossless = false;                     // WebP
    bool strip = false;                        // no metadata but the colour profile
    // Threads an encoder may compress on, at most; 0 for a core each. A
    // batch that keeps every core busy with its pictures gives each one.
    unsigned threads = 0;
};

// The threads an encoder takes for `settings.threads`: at least one.
unsigned encoderThreads(unsigned threads);

// Which record of PictureFormat.h's table a picture is of. Heif: HEIC and
// AVIF, read and never written.
enum class ImageFormat { Png, Jpeg, Webp, Tiff, Heif };

// What a picture is written as where nothing names a format for it:
// standard output, or in a folder an input of a format only read.
constexpr ImageFormat kDefaultOutputFormat = ImageFormat::Png;

// "PNG, JPEG, WebP, TIFF, HEIC, AVIF": what the host reads, for messages.
std::string supportedFormats();

// A picture file read once (so that a pipe or standard input works) and its
// header parsed, nothing decoded yet: what it is and how large it will be.
struct EncodedImage {
    std::string path;  // for messages; "-" is standard input
    ImageFormat format = ImageFormat::Png;
    // The file's bytes; with `tail`, only its first ones, through the PNG
    // chunks or JPEG markers before the pixels.
    std::vector<uint8_t> bytes;
    std::shared_ptr<const FileTail> tail;  // null: `bytes` is the whole file
    int width = 0;                         // upright, after the EXIF orientation
    int height = 0;
    int orientation = 1;  // EXIF orientation, 1 to 8
    // The decoder gives the rows top to bottom, each once, and every pixel
    // opaque: a PNG neither interlaced nor with transparency, a JPEG, a
    // TIFF without alpha.
    bool opaqueRowsInOrder = false;
};

// What a picture file may cost before a pixel is decoded. A file is read as
// far as its first bytes tell what it is and how large its picture is, and
// then no further than that picture can need: a hostile file (a huge
// declared chunk, endless junk after a good header, /dev/zero) is refused
// after a bounded read, never held whole first.

// Read before the format is known; what is not PNG, JPEG, WebP or TIFF
// (or HEIC or AVIF) after these bytes is refused. A TIFF's first directory may lie anywhere
// in the file (libtiff writes it after the pixels): the file is read as
// far as that directory, no further than kMaxPictureFileBytes, and then
// no further than the size it gives allows.
constexpr size_t kPictureHeadBytes = 4096;
// Metadata a file may carry besides its pixels: the JPEG markers before the
// first scan (EXIF, colour profile) must fit within it, and every file may
// be this much larger than its pixels need.
constexpr uint64_t kPictureMetadataBytes = uint64_t{16} << 20;
// Encoded bytes a pixel may take. Generous: 16-bit RGBA PNG stores 8 bytes a
// pixel before zlib's few bytes of overhead, and the costliest Huffman
// coding of a JPEG (27 bits a coefficient) comes to under 14 bytes a pixel
// with four components; real photographs need 1 or 2.
constexpr uint64_t kPictureBytesPerPixel = 16;
// No file is read beyond this, whatever its header says: over twice the raw
// 8-bit RGB of the default pixel budget's picture (134 million pixels, 400
// MB), more than any real file of that picture takes.
constexpr uint64_t kMaxPictureFileBytes = uint64_t{1} << 30;
// Bytes a file of a `width` x `height` picture may hold: the pixels at
// kPictureBytesPerPixel plus kPictureMetadataBytes, at most
// kMaxPictureFileBytes. A header that gives no size allows the metadata.
uint64_t pictureFileLimit(uint64_t width, uint64_t height);

// A side longer than this is refused by the decoder itself. The host checks
// sides against GL, which renders far less; this only keeps the decoder's
// own arithmetic away from its edges.
constexpr uint32_t kMaxPictureSide = uint32_t{1} << 20;
// A colour profile (PNG iCCP, JPEG APP2 ICC_PROFILE markers) above this is
// dropped with a warning, never held whole: real ones take a few KB, the
// largest (printer LUTs) about 1 MB.
constexpr size_t kMaxColourProfileBytes = size_t{4} << 20;
// Ancillary PNG chunks libpng may keep in memory at once. The host reads
// none of them but the profile, and discards text chunks unread.
constexpr uint32_t kMaxPngStoredChunks = 128;
// Scans a JPEG may have. Each scan of a progressive JPEG is one more pass
// over every block of the picture, so a file of many tiny scans costs
// minutes. Encoders write 1 to 4 scans (sequential) or about 10 (libjpeg's
// progression) to a few dozen (optimised ones); 500 is the limit
// libjpeg-turbo's own tools apply.
constexpr int kMaxJpegScans = 500;

// Reads `path` ("-": standard input) as far as described above and parses
// its header. Throws HostError naming the file and the reason: missing, a
// folder, not a format the host reads (with the list of those it does),
// more bytes than its header allows (with the bound), or a header the
// decoder refuses.
// With `maxPixels`, a header over that budget is refused before the body
// is read, with a HostError of Limit::Pixels. A PNG or JPEG ordinary file
// of more than 256 KB is held only as far as that, which takes in its
// header; its decoder reads the rest from the file as it comes to it
// (EncodedImage::tail).
EncodedImage readEncodedImage(const std::string& path, uint64_t maxPixels = UINT64_MAX);

// The same for a file's bytes already in memory; `path` names it in
// messages. The same bounds apply.
EncodedImage parseEncodedImage(const std::string& path, std::vector<uint8_t> bytes);

// The pixel limit of the host's own memory budget: 4 bytes a pixel, in the
// decoded picture and again in the render. The front end may raise it.
constexpr uint64_t kDefaultMaxPixels = uint64_t{1} << 27;  // 134 million

// Throws HostError ("too large: ...", Limit::Pixels) when the picture has
// more pixels than `maxPixels`, before any pixel memory is allocated.
void checkPixelBudget(const EncodedImage& image, uint64_t maxPixels);

// Decodes into RGBA: PNG of every colour type and bit depth (16 bits scaled
// to 8), interlaced or not, with transparency; baseline and progressive JPEG,
// grey, colour and CMYK; WebP lossy and lossless, with alpha (a still
// picture: an animated one is refused); TIFF of 8 or 16 bits a sample
// (scaled to 8), grey or RGB, with or without alpha, in strips or tiles;
// HEIC and AVIF (through libheif): the primary picture, upright by its own
// boxes, with alpha. The picture is turned upright by its EXIF orientation
// (a TIFF by its orientation tag). The colour profile and the EXIF block (a
// JPEG's APP1, a PNG's eXIf before its pixels, a WebP's EXIF chunk) are kept
// when every output can carry them, else dropped with a line in `warnings`;
// nothing else is kept. Throws HostError with the decoder's reason.
Image decodeImage(const EncodedImage& encoded);

// decodeImage straight into `pixels` (the upright picture's width x height
// x 4 bytes; memory shared with a worker, say), so that the picture is not
// held twice: the Image returned has the size and what the picture carries,
// and no pixels of its own. A picture to be turned upright is decoded into
// a picture of its own first.
Image decodeImageInto(const EncodedImage& encoded, uint8_t* pixels);

// What decodeImage gives but the pixels: the size, the profile, the EXIF
// block and the warnings, from the header alone.
Image decodeHeader(const EncodedImage& encoded);

// The stored picture's rows into `rows`, as they are decoded (the header
// again, and then the pixels, not turned upright). Throws HostError with
// the decoder's reason.
void decodeRows(const EncodedImage& encoded, RowWindow& rows);

// readEncodedImage, then decodeImage.
Image readImage(const std::string& path);

// The format that `path`'s extension asks for (.png, .jpg, .jpeg, .webp,
// .tif, .tiff, any case: the extensions of the formats written).
// Throws HostError for any other extension, before anything is written.
ImageFormat outputFormatFor(const std::string& path);

// Whether `path`'s extension, in any case, is one of a format the host
// reads (.png, .JPG, .heic, ...): what a folder's pictures are taken by.
bool hasPictureExtension(const std::string& path);

// `requested` (a name of a format written, "png", "jpeg", "jpg", "webp",
// "tiff", or an extension of one, "tif") when given, else the format
// `path`'s extension asks for; PNG for "-", standard output. Throws
// HostError.
ImageFormat formatFor(const std::string& path, const std::string& requested);

// Encodes: an opaque picture without an alpha channel, a JPEG always
// without (it has none); the colour profile goes along. WebP is lossy at
// `quality` or lossless, with its profile and EXIF in their chunks; TIFF
// is 8-bit RGB(A), deflate-compressed, with its profile. Then writes it
// through writeFileReplacing ("-": standard output). Throws HostError.
void writeImage(const std::string& path, const Image& image, ImageFormat format,
                int quality = kDefaultQuality);

void writeImage(const std::string& path, const ImageView& image, ImageFormat format,
                const WriteSettings& settings);

// `image`'s size and metadata (its pixels unread) encoded as `format` (one
// whose encoder takes rows: not WebP, which takes a whole picture), with
// rows from `rows` as they come, into `file`, not committed. With `alpha`,
// a format with alpha (PNG, TIFF) keeps the channel. Throws HostError.
void encodeRows(const ImageView& image, ImageFormat format, const WriteSettings& settings,
                bool alpha, RowWindow& rows, OutputFile& file, const std::string& path);

// The format by `path`'s extension.
void writeImage(const std::string& path, const Image& image);

#endif  // HOST_IMAGE_H
