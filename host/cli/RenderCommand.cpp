// filter-host render: pictures through a plug-in, one or many in one run.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Command.h"
#include "FileOutput.h"
#include "HostError.h"
#include "Image.h"
#include "Renderer.h"
#include "Worker.h"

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
    bool strip = false;
    bool lossless = false;  // WebP
    unsigned jobs = 0;      // workers for --out-dir; 0: as many as suit the machine
    double stepSeconds = kDefaultStepSeconds;
    std::vector<PluginOption> pluginOptions;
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
        extension = extensionFor(imageFormat);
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

WorkerSpec workerSpec(const Options& options, TextureKind kind) {
    WorkerSpec spec;
    spec.plugin = options.plugin;
    spec.kind = kind;
    spec.stepSeconds = options.stepSeconds;
    spec.options = options.pluginOptions;
    return spec;
}

// A picture read and its header checked against the budget: all that can
// fail before a worker is needed.
EncodedImage readJob(const Job& job, const Options& options) {
    return readEncodedImage(job.input, options.maxPixels);
}

// One picture, read already, through `worker` (ready) and written. The
// pixels are decoded here, rendered in place in memory shared with the
// worker and encoded from there. With `last`, the worker tears down while
// the picture is encoded. Returns the picture's size.
std::string renderEncoded(PluginWorker& worker, EncodedImage encoded, const Job& job,
                          const Options& options, bool last) {
    const auto naming = [&job](const HostError& error) {
        return HostError("cannot render " + job.input + ": " + error.what());
    };
    try {
        checkSizeWithin(encoded.width, encoded.height, worker.maxSide());
    } catch (const HostError& error) {
        throw naming(error);
    }
    Image input = decodeImage(encoded);
    std::vector<uint8_t>().swap(encoded.bytes);
    // What was dropped is said before anything is rendered.
    for (const std::string& warning : input.warnings) {
        std::fprintf(stderr, "filter-host: warning: %s: %s\n", job.input.c_str(), warning.c_str());
    }
    // One picture's worth in this process: the decoded copy goes once the
    // shared memory has it.
    SharedBuffer pixels(input.rgba.size());
    std::memcpy(pixels.data(), input.rgba.data(), input.rgba.size());
    std::vector<uint8_t>().swap(input.rgba);
    try {
        worker.render(pixels, 0, input.width, input.height);
    } catch (const HostError& error) {
        throw naming(error);
    }
    if (last) {
        worker.beginFinish();
    }
    WriteSettings settings;
    settings.quality = options.quality;
    settings.lossless = options.lossless;
    settings.strip = options.strip;
    writeImage(job.output,
               ImageView{input.width, input.height, pixels.data(), &input.iccProfile, &input.exif},
               job.format, settings);
    return std::to_string(input.width) + "x" + std::to_string(input.height);
}

int renderOne(const Options& options, TextureKind kind) {
    if (options.files.size() != 2) {
        throw UsageError{"render takes PLUGIN IN OUT, or PLUGIN IN... --out-dir DIR"};
    }
    const Job job{options.files[0], options.files[1], formatFor(options.files[1], options.format)};
    // Cheap checks first: a bad output costs no decoding and no GL start-up,
    // and a picture too large is refused from its header.
    checkJob(job, options);
    // The worker starts GL and the plug-in's shader while the picture is read.
    PluginWorker worker(workerSpec(options, kind));
    EncodedImage encoded = readJob(job, options);
    worker.awaitReady();
    const std::string size = renderEncoded(worker, std::move(encoded), job, options, true);
    worker.finish();
    // With the picture on stdout, what was done goes to stderr.
    std::fprintf(isStandardOutput(job.output) ? stderr : stdout, "%s: %s, %s texture, through %s\n",
                 job.output == "-" ? "standard output" : job.output.c_str(), size.c_str(),
                 kindName(kind), options.plugin.c_str());
    return 0;
}

// The pictures of a batch, handed out to the workers one at a time, and
// what became of them.
class Batch {
public:
    Batch(const std::vector<Job>& jobs, const Options& options, TextureKind kind)
        : jobs_(jobs), options_(options), kind_(kind), terminal_(isatty(STDERR_FILENO) != 0) {}

    // Pictures until none is left, through `worker`; one that ends or stops
    // fails its picture and is replaced by a fresh one for the next.
    void work(std::unique_ptr<PluginWorker>& worker) {
        for (size_t i = next_++; i < jobs_.size(); i = next_++) {
            const Job& job = jobs_[i];
            std::string done;
            std::string error;
            try {
                EncodedImage encoded = readJob(job, options_);
                if (!worker->alive()) {
                    worker = std::make_unique<PluginWorker>(workerSpec(options_, kind_));
                    worker->awaitReady();
                }
                done = renderEncoded(*worker, std::move(encoded), job, options_, false);
            } catch (const HostError& e) {
                error = e.what();
            }
            report(job, done, error);
        }
        try {
            worker->finish();
        } catch (const HostError& e) {
            const std::lock_guard<std::mutex> lock(mutex_);
            teardownFailed_ = true;
            std::fprintf(stderr, "%sfilter-host: %s\n", terminal_ ? "\r\033[K" : "", e.what());
        }
    }

