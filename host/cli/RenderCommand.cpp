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
#include "PictureFormat.h"
#include "PictureStrips.h"
#include "RenderJobs.h"
#include "Renderer.h"
#include "ShownText.h"
#include "TemporaryFiles.h"
#include "Worker.h"

namespace {

struct Options {
    WorkerOptions worker;  // --jobs: workers for --out-dir
    int quality = kDefaultQuality;
    int compression = kFastestPngCompression;
    uint64_t maxPixels = kDefaultMaxPixels;
    bool strip = false;
    bool lossless = false;  // WebP
    bool whole = false;     // one piece a picture, as large as GL takes
    bool strips = false;    // strips without the probe, on the user's word
    RenderRequest plan;     // the files, --out-dir, --format and what goes with them
};

const char* kindName(TextureKind kind) {
    return kind == TextureKind::External ? "external-image" : "2D";
}

// Pictures go through GL in strips of this many pixels: a few megabytes of
// GL memory, whatever the picture's size, and no limit but the codecs'.
// Larger strips gain nothing measurable; smaller ones start to cost draws.
constexpr size_t kPicturePiecePixels = size_t{1} << 22;

WorkerSetup workerSetup(const Options& options, size_t workers) {
    WorkerSetup setup = renderWorkerSetup(options.worker);
    setup.piecePixels = options.whole ? 0 : kPicturePiecePixels;
    setup.probeLocality = !options.strips;
    setup.rasterThreads = rasterThreads(static_cast<unsigned>(workers), WorkerInput::Pictures);
    return setup;
}

// A picture read and its header checked against the budget: all that can
// fail before a worker is needed.
EncodedImage readJob(const Job& job, const Options& options) {
    return readEncodedImage(job.input, options.maxPixels);
}

WriteSettings writeSettings(const Options& options) {
    WriteSettings settings;
    settings.quality = options.quality;
    settings.lossless = options.lossless;
    settings.compression = options.compression;
    settings.strip = options.strip;
    return settings;
}

// What was dropped is said before anything is rendered: what the decoder
// dropped, and an EXIF block that the output's format does not hold.
void warn(const Job& job, const Image& picture, const Options& options) {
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
bool pixelLocal(PluginWorker& worker, const Options& options) {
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
void renderWhole(PluginWorker& worker, EncodedImage encoded, const Job& job, const Options& options,
                 bool warned, bool last) {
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
    if (last) {
        worker.beginFinish();
    }
    writeImage(job.output,
               ImageView{input.width, input.height, pixels.data(), &input.iccProfile, &input.exif},
               job.format, writeSettings(options));
}

// One picture, read already, through `worker` (ready) and written: in
// strips, decoded, rendered and encoded at once, where the picture and its
// output allow; else whole. With `last`, the worker tears down while the
// picture is encoded. Returns the picture's size.
std::string renderEncoded(PluginWorker& worker, EncodedImage encoded, const Job& job,
                          const Options& options, bool last, StripDecoding* started = nullptr) {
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
        const auto tearDown = [&] {
            if (last) {
                worker.beginFinish();
            }
        };
        if (renderInStrips(worker, encoded, header, job.output, job.format, writeSettings(options),
                           StripPlan{}, mayGoInStrips, started,
                           tearDown) == StripOutcome::Written) {
            tearDown();
            return size;
        }
    }
    renderWhole(worker, std::move(encoded), job, options, warned, last);
    return size;
}

int renderOne(const Options& options, const RenderPlan& plan) {
    if (plan.jobs.empty()) {
        std::printf("%s: exists, left as it is (--no-clobber)\n", options.plan.files[1].c_str());
        return 0;
    }
    const Job& job = plan.jobs.front();
    // The worker starts GL and the plug-in's shader while the picture is read.
    PluginWorker worker(workerSetup(options, 1));
    EncodedImage encoded = readJob(job, options);
    // And the picture's decoding starts while the worker does.
    StripDecoding started(encoded, job.output, job.format, !options.whole);
    worker.awaitReady();
    const std::string size =
        renderEncoded(worker, std::move(encoded), job, options, true, &started);
    worker.finish();
    // With the picture on stdout, what was done goes to stderr.
    std::fprintf(isStandardOutput(job.output) ? stderr : stdout, "%s: %s, %s texture, through %s\n",
                 job.output == "-" ? "standard output" : shown(job.output).c_str(), size.c_str(),
                 kindName(textureKind(options.worker)), shown(options.worker.plugin).c_str());
    return 0;
}

// What a batch has written so far, for the line an interruption ends it
// with: read in the signal handler, so lock-free atomics of their own.
struct Tally {
    std::atomic<size_t> written{0};
    std::atomic<size_t> total{0};
    std::atomic<bool> terminal{false};
};
Tally tally;

char* appendText(char* at, const char* text) {
    while (*text != '\0') {
        *at++ = *text++;
    }
    return at;
}

char* appendNumber(char* at, size_t value) {
    char digits[24];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (count > 0) {
        *at++ = digits[--count];
    }
    return at;
}

// "interrupted: 77 of 220 pictures written", from the cleanup's signal
// handler once the temporary files are gone: formatted here and written
// with write(2), as nothing of stdio may be used there.
void noteInterruption() {
    char line[96];
    char* at = line;
    if (tally.terminal.load()) {
        at = appendText(at, "\r\033[K");
    }
    const size_t total = tally.total.load();
    at = appendText(at, "interrupted: ");
    at = appendNumber(at, tally.written.load());
    at = appendText(at, " of ");
    at = appendNumber(at, total);
    at = appendText(at, total == 1 ? " picture written\n" : " pictures written\n");
    [[maybe_unused]] const ssize_t said =
        write(STDERR_FILENO, line, static_cast<size_t>(at - line));
}

// The line above is said while a batch of `total` pictures runs, and no
// longer once its summary is out or it failed.
class InterruptionLine {
public:
    explicit InterruptionLine(size_t total) {
        tally.written = 0;
        tally.total = total;
        tally.terminal = isatty(STDERR_FILENO) != 0;
        setInterruptionNote(noteInterruption);
    }
    ~InterruptionLine() { setInterruptionNote(nullptr); }
    InterruptionLine(const InterruptionLine&) = delete;
    InterruptionLine& operator=(const InterruptionLine&) = delete;
};

// The pictures of a batch, handed out to the workers one at a time, and
// what became of them.
class Batch {
public:
    Batch(const std::vector<Job>& jobs, const Options& options, const WorkerSetup& setup)
        : jobs_(jobs), options_(options), setup_(setup), terminal_(isatty(STDERR_FILENO) != 0) {}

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
                    worker = std::make_unique<PluginWorker>(setup_);
                    worker->awaitReady();
                }
                done = renderEncoded(*worker, std::move(encoded), job, options_, false);
                worker->rest();
            } catch (const HostError& e) {
                error = worded(e);
            }
            report(job, done, error);
        }
        try {
            worker->finish();
        } catch (const HostError& e) {
            const std::lock_guard<std::mutex> lock(mutex_);
            teardownFailed_ = true;
            std::fprintf(stderr, "%sfilter-host: %s", terminal_ ? "\r\033[K" : "",
                         shownMessage(worded(e)).c_str());
        }
    }

    size_t failed() const { return failed_; }
    bool teardownFailed() const { return teardownFailed_; }
    bool terminal() const { return terminal_; }

