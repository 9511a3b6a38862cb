/*
 * Moves pictures between files and 8-bit RGBA memory, with stb doing the decoding and encoding.
 * Both readers go through openImage, so a missing file or a folder is reported before stb sees it.
 * Writing picks the format from the extension, gathers the encoder's output in a vector and hands
 * the finished bytes to writeFileReplacing. Failures leave as HostError with the path in the
 * message.
 */
#include "Image.h"

#include <stb_image.h>
#include <stb_image_write.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FileOutput.h"
#include "HostError.h"

namespace {

// Only a dot after the last slash counts: "out/B.JPG" gives "jpg", while "shots.v2/out" gives an
// empty string because its dot belongs to the folder.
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

// stb calls this with successive chunks, so each is appended; `context` is the vector that
// writeImage passes.
void appendBytes(void* context, void* data, int size) {
    auto* bytes = static_cast<std::vector<uint8_t>*>(context);
    const auto* begin = static_cast<const uint8_t*>(data);
    bytes->insert(bytes->end(), begin, begin + size);
}

constexpr int kJpegQuality = 92;

// Opens a picture for reading; a folder opens too on Linux, but is not one.
FILE* openImage(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        throw HostError("cannot read image " + path + ": " + std::strerror(errno));
    }
    // fopen in read mode accepts a folder, and without this check the error would surface later as
    // a decoding failure.
    struct stat status {};
    if (fstat(fileno(file), &status) == 0 && S_ISDIR(status.st_mode)) {
        std::fclose(file);
        throw HostError("cannot read image " + path + ": " + std::strerror(EISDIR));
    }
    return file;
}

}  // namespace

void readImageSize(const std::string& path, int* width, int* height) {
    FILE* file = openImage(path);
    int channels = 0;
    const int known = stbi_info_from_file(file, width, height, &channels);
    std::fclose(file);
    if (known == 0) {
        throw HostError("cannot decode image " + path + ": " + stbi_failure_reason());
    }
}

Image readImage(const std::string& path) {
    FILE* file = openImage(path);
    int width = 0;
    int height = 0;
    int channels = 0;
    // The final 4 makes stb expand grey or RGB input to RGBA, whatever `channels` reports, which
    // the copy below relies on.
    stbi_uc* pixels = stbi_load_from_file(file, &width, &height, &channels, 4);
    std::fclose(file);
    if (pixels == nullptr) {
        throw HostError("cannot decode image " + path + ": " + stbi_failure_reason());
    }
    Image image;
    image.width = width;
    image.height = height;
    // The cast comes first so that the whole product is computed in size_t; 1920 x 1080 gives
    // 8294400 bytes.
    image.rgba.assign(pixels, pixels + static_cast<size_t>(width) * height * 4);
    stbi_image_free(pixels);
    return image;
}

ImageFormat outputFormatFor(const std::string& path) {
    const std::string extension = lowerExtension(path);
    if (extension == "png") {
        return ImageFormat::Png;
    }
    if (extension == "jpg" || extension == "jpeg") {
        return ImageFormat::Jpeg;
    }
    throw HostError("cannot write " + path + ": unsupported output extension '" + extension +
                    "' (use .png, .jpg or .jpeg)");
}

void writeImage(const std::string& path, const Image& image) {
    // Chosen before encoding, so an unsupported extension costs no work.
    const ImageFormat format = outputFormatFor(path);
    std::vector<uint8_t> encoded;
    const int stride = image.width * 4;
    const int ok = format == ImageFormat::Png
                       ? stbi_write_png_to_func(appendBytes, &encoded, image.width, image.height, 4,
                                                image.rgba.data(), stride)
                       : stbi_write_jpg_to_func(appendBytes, &encoded, image.width, image.height, 4,
                                                image.rgba.data(), kJpegQuality);
    // An empty result counts as a failure too, so it never replaces an existing file.
    if (ok == 0 || encoded.empty()) {
        throw HostError("cannot encode " + path);
    }

    writeFileReplacing(path, encoded.data(), encoded.size());
}
