// HEIC and AVIF through libheif, which decodes HEVC with libde265 and AV1
// with dav1d or libaom: the formats' one record, read and never written.
// libheif applies the file's own rotation and mirror boxes as it decodes,
// so the sizes and pixels it gives are upright already; it decodes the
// whole picture before its rows are handed over. The EXIF block goes on as
// a JPEG's does.
#include <dlfcn.h>
#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "HostError.h"
#include "Image.h"
#include "ImageCodecs.h"
#include "PictureFormat.h"

namespace {

// Every call the codec makes, named once here for the struct that holds them
// and for the lookup that fills it.
#define SEPIA_HEIF_CALLS(CALL)                         \
    CALL(heif_context_alloc)                           \
    CALL(heif_context_free)                            \
    CALL(heif_context_get_primary_image_handle)        \
    CALL(heif_context_read_from_memory_without_copy)   \
    CALL(heif_context_set_maximum_image_size_limit)    \
    CALL(heif_decode_image)                            \
    CALL(heif_image_get_height)                        \
    CALL(heif_image_get_plane_readonly)                \
    CALL(heif_image_get_width)                         \
    CALL(heif_image_handle_get_color_profile_type)     \
    CALL(heif_image_handle_get_height)                 \
    CALL(heif_image_handle_get_metadata)               \
    CALL(heif_image_handle_get_metadata_size)          \
    CALL(heif_image_handle_get_raw_color_profile)      \
    CALL(heif_image_handle_get_raw_color_profile_size) \
    CALL(heif_image_handle_get_width)                  \
    CALL(heif_image_handle_release)                    \
    CALL(heif_image_release)                           \
    CALL(heif_image_handle_get_list_of_metadata_block_IDs)

// libheif is opened the first time a HEIC or AVIF is read rather than as the
// host starts: with the decoders it brings (libde265, dav1d, libaom, x265)
// and their tables, it took some 8 ms of every command's start-up, and most
// commands read no such file.
struct HeifCalls {
// NOLINTNEXTLINE(bugprone-macro-parentheses): a name, which no parentheses may hold
#define SEPIA_HEIF_MEMBER(name) decltype(&::name) name = nullptr;
    SEPIA_HEIF_CALLS(SEPIA_HEIF_MEMBER)
#undef SEPIA_HEIF_MEMBER
    std::string problem;  // why the library cannot be used; "" when it can
};

// The library's calls, or HostError saying why it cannot be opened.
const HeifCalls& libheif() {
    static const HeifCalls calls = [] {
        HeifCalls calls;
        void* library = dlopen(SEPIA_HEIF_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* why = dlerror();
            calls.problem = why != nullptr ? why : "the dynamic loader gives no reason";
            return calls;
        }
        const auto found = [library, &calls](const char* name, auto* entry) {
            *entry = reinterpret_cast<std::remove_pointer_t<decltype(entry)>>(dlsym(library, name));
            if (*entry == nullptr && calls.problem.empty()) {
                calls.problem = std::string("it has no ") + name;
            }
        };
#define SEPIA_HEIF_LOOKUP(name) found(#name, &calls.name);
        SEPIA_HEIF_CALLS(SEPIA_HEIF_LOOKUP)
#undef SEPIA_HEIF_LOOKUP
        return calls;
    }();
    if (!calls.problem.empty()) {
        throw HostError(std::string(SEPIA_HEIF_LIBRARY) +
                        ", which reads HEIC and AVIF, cannot be used: " + calls.problem);
    }
    return calls;
}
#undef SEPIA_HEIF_CALLS

struct ContextDeleter {
    void operator()(heif_context* context) const { libheif().heif_context_free(context); }
};
struct HandleDeleter {
    void operator()(heif_image_handle* handle) const {
        libheif().heif_image_handle_release(handle);
    }
};
struct ImageDeleter {
    void operator()(heif_image* image) const { libheif().heif_image_release(image); }
};

void check(const heif_error& error) {
    if (error.code != heif_error_Ok) {
        throw HostError(std::string("libheif cannot read it: ") +
                        (error.message != nullptr ? error.message : "no reason given"));
    }
}

void readProfile(const heif_image_handle* handle, DecodedPicture* picture) {
    const heif_color_profile_type type = libheif().heif_image_handle_get_color_profile_type(handle);
    if (type != heif_color_profile_type_prof && type != heif_color_profile_type_rICC) {
        return;
    }
    const size_t size = libheif().heif_image_handle_get_raw_color_profile_size(handle);
    if (size > kMaxColourProfileBytes) {
        // Dropped, not held: the picture goes on without it.
        picture->profileProblem = colourProfileOverTheLimit();
        return;
    }
    picture->iccProfile.resize(size);
    check(libheif().heif_image_handle_get_raw_color_profile(handle, picture->iccProfile.data()));
}

// The first EXIF block of the picture, as TIFF data: libheif gives it as
// stored, after four bytes (big-endian) that say how far past them its TIFF
// header lies. The whole file is in memory, so the block costs no more
// than a copy of it; one too large to carry is refused by exifToCarry.
void readExif(const heif_image_handle* handle, DecodedPicture* picture) {
    heif_item_id id = 0;
    if (libheif().heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) < 1) {
        return;
    }
    std::vector<uint8_t> block(libheif().heif_image_handle_get_metadata_size(handle, id));
    if (block.size() < 4) {
        picture->exifProblem = "its EXIF block is dropped: it is too short to hold any";
        return;
    }
    const heif_error error = libheif().heif_image_handle_get_metadata(handle, id, block.data());
    if (error.code != heif_error_Ok) {
        picture->exifProblem = std::string("its EXIF block is dropped: libheif cannot read it: ") +
                               (error.message != nullptr ? error.message : "no reason given");
        return;
    }
    const uint32_t offset = bigEndian(block, 0, 4);
    if (offset > block.size() - 4) {
        picture->exifProblem =
            "its EXIF block is dropped: the offset of its TIFF header lies past its end";
        return;
    }
    picture->exif.assign(block.begin() + 4 + static_cast<ptrdiff_t>(offset), block.end());
}

