// quadfx: runs the operator plug-ins on audio files from the command line.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/isa/isa.h"
#include "host/catalogue/catalogue.h"
#include "host/encode/encode.h"
#include "host/monitor/monitor.h"
#include "host/quadfx/quadfx.h"

namespace fs = std::filesystem;
using namespace quadfx;

namespace {

// The vector path the operators take in this process: the widest set of the
// machine unless QUADFX_ISA names a narrower one (each operator chooses the
// same way).
void PrintVectorPath() {
    std::printf("vector path: %s (widest on this machine: %s; QUADFX_ISA=sse2|avx2|avx512 lowers it)\n",
                VectorIsaName(VectorIsaChosen()), VectorIsaName(VectorIsaWidest()));
}

// The try block sits inside the loop, so an operator that fails to load costs one line and the
// listing goes on. An empty folder is reported but still ends with ExitOk.
int List(const std::string &pluginDir, bool verbose) {
    if (verbose) PrintVectorPath();
    const auto names = OperatorNames(pluginDir);
    if (names.empty()) std::printf("no operators in %s\n", pluginDir.c_str());
    for (const std::string &name : names) {
        try {
            const auto op = LoadOperator(name, pluginDir);
            // The registry is asked for the name the loaded operator reports, while the first
            // column shows the name from the list. A null purpose is printed as an empty string
            // because %s must not be given null.
            const char *purpose = OperatorPurpose(op->name.c_str());
            std::printf("%-16s %-16s %s\n", name.c_str(), ShortVersion(op->version).c_str(),
                        purpose ? purpose : "");
        } catch (const HostError &e) {
            std::printf("%-16s (cannot be used: %s)\n", name.c_str(), e.what());
        }
    }
    return ExitOk;
}

// Only the low 32 bits survive the cast, so the high half of the nanosecond count is folded onto
// them first. The process id separates two runs started at the same moment.
uint32_t ClockSeed() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    return static_cast<uint32_t>(ns ^ (ns >> 32) ^ static_cast<uint64_t>(getpid()));
}

// Filled by the option bindings in Main, which hold references to these fields, so the object must
// outlive the parse. seed is optional so that --seed 0 differs from no seed at all; jobs uses 0
// for "not given".
struct ProcessArgs {
    std::string op;
    std::vector<std::string> files;
    std::vector<std::string> sets;
    std::string outDir;
    std::optional<uint32_t> seed;
    unsigned jobs = 0;
    bool noDither = false;
    bool quiet = false;
};

// An empty outDir selects the single-file run, anything else the batch. In both, the settings go
// over the operator's defaults in command-line order, and WriteGadgets must come before the run,
// which receives the operator but not the values.
int Process(const std::string &pluginDir, ProcessArgs &args, ProcessOptions &options) {
    const auto op = LoadOperator(args.op, pluginDir);
    GadgetValues values = DefaultValues(*op);
    for (const std::string &s : args.sets) ApplySetting(*op, values, s);
    options.dither = !args.noDither;
    const bool showProgress = !args.quiet && isatty(STDERR_FILENO);

    if (args.outDir.empty()) {
        if (args.files.size() != 2)
            ThrowUsage("process takes OP IN OUT, or OP --out-dir DIR IN...");
        if (args.jobs) ThrowUsage("--jobs goes with --out-dir: a single file runs on one thread");
        WriteGadgets(*op, values);
        options.seed = args.seed ? *args.seed : ClockSeed();
        // The total comes once the input is open: it is opened only once.
        Progress progress(0, showProgress);
        // Points at a local of this branch, so it is valid only until the return below;
        // ProcessFile has finished by then.
        options.progress = &progress;
        const ProcessSummary summary = ProcessFile(*op, args.files[0], args.files[1], options);
        // With the audio on standard output, the summary goes beside the errors.
        if (!args.quiet) progress.Print(FormatSummary(op->name, summary), args.files[1] == "-" ? stderr : stdout);
        return ExitOk;
    }

    std::error_code ec;
    // With the error_code overload a path that cannot be examined gives false instead of a
    // filesystem exception, so it ends as a usage error too.
    if (!fs::is_directory(args.outDir, ec)) ThrowUsage("--out-dir " + args.outDir + " is not a folder");
    // Only the last path component is kept: in/a.wav with --out-dir out becomes out/a.wav.
    std::vector<BatchItem> items;
    for (const std::string &in : args.files)
        items.push_back({in, (fs::path(args.outDir) / fs::path(in).filename()).string()});
    BatchOptions batch;
    batch.jobs = args.jobs;
    batch.quiet = args.quiet;
    batch.progress = showProgress;
    if (args.seed) {
        options.seed = args.seed;  // each file from that seed, one after the other
    } else {
        std::srand(ClockSeed());  // once: parallel instances share the generator
        options.seed.reset();
    }
    WriteGadgets(*op, values);
    return ProcessBatch(*op, items, options, batch);
}