private:
    void report(const Job& job, const std::string& done, const std::string& error) {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++finished_;
        tally.written += error.empty() ? 1 : 0;
        if (!error.empty()) {
            ++failed_;
            std::fprintf(stderr, "%sfilter-host: [%zu/%zu] %s", terminal_ ? "\r\033[K" : "",
                         finished_, jobs_.size(), shownMessage(error).c_str());
        } else if (terminal_) {
            std::fprintf(stderr, "\r\033[K%s %s", progressBar(finished_, jobs_.size()).c_str(),
                         shown(job.output).c_str());
        } else {
            std::fprintf(stderr, "[%zu/%zu] %s: %s\n", finished_, jobs_.size(),
                         shown(job.output).c_str(), done.c_str());
        }
    }

    const std::vector<Job>& jobs_;
    const Options& options_;
    const WorkerSetup& setup_;  // a fresh worker's, in place of one that ended
    bool terminal_;
    std::atomic<size_t> next_{0};
    std::mutex mutex_;
    size_t finished_ = 0;
    size_t failed_ = 0;
    bool teardownFailed_ = false;
};

// The summary: "3 pictures: 2 written, 1 failed, 4 skipped (...)".
void summarize(const RenderPlan& plan, const Batch& batch, size_t workers, const Options& options) {
    const size_t total = plan.jobs.size();
    std::string skipped;
    if (plan.skipped > 0) {
        skipped = ", " + std::to_string(plan.skipped) + " skipped as their outputs exist";
    }
    skipped += leftAloneWords(plan.leftAlone);
    std::fprintf(stderr, "%s%s: %zu written, %zu failed%s (%s texture, %s, through %s)\n",
                 batch.terminal() ? "\r\033[K" : "", counted(total, "picture").c_str(),
                 total - batch.failed(), batch.failed(), skipped.c_str(),
                 kindName(textureKind(options.worker)), counted(workers, "worker").c_str(),
                 shown(options.worker.plugin).c_str());
}

