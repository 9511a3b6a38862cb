// filter-host's picture reading on any bytes: the header parse, the pixel
// budget and the decoders (PNG of every kind, JPEG with EXIF and a colour
// profile). A file may be refused, with a HostError, but not crash, hang or
// give pixels that do not fill the size it reports.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "HostError.h"
#include "Image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const EncodedImage encoded =
            parseEncodedImage("fuzz", std::vector<uint8_t>(data, data + size));
        if (encoded.width < 1 || encoded.height < 1 || encoded.orientation < 1 ||
            encoded.orientation > 8) {
            std::fprintf(stderr, "a header with no pixels or no orientation was taken\n");
            std::abort();
        }
        // A small budget keeps each input's memory small; the refusal itself
        // is part of what runs.
        checkPixelBudget(encoded, uint64_t{1} << 20);
        const Image image = decodeImage(encoded);
        if (image.width != encoded.width || image.height != encoded.height ||
            image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) {
            std::fprintf(stderr, "decoded %dx%d (%zu bytes) from a %dx%d header\n", image.width,
                         image.height, image.rgba.size(), encoded.width, encoded.height);
            std::abort();
        }
    } catch (const HostError&) {
        // Refused with a reason: what bad input should get.
    }
    return 0;
}