// Set when main is done: an exit before that came from an operator (a call
// of exit() in a block or in a library's constructor), and is a failure.
std::atomic<bool> gFinished{false};

// An atexit handler, so it also runs after a normal end; gFinished tells the two apart. It has C
// linkage because it is passed to the C library.
extern "C" void ReportEarlyExit() {
    if (gFinished.load()) return;
    RemoveTemporaries();
    std::fflush(stdout);
    std::fputs("quadfx: error: an operator ended the process before the run was done\n", stderr);
    std::fflush(stderr);
    // Calling exit() again from an exit handler is undefined, so the process ends directly. That
    // also replaces the status the operator chose, and it is why both streams are flushed by hand
    // above.
    _exit(ExitFailure);
}

// Threads of this process besides the calling one.
bool OtherThreadsRun() {
    // Linux lists each thread of the process as one entry here, the calling one included, so a
    // count of 1 means no other thread. If the folder cannot be read the count stays at 0 and the
    // answer is false.
    std::error_code ec;
    int tasks = 0;
    for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        ++tasks;
    return tasks > 1;
}

// The end of main. A thread a deliverable left running would meet the
// library's and our own globals being destroyed: then the process ends
// without running destructors, its output flushed.
int Finish(int status) {
    // Must come before the return: leaving main runs the atexit handlers, and ReportEarlyExit
    // would otherwise report a finished run as a failure.
    gFinished = true;
    if (OtherThreadsRun()) {
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(status);
    }
    return status;
}

// Whole decimal numbers only: CLI11 would take 0x10 and 1e3 as well.
const CLI::Validator Decimal(
    [](std::string &text) {
        // A CLI11 validator returns an empty string for success and the error text otherwise.
        // "4096" passes; "", "-5", "+5" and "0x10" are refused.
        const bool ok = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        return ok ? std::string() : "'" + text + "' is not a whole decimal number";
    },
    "DECIMAL");

// Decimal notation for a real number: CLI11 would take 0x10 too.
const CLI::Validator DecimalNumber(
    [](std::string &text) {
        // Filters characters only: "1e-3" passes, while "0x10", "inf" and "nan" are refused.
        // Whether the characters form a number is left to the option's conversion.
        const bool ok = !text.empty() && text.find_first_not_of("0123456789.eE+-") == std::string::npos;
        return ok ? std::string() : "'" + text + "' is not a decimal number";
    },
    "NUMBER");