int renderMany(const Options& options, const RenderPlan& plan) {
    if (plan.jobs.empty() && plan.skipped == 0) {
        throw HostError("render: no pictures to render in what was given (the host reads " +
                        supportedFormats() + ")");
    }
    const InterruptionLine interrupted(plan.jobs.size());
    // Every worker is started from here, before any thread: they set up side
    // by side, and a plug-in that cannot start fails them all the same way,
    // so the first says why and no picture is tried.
    std::vector<std::unique_ptr<PluginWorker>> workers;
    const size_t count = std::min<size_t>(plan.jobs.size(), batchWorkerCount(options.worker.jobs));
    const WorkerSetup setup = workerSetup(options, count);
    for (size_t w = 0; w < count; ++w) {
        workers.push_back(std::make_unique<PluginWorker>(setup));
    }
    for (auto& worker : workers) {
        worker->awaitReady();
    }
    Batch batch(plan.jobs, options, setup);
    std::vector<std::thread> threads;
    for (size_t w = 1; w < workers.size(); ++w) {
        threads.emplace_back([&batch, &worker = workers[w]] { batch.work(worker); });
    }
    if (!workers.empty()) {
        batch.work(workers[0]);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    summarize(plan, batch, workers.size(), options);
    return batch.failed() == 0 && !batch.teardownFailed() ? 0 : 1;
}

// --out-dir, --format and what the written pictures are encoded with.
void addOutputOptions(CLI::App& render, Options& options) {
    render.add_option("--out-dir", options.plan.outDir,
                      "write every IN into this folder, made if need be; an IN that is a "
                      "folder gives the pictures in it");
    render
        .add_option("--format", options.plan.format,
                    writtenFormatNamesInWords() + ", whatever the names say")
        ->check(CLI::IsMember(writtenFormatNames()));
    render.add_option("--quality", options.quality, "JPEG and lossy WebP quality, 1 to 100")
        ->check(CLI::Range(1, 100))
        ->capture_default_str();
    render
        .add_option("--compression", options.compression,
                    "PNG's zlib level: 1 the fastest, up to 9 for files some 11% smaller "
                    "in some twenty times the time")
        ->check(CLI::Range(kFastestPngCompression, kSmallestPngCompression))
        ->capture_default_str();
    render.add_flag("--lossless", options.lossless, "write WebP lossless instead of at --quality");
}

// --max-pixels, and whether pictures go through GL in strips.
void addPictureOptions(CLI::App& render, Options& options) {
    render
        .add_option("--max-pixels", options.maxPixels,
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
    CLI::Option* whole = render.add_flag(
        "--whole", options.whole,
        "draw each picture in one piece, as large as GL takes, never in strips (by default "
        "strips are taken only for a plug-in that a probe finds pixel-local)");
    render
        .add_flag("--strips", options.strips,
                  "draw large pictures in strips without probing the plug-in: for a filter whose "
                  "author knows each pixel depends on that pixel alone")
        ->excludes(whole);
}

// Which outputs are written, and over what.
void addOverwriteOptions(CLI::App& render, Options& options) {
    render.add_flag("--recursive,-r", options.plan.recursive,
                    "with --out-dir, the pictures in the folders of a folder too, their tree "
                    "kept under DIR");
    render.add_flag("--no-clobber,-n", options.plan.noClobber,
                    "leave outputs that exist as they are, and say how many");
    render.add_flag("--force", options.plan.force, "write a picture to a terminal all the same");
    render.add_flag("--overwrite-input", options.plan.overwriteInput,
                    "allow OUT to be IN itself, which is then replaced");
}

}  // namespace

void addRenderCommand(CLI::App& app, int& exitCode) {
    CLI::App* render =
        app.add_subcommand("render", "pictures through a plug-in, one or a folder's worth");
    render->footer(
        "Reads IN (" + inWords(readFormatLabels()) +
        "; '-' is stdin), renders it through PLUGIN and writes OUT ('-' is stdout), " +
        inWords(writtenFormatLabels()) +
        " by OUT's extension or --format. With --out-dir, renders every IN (a folder gives the "
        "pictures in it) into DIR "
        "under its own name, with one GL start-up a worker; a folder's files that are not "
        "pictures are left alone and counted. The picture keeps its size, its colour profile, "
        "its EXIF from any input into JPEG, PNG and WebP (without orientation or thumbnail; a "
        "TIFF output holds none; --strip drops it) and its alpha (JPEG has none); it is turned "
        "upright by its orientation. An opaque picture is written without alpha.");
    auto options = std::make_shared<Options>();
    render->add_option("PLUGIN", options->worker.plugin, "the plug-in, a shared object")
        ->required();
    render->add_option("FILES", options->plan.files, "IN OUT, or with --out-dir the pictures IN...")
        ->required();
    addOutputOptions(*render, *options);
    addWorkerOptions(*render, options->worker, WorkerInput::Pictures, {WorkerOption::External});
    addPictureOptions(*render, *options);
    render->add_flag("--strip", options->strip,
                     "write no metadata (EXIF and the like) but the colour profile");
    addOverwriteOptions(*render, *options);
    addWorkerOptions(*render, options->worker, WorkerInput::Pictures,
                     {WorkerOption::Jobs, WorkerOption::Timeout, WorkerOption::PluginOptions,
                      WorkerOption::Verbose, WorkerOption::NoSandbox});
    render->callback([render, options, &exitCode] {
        options->plan.qualityGiven = render->count("--quality") > 0;
        options->plan.losslessGiven = render->count("--lossless") > 0;
        options->plan.compressionGiven = render->count("--compression") > 0;
        options->plan.jobsGiven = render->count("--jobs") > 0;
        // Every output named and checked before a picture is read or GL starts.
        const RenderPlan plan = planRender(options->plan);
        exitCode = plan.batch ? renderMany(*options, plan) : renderOne(*options, plan);
    });
}
