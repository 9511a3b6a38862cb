// filter-host render: pictures through a plug-in, one or many in one run.
#include <cstdio>
#include <memory>
#include <string>

#include "Command.h"
#include "FileOutput.h"
#include "PictureFormat.h"
#include "RenderPicture.h"
#include "ShownText.h"

namespace {

// Renders a single picture on the calling thread, overlapping the slow parts: the worker is
// constructed first, the file is read and its decoding started meanwhile, and only then does
// awaitReady() block. It returns 0 or lets an exception through; it has no failure code of its
// own, unlike renderMany, which returns 1 when a picture fails.
int renderOne(const RenderOptions& options, const RenderPlan& plan) {
    // An empty plan is a success here: the one output exists and --no-clobber keeps it. No worker
    // is started, and files[1] is OUT of the IN OUT pair.
    if (plan.jobs.empty()) {
        std::printf("%s: exists, left as it is (--no-clobber)\n", options.plan.files[1].c_str());
        return 0;
    }
    const Job& job = plan.jobs.front();
    // The worker starts GL and the plug-in's shader while the picture is read.
    PluginWorker worker(pictureWorkerSetup(options, 1));
    EncodedImage encoded = readJob(job, options);
    // And the picture's decoding starts while the worker does.
    StripDecoding started(encoded, job.output, job.format, !options.whole);
    worker.awaitReady();
    // The callback is for when the picture no longer needs the worker: teardown can then begin
    // while the host is still busy with the output. A batch passes a callback at the same place
    // that hands its worker to the next picture instead.
    const std::string size = renderEncoded(
        worker, std::move(encoded), job, options, [&worker] { worker.beginFinish(); }, &started);
    // Comes before the line below is printed, so a HostError from the worker's teardown ends the
    // run without reporting the picture as done.
    worker.finish();
    // With the picture on stdout, what was done goes to stderr.
    std::fprintf(isStandardOutput(job.output) ? stderr : stdout, "%s: %s, %s texture, through %s\n",
                 job.output == "-" ? "standard output" : shown(job.output).c_str(), size.c_str(),
                 kindName(textureKind(options.worker)), shown(options.worker.plugin).c_str());
    return 0;
}

// --out-dir, --format and what the written pictures are encoded with.
void addOutputOptions(CLI::App& render, RenderOptions& options) {
    render.add_option("--out-dir", options.plan.outDir,
                      "write every IN into this folder, made if need be; an IN that is a "
                      "folder gives the pictures in it");
    render
        .add_option("--format", options.plan.format,
                    writtenFormatNamesInWords() + ", whatever the names say")
        ->check(CLI::IsMember(writtenFormatNames()));
    // The range check refuses a value during parsing, before the command's callback runs.
    // capture_default_str() puts the value the field holds at this moment into --help, so defaults
    // must be set in RenderOptions before the options are added.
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
void addPictureOptions(CLI::App& render, RenderOptions& options) {
    // The validator accepts only digits, at least one of them not zero: "1000" and "007" pass,
    // while "", "0", "-5", "1.5" and "1e6" are refused. It sets no upper bound; turning the digits
    // into a number is left to CLI11.
    render
        .add_option("--max-pixels", options.maxPixels,
                    "refuse pictures of more pixels than this (4 bytes each, twice over)")
        ->check(CLI::Validator(
            [](std::string& text) {
                // CLI11's own positive-number check names a range of 309 digits.
                const bool whole = !text.empty() &&
                                   text.find_first_not_of("0123456789") == std::string::npos &&
                                   text.find_first_not_of('0') != std::string::npos;
                // CLI11 takes an empty string from a validator as acceptance and any other as the
                // error to show.
                return whole ? std::string()
                             : "--max-pixels takes a whole number of pixels, at least 1, not '" +
                                   text + "'";
            },
            "PIXELS >= 1"))
        ->capture_default_str();
    // The option is kept in a variable because --strips below names it in excludes(): giving both
    // is a parse error. It therefore has to be added first. With neither flag, the choice is left
    // to the probe.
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
void addOverwriteOptions(CLI::App& render, RenderOptions& options) {
    // These flags only fill options.plan; they take effect in planRender, which the callback runs
    // before any picture is read.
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

// Registers the options and leaves the work to the callback, which CLI11 runs once the line has
// parsed. Only there is it decided whether the run is a batch.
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
    // Shared with the callback because the options write into this object during parsing, after
    // this function has returned; the callback's copy of the pointer keeps it alive until then.
    // exitCode is captured by reference, so the caller's variable must live as long.
    auto options = std::make_shared<RenderOptions>();
    render->add_option("PLUGIN", options->worker.plugin, "the plug-in, a shared object")
        ->required();
    // One list serves both forms, since the parser cannot tell OUT from another IN; planRender
    // sorts them out once --out-dir is known.
    render->add_option("FILES", options->plan.files, "IN OUT, or with --out-dir the pictures IN...")
        ->required();
    addOutputOptions(*render, *options);
    addWorkerOptions(*render, options->worker, WorkerInput::Pictures, {WorkerOption::External});
    addPictureOptions(*render, *options);
    render->add_flag("--strip", options->strip,
                     "write no metadata (EXIF and the like) but the colour profile");
    addOverwriteOptions(*render, *options);
    // The second call adds the rest of the worker options, split from --external so that --help
    // keeps its order. An option must appear in only one of the two lists, as CLI11 throws when a
    // name is added twice.
    addWorkerOptions(*render, options->worker, WorkerInput::Pictures,
                     {WorkerOption::Jobs, WorkerOption::Timeout, WorkerOption::PluginOptions,
                      WorkerOption::Verbose, WorkerOption::NoSandbox});
    render->callback([render, options, &exitCode] {
        // Counts occurrences on the command line, which the values cannot show: a --quality equal
        // to the default still counts as given. count() throws for a name that was never added, so
        // these strings must match the options registered above.
        options->plan.qualityGiven = render->count("--quality") > 0;
        options->plan.losslessGiven = render->count("--lossless") > 0;
        options->plan.compressionGiven = render->count("--compression") > 0;
        options->plan.jobsGiven = render->count("--jobs") > 0;
        // Every output named and checked before a picture is read or GL starts.
        const RenderPlan plan = planRender(options->plan);
        // The plan decides the path, not the number of pictures. Exceptions from either path leave
        // through the callback, with exitCode unset.
        exitCode = plan.batch ? renderMany(*options, plan) : renderOne(*options, plan);
    });
}