// `quadfx [--plugin-dir DIR] live ...` is quadfx-live, beside this program:
// only it links libjack. Returns only when it cannot be started.
int Live(int argc, char **argv, int at) {
    // /proc/self/exe leads to the running binary whatever the current folder or PATH is, so the
    // sibling program is found next to it.
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    const std::string program = (self.parent_path() / "quadfx-live").string();
    // The arguments after "live" go first and those before it are appended: "quadfx --plugin-dir D
    // live OP" becomes "quadfx-live OP --plugin-dir D". execv takes non-const pointers and needs
    // the closing null; program must stay alive until the call.
    std::vector<char *> args = {const_cast<char *>(program.c_str())};
    for (int i = at + 1; i < argc; ++i) args.push_back(argv[i]);
    for (int i = 1; i < at; ++i) args.push_back(argv[i]);  // --plugin-dir DIR
    args.push_back(nullptr);
    // On success the process image is replaced and nothing below runs, so reaching the next line
    // already means failure.
    execv(program.c_str(), args.data());
    std::fprintf(stderr, "quadfx: error: cannot run %s: %s\n", program.c_str(), std::strerror(errno));
    return ExitFailure;
}

// Hands "live" over first, then installs the process-wide hooks, declares the options, parses and
// runs the one chosen subcommand. The returned status still has to pass through Finish.
int Main(int argc, char **argv) {
    // Only the two spellings of --plugin-dir may stand before "live"; any other argument ends the
    // scan. So "process live out.wav" keeps "live" as an ordinary argument, and "--plugin-dir
    // live" skips it as the folder's name.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--plugin-dir" && i + 1 < argc) ++i;
        else if (arg == "live") return Live(argc, argv, i);
        else if (arg.rfind("--plugin-dir=", 0) != 0) break;
    }
    // The hooks are installed before the first LoadOperator, because loading a shared library runs
    // its constructors, which may already print or call exit().
    InstallInterruptCleanup();
    InstallLibraryMessageFilter();
    std::atexit(ReportEarlyExit);
    CLI::App app{"quadfx: runs the quadfx operators on audio files"};
    // Exactly one subcommand is demanded, which is what lets the dispatch at the end treat
    // whatever is left as process.
    app.require_subcommand(1);
    std::string pluginDir;
    // The default string only feeds the help text. An empty pluginDir means "not given" and is
    // filled in after parsing.
    app.add_option("--plugin-dir", pluginDir, "folder of the operator plug-ins")
        ->default_str("<exe dir>/../lib/quadfx");

    auto *list = app.add_subcommand("list", "the operators found, with version and purpose");
    bool listVerbose = false;
    list->add_flag("--verbose", listVerbose, "first name the vector instruction set the operators use");

    auto *info = app.add_subcommand("info", "an operator's settings: label, unit, range, default");
    std::string infoOp;
    info->add_option("OP", infoOp, "operator name or path to its .so")->required();

    auto *process = app.add_subcommand("process", "process IN into OUT with an operator");
    ProcessArgs args;
    ProcessOptions options;
    process->add_option("OP", args.op, "operator name or path to its .so")->required();
    process->add_option("FILES", args.files, "IN OUT, or IN... with --out-dir")->required();
    // A vector option would by default go on taking the words after it. Limited to one value per
    // use, "--set A=1 in.wav out.wav" leaves both files to FILES.
    process->add_option("--set", args.sets, "NAME=VALUE: a setting by label or slot number")
        ->allow_extra_args(false);
    process->add_option("--block", options.blockFrames, "frames per block (default 4096)")->check(Decimal);
    process->add_option("--span", options.span,
                        "START:END, in seconds or samples with 'smp'; the rest is copied");
    process->add_option("--tail", options.tailSeconds, "seconds of silence appended to the span")
        ->check(DecimalNumber);
    process->add_option("--seed", args.seed, "srand value before the instance starts")->check(Decimal);
    // Disabling the override refuses a contradicting value on the flag, such as --no-dither=false.
    process->add_flag("--no-dither", args.noDither, "round deeper input to 16 bits, no dither")
        ->disable_flag_override();
    process->add_flag("--quiet", args.quiet, "no summary, no progress bar")->disable_flag_override();
    process->add_option("--out-dir", args.outDir, "write each IN under its own name into DIR");
    process->add_option("--jobs", args.jobs, "with --out-dir: files at once (default: all cores)")
        ->check(Decimal);

    // Handled above, by quadfx-live; here for the help text.
    app.add_subcommand("live", "run an operator live as a JACK client: live OP [--set NAME=VALUE]... [--name CLIENT]")
        ->allow_extras();

    auto *demo = app.add_subcommand("demo", "write a short stereo (or surround) test signal");
    std::string demoOut;
    double demoSeconds = 4.0;
    uint32_t demoRate = 44100;
    demo->add_option("OUT", demoOut, "the file to write")->required();
    demo->add_option("--seconds", demoSeconds, "length (default 4)")->check(DecimalNumber);
    demo->add_option("--rate", demoRate, "sample rate (default 44100)")->check(Decimal);
    std::string demoLayout;
    demo->add_option("--layout", demoLayout, "a surround signal instead, for quadfx encode: " + LayoutChoices());

    auto *decode = app.add_subcommand("decode", "decode a matrix-encoded IN into OUT: left, right, centre, rear");
    std::string decodeIn, decodeOut;
    decode->add_option("IN", decodeIn, "the encoded stereo file")->required();
    decode->add_option("OUT", decodeOut, "the four-channel file to write (.wav)")->required();
    bool decodeHeadphones = false;
    std::string decodeSofa;
    auto *headphones = decode->add_flag("--headphones", decodeHeadphones,
                                        "write the four feeds as heard on headphones: binaural stereo");
    decode->add_option("--sofa", decodeSofa, "with --headphones: the head-related responses (a SOFA file)")
        ->needs(headphones);
    // Stays empty when the option is absent, because the default depends on --headphones and is
    // settled only after parsing.
    std::string decodeSteering;
    decode->add_option("--steering", decodeSteering,
                       "passive or active: the decoder that follows the dominant direction (default: passive; "
                       "with --headphones active)")
        ->check(CLI::IsMember({"passive", "active"}));
    bool decodeFloats = false;
    decode->add_flag("--float", decodeFloats, "32-bit float samples: nothing clips (default 16-bit)");

    auto *encode = app.add_subcommand("encode", "fold a 4.0, quad, 5.x or 7.1 mix in IN into matrix-encoded stereo OUT");
    std::string encodeIn, encodeOut, encodeLfe;
    EncodeOptions encodeOptions;
    bool encodeQuiet = false;
    encode->add_option("IN", encodeIn, "the surround mix (a WAV with its channel mask, or any file with --layout)")
        ->required();
    encode->add_option("OUT", encodeOut, "the encoded stereo file to write")->required();
    encode->add_option("--layout", encodeOptions.layout, "the channels' loudspeakers: " + LayoutChoices());
    // Taken as text since it may be a number or "off"; ParseLfe sorts that out after parsing.
    encode->add_option("--lfe", encodeLfe, "the LFE into each output, dB, or off (default -3)");
    encode->add_option("--gain", encodeOptions.gainDb, "gain on both outputs, dB (default 0), for headroom")
        ->check(DecimalNumber);
    encode->add_flag("--float", encodeOptions.floatOutput, "write 32-bit float instead of dithered 16-bit")
        ->disable_flag_override();
    encode->add_flag("--quiet", encodeQuiet, "no summary, no progress bar")->disable_flag_override();

    auto *plot = app.add_subcommand("plot", "draw what an operator does, or the measured path of a file");
    PlotRequest plotRequest;
    std::string plotSize;
    plot->add_option("SUBJECT", plotRequest.subject, "operator name or path to its .so, or an audio file")
        ->required();
    plot->add_option("--set", plotRequest.sets, "NAME=VALUE: a setting by label or slot number")
        ->allow_extra_args(false);
    plot->add_option("--rate", plotRequest.sampleRate, "sample rate of the test signal (default 44100)");
    plot->add_option("--seed", plotRequest.seed, "srand value before each instance starts (default 1)");
    plot->add_option("--seconds", plotRequest.seconds, "length of the test (default: chosen per operator)");
    plot->add_option("--size", plotSize, "WIDTHxHEIGHT in pixels (default 800x800)");
    plot->add_option("-o,--output", plotRequest.output, "the picture: FILE.png or FILE.svg")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11 reports a request for help as a ParseError with exit code 0, and app.exit prints
        // the text. Real mistakes get this program's one-line form and ExitUsage in place of
        // CLI11's own codes.
        if (e.get_exit_code() == 0) return app.exit(e);
        std::fprintf(stderr, "quadfx: error: %s\n", e.what());
        return ExitUsage;
    }

    try {
        // Done inside the try block, so an exception from finding the folder is reported like
        // those from the commands.
        if (pluginDir.empty()) pluginDir = DefaultPluginDir();
        // A subcommand converts to true when it was given on the command line.
        if (*list) return List(pluginDir, listVerbose);
        if (*info) {
            // The loaded operator and the string are temporaries that live to the end of the full
            // statement, so c_str() stays valid while fputs reads it.
            std::fputs(DescribeOperator(*LoadOperator(infoOp, pluginDir)).c_str(), stdout);
            return ExitOk;
        }
        if (*demo) {
            if (!demoLayout.empty()) {
                const ChannelLayout *layout = LayoutNamed(demoLayout);
                if (!layout) ThrowUsage("unknown layout '" + demoLayout + "'; the layouts are " + LayoutChoices());
                WriteSurroundDemo(demoOut, demoSeconds, demoRate, *layout);
                return ExitOk;
            }
            WriteDemoSignal(demoOut, demoSeconds, demoRate);
            return ExitOk;
        }
        if (*decode) {
            DecodeOptions decodeOptions;
            decodeOptions.floats = decodeFloats;
            // With no --steering, headphones give Active and a four-channel file gives Passive. A
            // word on the command line wins: "passive" with --headphones stays Passive.
            decodeOptions.steering = decodeSteering == "active" || (decodeSteering.empty() && decodeHeadphones)
                                         ? Steering::Active
                                         : Steering::Passive;
            const DecodeSummary summary =
                decodeHeadphones ? DecodeHeadphones(decodeIn, decodeOut, decodeSofa, decodeOptions)
                                 : DecodeFile(decodeIn, decodeOut, decodeOptions);
            std::puts(FormatDecodeSummary(decodeOut, summary).c_str());
            return ExitOk;
        }
        if (*encode) {
            // Without --lfe the default held in EncodeOptions stays. "off" assigns an empty
            // optional, which EncodeFile turns into a gain of zero.
            if (!encodeLfe.empty()) encodeOptions.lfeDb = ParseLfe(encodeLfe);
            // The total starts at 0 because the frame count is unknown here; EncodeFile sets it
            // once the input is open.
            Progress progress(0, !encodeQuiet && isatty(STDERR_FILENO));
            encodeOptions.progress = &progress;
            const EncodeSummary summary = EncodeFile(encodeIn, encodeOut, encodeOptions);
            // An output of "-" puts the audio on standard output, so the summary must go to stderr
            // or it would end up in the stream.
            if (!encodeQuiet)
                progress.Print(FormatEncodeSummary(encodeOut, summary), encodeOut == "-" ? stderr : stdout);
            return ExitOk;
        }
        if (*plot) {
            // An absent --size leaves the size that PlotRequest starts with.
            if (!plotSize.empty()) plotRequest.size = ParsePictureSize(plotSize);
            for (const std::string &line : Plot(pluginDir, plotRequest)) std::puts(line.c_str());
            return ExitOk;
        }
        // The other subcommands have returned by now, so this is process.
        return Process(pluginDir, args, options);
    } catch (const HostError &e) {
        std::fprintf(stderr, "quadfx: error: %s\n", e.what());
        // A HostError carries the exit status its thrower chose; any other standard exception ends
        // as ExitFailure.
        return e.status;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "quadfx: error: %s\n", e.what());
        return ExitFailure;
    }
}

}  // namespace

// Main has returned, and its locals are destroyed, before Finish counts the threads and decides
// how the process ends.
int main(int argc, char **argv) { return Finish(Main(argc, argv)); }