    size_t failed() const { return failed_; }
    bool teardownFailed() const { return teardownFailed_; }
    bool terminal() const { return terminal_; }

private:
    void report(const Job& job, const std::string& done, const std::string& error) {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++finished_;
        if (!error.empty()) {
            ++failed_;
            std::fprintf(stderr, "%sfilter-host: %s\n", terminal_ ? "\r\033[K" : "", error.c_str());
        } else if (terminal_) {
            std::fprintf(stderr, "\r\033[K%s %s", progressBar(finished_, jobs_.size()).c_str(),
                         job.output.c_str());
        } else {
            std::fprintf(stderr, "[%zu/%zu] %s: %s\n", finished_, jobs_.size(), job.output.c_str(),
                         done.c_str());
        }
    }

    const std::vector<Job>& jobs_;
    const Options& options_;
    TextureKind kind_;
    bool terminal_;
    std::atomic<size_t> next_{0};
    std::mutex mutex_;
    size_t finished_ = 0;
    size_t failed_ = 0;
    bool teardownFailed_ = false;
};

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
    // Every worker is started from here, before any thread: they set up side
    // by side, and a plug-in that cannot start fails them all the same way,
    // so the first says why and no picture is tried.
    std::vector<std::unique_ptr<PluginWorker>> workers;
    const size_t count = std::min<size_t>(jobs.size(), workerCount(options.jobs));
    for (size_t w = 0; w < count; ++w) {
        workers.push_back(std::make_unique<PluginWorker>(workerSpec(options, kind)));
    }
    for (auto& worker : workers) {
        worker->awaitReady();
    }
    Batch batch(jobs, options, kind);
    std::vector<std::thread> threads;
    for (size_t w = 1; w < workers.size(); ++w) {
        threads.emplace_back([&batch, &worker = workers[w]] { batch.work(worker); });
    }
    batch.work(workers[0]);
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::fprintf(stderr,
                 "%s%zu pictures: %zu written, %zu failed (%s texture, %zu workers, "
                 "through %s)\n",
                 batch.terminal() ? "\r\033[K" : "", jobs.size(), jobs.size() - batch.failed(),
                 batch.failed(), kindName(kind), workers.size(), options.plugin.c_str());
    return batch.failed() == 0 && !batch.teardownFailed() ? 0 : 1;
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
    render
        ->add_option("--format", options->format, "png, jpeg, webp or tiff, whatever the names say")
        ->check(CLI::IsMember({"png", "jpeg", "webp", "tiff"}));
    render->add_option("--quality", options->quality, "JPEG quality, 1 to 100")
        ->check(CLI::Range(1, 100))
        ->capture_default_str();
    render->add_flag("--lossless", options->lossless,
                     "write WebP lossless instead of at --quality");
    render->add_flag("--external", options->external,
                     "sample the input as an external-image texture (GL_TEXTURE_EXTERNAL_OES "
                     "over an EGLImage), as camera and video frames arrive, instead of an "
                     "ordinary 2D texture");
    render
        ->add_option("--max-pixels", options->maxPixels,
                     "refuse pictures of more pixels than this (4 bytes each, twice over)")
        ->check(CLI::Validator(
            [](std::string& text) {
                // CLI11's own positive-number check names a range of 309 digits.
                const bool whole = !text.empty() &&
                                   text.find_first_not_of("0123456789") == std::string::npos &&
                                   text.find_first_not_of('0') != std::string::npos;
                return whole ? std::string()
                             : "--max-pixels takes a whole number of pixels, at least 1, not '" +
                                   text + "'";
            },
            "PIXELS >= 1"))
        ->capture_default_str();
    render->add_flag("--strip", options->strip,
                     "write no metadata (EXIF and the like) but the colour profile");
    render->add_flag("--overwrite-input", options->overwriteInput,
                     "allow OUT to be IN itself, which is then replaced");
    render
        ->add_option("--jobs", options->jobs,
                     "workers for --out-dir, each with its own GL context and table "
                     "(default: the cores, at most 4)")
        ->check(CLI::Range(1U, kMaxWorkers));
    addTimeoutOption(*render, options->stepSeconds);
    addPluginOptionsOption(*render, options->pluginOptions);
    render->callback([options, &exitCode] {
        const TextureKind kind = options->external ? TextureKind::External : TextureKind::Texture2D;
        exitCode = options->outDir.empty() ? renderOne(*options, kind) : renderMany(*options, kind);
    });
}
