// filter-host render: pictures through a plug-in, one or many in one run.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Command.h"
#include "EglSession.h"
#include "FileOutput.h"
#include "HostError.h"
#include "Image.h"
#include "PluginLibrary.h"
#include "Renderer.h"

namespace {

struct Options {
    std::string plugin;
    std::vector<std::string> files;
    std::string outDir;
    std::string format;
    int quality = kDefaultJpegQuality;
    bool external = false;
    uint64_t maxPixels = kDefaultMaxPixels;
    bool overwriteInput = false;
    unsigned jobs = 0;  // workers for --out-dir; 0: as many as suit the machine
};

// One picture to make: where it comes from, where it goes, in what format.
struct Job {
    std::string input;
    std::string output;
    ImageFormat format;
};

std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The output for `input` in `folder`: the same name, with the extension of
// the format asked for, or the input's own when it is one the host writes.
Job jobInFolder(const std::string& input, const std::string& folder, const std::string& format) {
    const std::string name = baseName(input);
    const size_t dot = name.find_last_of('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
    ImageFormat imageFormat = ImageFormat::Png;
    if (!format.empty()) {
        imageFormat = formatFor("", format);
        extension = imageFormat == ImageFormat::Png ? "png" : "jpg";
    } else {
        try {
            imageFormat = outputFormatFor(name);
        } catch (const HostError&) {
            extension = "png";
        }
    }
    return {input, folder + "/" + stem + "." + extension, imageFormat};
}

// Everything that can be known to fail before a picture is read or GL starts.
void checkJob(const Job& job, const Options& options) {
    checkWritable(job.output);
    checkOutputsApart({job.input}, {job.output}, options.overwriteInput);
}

// "[#######             ] 35/100", for a terminal.
std::string progressBar(size_t done, size_t total) {
    constexpr size_t kWidth = 20;
    const size_t filled = total == 0 ? kWidth : done * kWidth / total;
    return "[" + std::string(filled, '#') + std::string(kWidth - filled, ' ') + "] " +
           std::to_string(done) + "/" + std::to_string(total);
}

const char* kindName(TextureKind kind) {
    return kind == TextureKind::External ? "external-image" : "2D";
}

// A worker: its own context, its own table from Create and its renderer,
// made once and then fed picture after picture. Workers share nothing but
// the loaded library, as tables share nothing.
class Worker {
public:
    Worker(const PluginLibrary& library, TextureKind kind)
        : instance_(library), renderer_(egl_, instance_.table(), kind) {}

    // One picture, read already, through the plug-in, written. Returns its
    // size.
    std::string render(EncodedImage encoded, const Job& job, const Options& options) {
        checkPixelBudget(encoded, options.maxPixels);
        try {
            checkRenderableSize(encoded.width, encoded.height);
        } catch (const HostError& error) {
            throw HostError("cannot render " + job.input + ": " + error.what());
        }
        Image input = decodeImage(encoded);
        std::vector<uint8_t>().swap(encoded.bytes);
        const Image output = renderer_.render(std::move(input));
        writeImage(job.output, output, job.format, options.quality);
        return std::to_string(output.width) + "x" + std::to_string(output.height);
    }

private:
    EglSession egl_;
    PluginInstance instance_;
    FrameRenderer renderer_;
};

int renderOne(const Options& options, TextureKind kind) {
    if (options.files.size() != 2) {
        throw UsageError{"render takes PLUGIN IN OUT, or PLUGIN IN... --out-dir DIR"};
    }
    const Job job{options.files[0], options.files[1], formatFor(options.files[1], options.format)};
    // Cheap checks first: a bad output costs no decoding and no GL start-up,
    // and a picture too large is refused from its header.
    checkJob(job, options);
    // Read once, so that a pipe or standard input works.
    EncodedImage encoded = readEncodedImage(job.input);
    checkPixelBudget(encoded, options.maxPixels);
    const PluginLibrary library(options.plugin);
    Worker worker(library, kind);
    const std::string size = worker.render(std::move(encoded), job, options);
    // With the picture on stdout, what was done goes to stderr.
    std::fprintf(isStandardOutput(job.output) ? stderr : stdout, "%s: %s, %s texture, through %s\n",
                 job.output == "-" ? "standard output" : job.output.c_str(), size.c_str(),
                 kindName(kind), options.plugin.c_str());
    return 0;
}

int renderMany(const Options& options, TextureKind kind) {
    std::vector<Job> jobs;
    std::map<std::string, std::string> inputOf;
    for (const std::string& input : options.files) {
        if (input == "-") {
            throw UsageError{"render: '-' cannot go with --out-dir"};
        }
        Job job = jobInFolder(input, options.outDir, options.format);
        const auto [other, added] = inputOf.emplace(job.output, input);
        if (!added) {
            throw UsageError{"render: " + other->second + " and " + input + " would both write " +
                             job.output};
        }
        jobs.push_back(std::move(job));
    }
    std::vector<std::string> outputs;
    for (const Job& job : jobs) {
        checkJob(job, options);
        outputs.push_back(job.output);
    }
    checkOutputsApart(options.files, outputs, options.overwriteInput);
    const PluginLibrary library(options.plugin);
    const size_t workers = std::min<size_t>(jobs.size(), workerCount(options.jobs));
    const bool terminal = isatty(STDERR_FILENO) != 0;
    std::atomic<size_t> next{0};
    std::mutex reportMutex;
    size_t finished = 0;
    size_t failed = 0;
    std::string setupError;
    const auto work = [&] {
        std::unique_ptr<Worker> worker;
        try {
            worker = std::make_unique<Worker>(library, kind);
        } catch (const HostError& error) {
            // Every worker would fail the same way: the first says why, and
            // the pictures are left undone.
            const std::lock_guard<std::mutex> lock(reportMutex);
            if (setupError.empty()) {
                setupError = error.what();
            }
            next = jobs.size();
            return;
        }
        for (size_t i = next++; i < jobs.size(); i = next++) {
            const Job& job = jobs[i];
            std::string done;
            std::string error;
            try {
                done = worker->render(readEncodedImage(job.input), job, options);
            } catch (const HostError& e) {
                error = e.what();
            }
            const std::lock_guard<std::mutex> lock(reportMutex);
            ++finished;
            if (!error.empty()) {
                ++failed;
                std::fprintf(stderr, "%sfilter-host: %s\n", terminal ? "\r\033[K" : "",
                             error.c_str());
            } else if (terminal) {
                std::fprintf(stderr, "\r\033[K%s %s", progressBar(finished, jobs.size()).c_str(),
                             job.output.c_str());
            } else {
                std::fprintf(stderr, "[%zu/%zu] %s: %s\n", finished, jobs.size(),
                             job.output.c_str(), done.c_str());
            }
        }
    };
    std::vector<std::thread> threads;
    for (size_t w = 1; w < workers; ++w) {
        threads.emplace_back(work);
    }
    work();
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (!setupError.empty()) {
        throw HostError(setupError);
    }
    std::fprintf(stderr,
                 "%s%zu pictures: %zu written, %zu failed (%s texture, %zu workers, "
                 "through %s)\n",
                 terminal ? "\r\033[K" : "", jobs.size(), jobs.size() - failed, failed,
                 kindName(kind), workers, options.plugin.c_str());
    return failed == 0 ? 0 : 1;
}

}  // namespace

void addRenderCommand(CLI::App& app, int& exitCode) {
    CLI::App* render =
        app.add_subcommand("render", "pictures through a plug-in, one or a folder's worth");
    render->footer(
        "Reads IN (PNG or JPEG; '-' is stdin), renders it through PLUGIN and writes OUT ('-' is "
        "stdout), PNG or JPEG by OUT's extension or --format. With --out-dir, renders every IN "
        "into DIR under its own name, with one GL start-up. The picture keeps its size, its "
        "colour profile and its alpha (JPEG has none); a JPEG is turned upright by its EXIF "
        "orientation, and no orientation tag is written. An opaque picture is written without "
        "alpha.");
    auto options = std::make_shared<Options>();
    render->add_option("PLUGIN", options->plugin, "the plug-in, a shared object")->required();
    render->add_option("FILES", options->files, "IN OUT, or with --out-dir the pictures IN...")
        ->required();
    render->add_option("--out-dir", options->outDir, "write every IN into this folder");
    render->add_option("--format", options->format, "png or jpeg, whatever the names say")
        ->check(CLI::IsMember({"png", "jpeg"}));
    render->add_option("--quality", options->quality, "JPEG quality, 1 to 100")
        ->check(CLI::Range(1, 100))
        ->capture_default_str();
    render->add_flag("--external", options->external,
                     "sample the input as an external-image texture (GL_TEXTURE_EXTERNAL_OES "
                     "over an EGLImage), as camera and video frames arrive, instead of an "
                     "ordinary 2D texture");
    render
        ->add_option("--max-pixels", options->maxPixels,
                     "refuse pictures of more pixels than this (4 bytes each, twice over)")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    render->add_flag("--overwrite-input", options->overwriteInput,
                     "allow OUT to be IN itself, which is then replaced");
    render
        ->add_option("--jobs", options->jobs,
                     "workers for --out-dir, each with its own GL context and table "
                     "(default: the cores, at most 4)")
        ->check(CLI::Range(1U, kMaxWorkers));
    render->callback([options, &exitCode] {
        const TextureKind kind = options->external ? TextureKind::External : TextureKind::Texture2D;
        exitCode = options->outDir.empty() ? renderOne(*options, kind) : renderMany(*options, kind);
    });
}
