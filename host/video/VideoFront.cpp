#include "VideoFront.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "FileOutput.h"
#include "FramePipeline.h"
#include "HostError.h"
#include "ShownText.h"
#include "VideoInterruption.h"
#include "Worker.h"

namespace {

// The module's failures come as std::exception of classes of its own,
// whose type information is the module's: they are taken by what they
// say and go on as the executable's HostError, which the pipeline and the
// command line catch.
template <typename Call>
auto guarded(const Call& call) -> decltype(call()) {
    try {
        return call();
    } catch (const std::exception& error) {
        throw HostError(error.what());
    }
}

// The folder filter-host runs from.
std::string ownFolder() {
    char path[PATH_MAX + 1] = {};
    const ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
    const std::string self = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
    const size_t slash = self.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : self.substr(0, slash);
}

// The version and the size come first in every VideoModule there has been,
// so that they can be read from any module before anything else is.
const VideoCodec& codecOf(const VideoModule* module, const std::string& file) {
    if (module != nullptr &&
        (module->version != kVideoModuleVersion || module->size != sizeof(VideoModule))) {
        throw HostError("video cannot load its module " + file + ": it is of another filter-host " +
                        "(its interface is version " + std::to_string(module->version) + " of " +
                        std::to_string(module->size) + " bytes, this filter-host takes version " +
                        std::to_string(kVideoModuleVersion) + " of " +
                        std::to_string(sizeof(VideoModule)) + ")");
    }
    if (module == nullptr || module->codec == nullptr) {
        throw HostError("video cannot load its module " + file + ": it gives no codec");
    }
    return *module->codec;
}

// The output file as the module's muxer writes it; its failures are kept
// for the muxer to report, since nothing may be thrown through FFmpeg.
class OutputBytes : public VideoByteSink {
public:
    explicit OutputBytes(OutputFile& output) : output_(output) {}
    bool write(const uint8_t* bytes, size_t size) override {
        try {
            output_.write(bytes, size);
            return true;
        } catch (const std::exception& error) {
            error_ = error.what();
            return false;
        }
    }
    int64_t seek(int64_t offset, int whence) override {
        const long long at = output_.seek(offset, whence);
        return at < 0 ? -static_cast<int64_t>(errno != 0 ? errno : EIO) : at;
    }
    bool canSeek() override { return output_.seek(0, SEEK_CUR) >= 0; }
    const char* error() const override { return error_.c_str(); }

private:
    OutputFile& output_;
    std::string error_;
};

// The module's lines, said as the host's own.
class StderrWarnings : public VideoWarnings {
public:
    void warn(const char* line) override {
        std::fprintf(stderr, "filter-host: %s", shownMessage(line).c_str());
    }
};

// The pipeline's ends over the module's decoder and encoder.
class ModuleFrameSource : public FrameSource {
public:
    explicit ModuleFrameSource(VideoFrameSource& source) : source_(source) {}
    bool next(PipelineFrame& frame, const std::atomic<bool>& /*stop*/) override {
        return guarded([&] { return source_.next(frame.pixels, &frame.pts, &frame.duration); });
    }

private:
    VideoFrameSource& source_;
};

class ModuleFrameSink : public FrameSink {
public:
    ModuleFrameSink(VideoFrameSink& sink, const VideoFrameSource& source)
        : sink_(sink), source_(source) {}
    void prepare(const PipelineFrame& frame) override {
        guarded([&] { sink_.prepare(frame.slot, frame.pixels); });
    }
    bool put(const PipelineFrame& frame) override {
        guarded([&] { sink_.put(frame.slot, frame.pts, frame.duration); });
        InterruptionLine::reached(source_.seconds(frame.pts));
        return true;
    }

private:
    VideoFrameSink& sink_;
    const VideoFrameSource& source_;
};

// The input in the user's words.
std::string inputName(const VideoRequest& request) {
    return request.input == "-" ? std::string("standard input") : request.input;
}

// The input is read while the output is written: no way to have both.
void checkOutput(const VideoRequest& request) {
    if (request.input != "-" && sameFile(request.input, request.output)) {
        throw HostError("cannot write " + request.output + ": it is the input " + request.input +
                        ", which is read as the output is written");
    }
    checkOutputsApart({request.input}, {request.output}, false);
    checkWritable(request.output);
}

PipelineSettings settingsFor(const VideoRequest& request, const VideoFrameSource& input,
                             const std::string& context) {
    PipelineSettings settings;
    settings.width = input.width();
    settings.height = input.height();
    settings.maxMemoryMiB = request.maxMemoryMiB;
    settings.expectedFrames = input.expectedFrames();
    settings.progress = request.progress || isatty(STDERR_FILENO) != 0;
    settings.context = context;
    return settings;
}

std::unique_ptr<VideoFrameSink> openSink(VideoFrameSource& input, OutputBytes& bytes,
                                         const VideoRequest& request, size_t slots) {
    VideoEncoderChoice encoding;
    encoding.codec = request.encoding.codec.c_str();
    encoding.crf = request.encoding.crf;
    encoding.bitrate = request.encoding.bitrate.c_str();
    encoding.preset = request.encoding.preset.c_str();
    encoding.audioCodec = request.encoding.audioCodec.c_str();
    encoding.audio = request.encoding.audio;
    encoding.subtitles = request.encoding.subtitles;
    encoding.verbose = request.setup.verbose;
    return guarded([&] {
        return std::unique_ptr<VideoFrameSink>(
            input.openSink(bytes, request.output.c_str(), encoding, slots));
    });
}

}  // namespace

