// HEIC and AVIF through libheif, which decodes HEVC with libde265 and AV1
// with dav1d or libaom. libheif applies the file's own rotation and mirror
// boxes as it decodes, so the sizes and pixels it gives are upright already.
#include <libheif/heif.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Image.h"
#include "ImageCodecs.h"

namespace {

constexpr size_t kMessageSize = kCodecMessageSize;

struct ContextDeleter {
    void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HandleDeleter {
    void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct ImageDeleter {
    void operator()(heif_image* image) const { heif_image_release(image); }
};

bool failed(const heif_error& error, char* reason) {
    if (error.code == heif_error_Ok) {
        return false;
    }
    std::snprintf(reason, kMessageSize, "libheif cannot read it: %s",
                  error.message != nullptr ? error.message : "no reason given");
    return true;
}

bool readProfile(const heif_image_handle* handle, std::vector<uint8_t>* icc, char* reason) {
    const heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle);
    if (type != heif_color_profile_type_prof && type != heif_color_profile_type_rICC) {
        return true;
    }
    const size_t size = heif_image_handle_get_raw_color_profile_size(handle);
    if (size > kMaxColourProfileBytes) {
        // Dropped, not held: the picture goes on without it.
        std::snprintf(reason, kMessageSize, "%s", colourProfileOverTheLimit().c_str());
        return true;
    }
    icc->resize(size);
    return !failed(heif_image_handle_get_raw_color_profile(handle, icc->data()), reason);
}

bool decodePixels(const heif_image_handle* handle, int width, int height, uint8_t** rows,
                  char* reason) {
    heif_image* decoded = nullptr;
    if (failed(heif_decode_image(handle, &decoded, heif_colorspace_RGB,
                                 heif_chroma_interleaved_RGBA, nullptr),
               reason)) {
        return false;
    }
    const std::unique_ptr<heif_image, ImageDeleter> image(decoded);
    int stride = 0;
    const uint8_t* plane =
        heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &stride);
    if (plane == nullptr || heif_image_get_width(decoded, heif_channel_interleaved) != width ||
        heif_image_get_height(decoded, heif_channel_interleaved) != height) {
        std::snprintf(reason, kMessageSize, "libheif gives a picture of another size");
        return false;
    }
    for (int y = 0; y < height; ++y) {
        std::memcpy(rows[y], plane + static_cast<size_t>(y) * stride,
                    static_cast<size_t>(width) * 4);
    }
    return true;
}

}  // namespace

bool heifDecode(const std::vector<uint8_t>& bytes, int* width, int* height,
                std::vector<uint8_t>* icc, uint8_t** rows, char* reason) {
    const std::unique_ptr<heif_context, ContextDeleter> context(heif_context_alloc());
    if (context == nullptr) {
        std::snprintf(reason, kMessageSize, "out of memory");
        return false;
    }
    // libheif's own bound on a picture's area, the side given squared; the
    // host's pixel budget is checked from the sizes before any decoding.
    heif_context_set_maximum_image_size_limit(context.get(), static_cast<int>(kMaxPictureSide));
    if (failed(heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(),
                                                          nullptr),
               reason)) {
        return false;
    }
    heif_image_handle* primary = nullptr;
    if (failed(heif_context_get_primary_image_handle(context.get(), &primary), reason)) {
        return false;
    }
    const std::unique_ptr<heif_image_handle, HandleDeleter> handle(primary);
    *width = heif_image_handle_get_width(primary);
    *height = heif_image_handle_get_height(primary);
    if (icc != nullptr && !readProfile(primary, icc, reason)) {
        return false;
    }
    return rows == nullptr || decodePixels(primary, *width, *height, rows, reason);
}
