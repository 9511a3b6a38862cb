#include "RenderPicture.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "FileOutput.h"
#include "HostError.h"
#include "PictureFormat.h"
#include "Renderer.h"
#include "ShownText.h"

namespace {

// Pictures go through GL in strips of this many pixels: a few megabytes of
// GL memory, whatever the picture's size, and no limit but the codecs'.
// Larger strips gain nothing measurable; smaller ones start to cost draws.
constexpr size_t kPicturePiecePixels = size_t{1} << 22;

}  // namespace

const char* kindName(TextureKind kind) {
    return kind == TextureKind::External ? "external-image" : "2D";
}

WorkerSetup pictureWorkerSetup(const RenderOptions& options, size_t workers) {
    WorkerSetup setup = renderWorkerSetup(options.worker);
    setup.piecePixels = options.whole ? 0 : kPicturePiecePixels;
    setup.probeLocality = !options.strips;
    setup.rasterThreads = rasterThreads(static_cast<unsigned>(workers), WorkerInput::Pictures);
    return setup;
}

EncodedImage readJob(const Job& job, const RenderOptions& options) {
    return readEncodedImage(job.input, options.maxPixels);
}

namespace {

WriteSettings writeSettings(const RenderOptions& options) {
    WriteSettings settings;
    settings.quality = options.quality;
    settings.lossless = options.lossless;
    settings.compression = options.compression;
    settings.strip = options.strip;
    settings.threads = options.encoderThreads;
    return settings;
}

// What was dropped is said before anything is rendered: what the decoder
// dropped, and an EXIF block that the output's format does not hold.
void warn(const Job& job, const Image& picture, const RenderOptions& options) {
    for (const std::string& warning : picture.warnings) {
        std::fprintf(stderr, "filter-host: warning: %s: %s\n", shown(job.input).c_str(),
                     shown(warning).c_str());
    }
    const PictureFormat& output = pictureFormat(job.format);
    if (!picture.exif.empty() && !options.strip && !output.abilities().exif) {
        std::fprintf(stderr,
                     "filter-host: warning: %s: its EXIF block is dropped: a %s output does not "
                     "carry it\n",
                     shown(job.input).c_str(), output.labels().front().c_str());
    }
}

// Whether pictures may go through `worker` in strips, asked once a worker;
// with --verbose, what the probe found is said the first time in a run.
bool pixelLocal(PluginWorker& worker, const RenderOptions& options) {
    static std::atomic<bool> said{false};
    const bool asked = !worker.localityNote().empty();
    bool local = false;
    try {
        local = worker.pixelLocal();
    } catch (const HostError& error) {
        throw HostError(
            "probing whether the plug-in may draw it in strips (a frame of noise whole and in "
            "pieces): ",
            error);
    }
    if (options.worker.verbose && !asked && !said.exchange(true)) {
        std::fprintf(stderr, "filter-host: plug-in %s: %s\n", shown(options.worker.plugin).c_str(),
                     worker.localityNote().c_str());
    }
    return local;
}

// The picture decoded whole into memory shared with the worker, rendered in
// place there and encoded from there.
void renderWhole(PluginWorker& worker, EncodedImage encoded, const Job& job,
                 const RenderOptions& options, bool warned,
                 const std::function<void()>& whenRendered) {
    const auto naming = [&job](const HostError& error) {
        return HostError("cannot render " + job.input + ": ", error);
    };
    if (options.whole) {
        try {
            checkSizeWithin(encoded.width, encoded.height, worker.maxSide());
        } catch (const HostError& error) {
            throw naming(error);
        }
    } else if (const int side = std::max(encoded.width, encoded.height); side > worker.maxSide()) {
        bool local = false;
        try {
            local = pixelLocal(worker, options);
        } catch (const HostError& error) {
            throw naming(error);
        }
        if (!local) {
            throw HostError("cannot render " + job.input + ": plug-in " + options.worker.plugin +
                            " samples its neighbours or its place in the frame, so the picture "
                            "must go through GL whole, and " +
                            std::to_string(side) + " is past this GL's limit of " +
                            std::to_string(worker.maxSide()) + " (--strips renders it in strips)");
        }
    }
    SharedBuffer pixels(static_cast<size_t>(encoded.width) * encoded.height * 4);
    const Image input = decodeImageInto(encoded, pixels.data());
    std::vector<uint8_t>().swap(encoded.bytes);
    if (!warned) {
        warn(job, input, options);
    }
    try {
        worker.render(pixels, 0, input.width, input.height);
    } catch (const HostError& error) {
        throw naming(error);
    }
    if (whenRendered) {
        whenRendered();
    }
    writeImage(job.output,
               ImageView{input.width, input.height, pixels.data(), &input.iccProfile, &input.exif},
               job.format, writeSettings(options));
}

}  // namespace

std::string renderEncoded(PluginWorker& worker, EncodedImage encoded, const Job& job,
                          const RenderOptions& options, const std::function<void()>& whenRendered,
                          StripDecoding* started) {
    std::string size = std::to_string(encoded.width) + "x" + std::to_string(encoded.height);
    bool warned = false;
    // A picture of one strip that GL takes in one piece gives the same
    // pixels through any plug-in in the ring as whole; more pieces only
    // through one that is pixel-local.
    const bool onePiece =
        static_cast<uint64_t>(encoded.width) * encoded.height <= StripPlan{}.stripPixels &&
        std::max(encoded.width, encoded.height) <= worker.maxSide();
    if (!options.whole && rendersInStrips(encoded, job.output, job.format)) {
        const Image header = decodeHeader(encoded);
        warn(job, header, options);
        warned = true;
        const auto mayGoInStrips = [&] { return onePiece || pixelLocal(worker, options); };
        // As soon as every strip is rendered, or else once it is written.
        bool rendered = false;
        const auto once = [&] {
            if (!rendered && whenRendered) {
                whenRendered();
            }
            rendered = true;
        };
        if (renderInStrips(worker, encoded, header, job.output, job.format, writeSettings(options),
                           StripPlan{}, mayGoInStrips, started, once) == StripOutcome::Written) {
            once();
            return size;
        }
    }
    renderWhole(worker, std::move(encoded), job, options, warned, whenRendered);
    return size;
}