const VideoCodec& loadVideoCodec(const std::string& installedFolder) {
    const std::string folder = ownFolder();
    const std::string installed = folder + "/" + installedFolder;
    for (const std::string& candidate :
         {folder + "/" + kVideoModuleName, installed + "/" + kVideoModuleName}) {
        if (access(candidate.c_str(), F_OK) != 0) {
            continue;
        }
        void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        const char* error = dlerror();
        if (module != nullptr) {
            auto* entry = reinterpret_cast<VideoModuleEntry>(dlsym(module, kVideoModuleEntry));
            if (entry != nullptr) {
                return codecOf(entry(), candidate);
            }
            error = dlerror();
        }
        throw HostError("video cannot load its module " + candidate + ": " +
                        (error != nullptr ? error : "no entry " + std::string(kVideoModuleEntry)));
    }
    throw HostError(std::string("video needs its module ") + kVideoModuleName +
                    ", which is neither in " + folder + " nor in " + installed);
}

void filterVideo(const VideoRequest& request, const VideoCodec& codec) {
    checkOutput(request);
    StderrWarnings warnings;
    VideoSourceChoice choice;
    choice.path = request.input.c_str();
    choice.stream = request.stream;
    choice.skipDamaged = request.skipDamaged;
    choice.start = request.start;
    choice.duration = request.duration;
    const std::unique_ptr<VideoFrameSource> input = guarded(
        [&] { return std::unique_ptr<VideoFrameSource>(codec.openSource(choice, warnings)); });
    const std::string size = std::to_string(input->width()) + "x" + std::to_string(input->height());
    if (input->deeperThan8Bits()) {
        warnings.warn(
            (inputName(request) + " has more than 8 bits a channel: it is rendered through 8")
                .c_str());
    }
    const std::string context = "cannot filter " + inputName(request) + " (" + size + ")";
    // Forked before the decoder and the encoder start threads of their own.
    std::vector<std::unique_ptr<PluginWorker>> workers =
        startFrameWorkers(request.setup, request.workers, input->width(), input->height(), context);
    const PipelineSettings settings = settingsFor(request, *input, context);
    const size_t slots = framePoolSlots(settings, workers.size());
    guarded([&] { input->openDecoder(); });
    // Declared before the module's sink, which writes to it until it goes.
    OutputFile output(request.output);
    OutputBytes bytes(output);
    const std::unique_ptr<VideoFrameSink> encoder = openSink(*input, bytes, request, slots);
    ModuleFrameSource source(*input);
    ModuleFrameSink sink(*encoder, *input);
    auto interruption = std::make_unique<InterruptionLine>();
    const PipelineResult result = runFramePipeline(workers, source, sink, settings);
    if (result.failure) {
        // As it was thrown: main words its bound with the flag that moves it.
        throw *result.failure;
    }
    guarded([&] { encoder->finish(); });
    // From here on the output is written: the line would not be true.
    interruption.reset();
    output.commit();
    if (settings.progress) {
        std::fprintf(stderr, "%llu frames of %s in %.2f s, %.1f a second, %zu workers, %s\n",
                     static_cast<unsigned long long>(result.frames), size.c_str(), result.seconds,
                     result.seconds > 0 ? static_cast<double>(result.frames) / result.seconds : 0.0,
                     workers.size(), encoder->description());
    }
}