void decodePixels(const heif_image_handle* handle, int width, int height, RowWindow& rows) {
    heif_image* decoded = nullptr;
    check(libheif().heif_decode_image(handle, &decoded, heif_colorspace_RGB,
                                      heif_chroma_interleaved_RGBA, nullptr));
    const std::unique_ptr<heif_image, ImageDeleter> image(decoded);
    int stride = 0;
    const uint8_t* plane =
        libheif().heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &stride);
    if (plane == nullptr ||
        libheif().heif_image_get_width(decoded, heif_channel_interleaved) != width ||
        libheif().heif_image_get_height(decoded, heif_channel_interleaved) != height) {
        throw HostError("libheif gives a picture of another size");
    }
    for (int y = 0; y < height; ++y) {
        uint8_t* row = rows.row(y);
        if (row == nullptr) {
            throw HostError("stopped");
        }
        std::memcpy(row, plane + static_cast<size_t>(y) * stride, static_cast<size_t>(width) * 4);
    }
}

// The ISO base media formats that hold HEIC or AVIF name their brand first.
bool isHeifBrand(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 12 || std::memcmp(&bytes[4], "ftyp", 4) != 0) {
        return false;
    }
    static const char* const kBrands[] = {"avif", "avis", "heic", "heix", "hevc",
                                          "heim", "heis", "mif1", "msf1"};
    const std::string brand(reinterpret_cast<const char*>(&bytes[8]), 4);
    return std::find(std::begin(kBrands), std::end(kBrands), brand) != std::end(kBrands);
}

// How far into a HEIC or AVIF file its picture sizes are looked for: the
// meta box comes first, and holds a grid of a few hundred tiles in less.
constexpr size_t kHeifScanBytes = size_t{1} << 18;

// The largest of the file's image spatial extents ("ispe" properties): the
// primary picture, or its grid, is the largest thing it holds.
DeclaredHeader scanHeifSizes(const HeaderBytes& header) {
    DeclaredHeader declared;
    header.have(kHeifScanBytes);
    const std::vector<uint8_t>& bytes = header.bytes;
    const size_t end = std::min(bytes.size(), kHeifScanBytes);
    uint64_t largest = 0;
    for (size_t i = 4; i + 16 <= end; ++i) {
        if (std::memcmp(&bytes[i], "ispe", 4) != 0) {
            continue;
        }
        const uint32_t width = bigEndian(bytes, i + 8, 4);
        const uint32_t height = bigEndian(bytes, i + 12, 4);
        if (uint64_t{width} * height > largest) {
            largest = uint64_t{width} * height;
            declared.width = width;
            declared.height = height;
        }
    }
    return declared;
}

class HeifFormat final : public PictureFormat {
public:
    HeifFormat()
        : PictureFormat(ImageFormat::Heif, {"HEIC", "AVIF"}, {}, {"heic", "heif", "avif"},
                        FormatAbilities{}) {}

    bool sniff(const std::vector<uint8_t>& head) const override { return isHeifBrand(head); }

    DeclaredHeader scanHeader(const HeaderBytes& header) const override {
        return scanHeifSizes(header);
    }

    void decode(const DecodeInput& input, DecodedPicture* picture, RowWindow* rows) const override {
        const std::unique_ptr<heif_context, ContextDeleter> context(libheif().heif_context_alloc());
        if (context == nullptr) {
            throw HostError("out of memory");
        }
        // libheif's own bound on a picture's area, the side given squared;
        // the host's pixel budget is checked from the sizes before any
        // decoding.
        libheif().heif_context_set_maximum_image_size_limit(context.get(),
                                                            static_cast<int>(kMaxPictureSide));
        check(libheif().heif_context_read_from_memory_without_copy(
            context.get(), input.bytes.data(), input.bytes.size(), nullptr));
        heif_image_handle* primary = nullptr;
        check(libheif().heif_context_get_primary_image_handle(context.get(), &primary));
        const std::unique_ptr<heif_image_handle, HandleDeleter> handle(primary);
        picture->width = libheif().heif_image_handle_get_width(primary);
        picture->height = libheif().heif_image_handle_get_height(primary);
        // Upright already: libheif turns the picture by its irot and imir
        // boxes as it decodes, and the EXIF orientation (which a phone
        // writes to match them) must not turn it again. Its tag goes as a
        // JPEG's does, once the block is carried.
        picture->orientation = 1;
        if (input.profile) {
            readProfile(primary, picture);
            readExif(primary, picture);
        }
        if (rows != nullptr) {
            decodePixels(primary, picture->width, picture->height, *rows);
        }
    }
};

}  // namespace

const PictureFormat& heifFormat() {
    static const HeifFormat format;
    return format;
}
