// quadfx plot: which picture a request asks for, its checks, and the lines
// it prints.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "host/monitor/monitor.h"
#include "host/quadfx/audio_file.h"

namespace quadfx {

namespace {

// The ".so" ending is compared without regard to case and before the disk is asked, so an existing
// plug-in file still goes to the operator branch of Plot. A missing file or a folder gives false
// too, and its name is then looked up as an operator.
bool IsAudioFile(const std::string &subject) {
    struct stat st {};
    // The size test comes first because size() - 3 would wrap round for a shorter name and substr
    // would throw.
    const bool so = subject.size() >= 3 && LowerAscii(subject.substr(subject.size() - 3)) == ".so";
    return !so && stat(subject.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The drawing functions report failure as text, with an empty string for success; this turns such
// a text into a failure of the command.
void CheckDrawn(const std::string &error) {
    if (!error.empty()) ThrowFailure(error);
}

}  // namespace

PictureSize ParsePictureSize(const std::string &text) {
    // The position found in the lowered copy is used on text itself, so "800X600" splits at 3 just
    // as "800x600" does.
    const size_t x = LowerAscii(text).find('x');
    char *end = nullptr;
    PictureSize size;
    if (x != std::string::npos && x > 0) {
        const std::string w = text.substr(0, x), h = text.substr(x + 1);
        const long width = std::strtol(w.c_str(), &end, 10);
        // Kept before the second strtol call moves end on to the height.
        const bool widthOk = *end == '\0';
        const long height = std::strtol(h.c_str(), &end, 10);
        // "800x600x2" leaves "600x2" as height, where strtol stops at the x, so it is refused. A
        // number too big for long comes back as LONG_MAX and fails the range test, which also
        // makes the casts to int exact.
        if (widthOk && !h.empty() && *end == '\0' && width >= 100 && width <= 10000 && height >= 100 &&
            height <= 10000) {
            size.width = static_cast<int>(width);
            size.height = static_cast<int>(height);
            return size;
        }
    }
    // Each refused form ends here. No return follows, so ThrowUsage must not come back.
    ThrowUsage("--size takes WIDTHxHEIGHT in pixels, each 100..10000, like 800x600; not " + text);
}

std::vector<std::string> Plot(const std::string &pluginDir, const PlotRequest &request) {
    // The output name is checked before any analysis, so a wrong ending costs no waiting.
    if (std::string why = CheckPictureFile(request.output); !why.empty()) ThrowUsage(why);
    std::vector<std::string> lines;
    char line[512];

    if (IsAudioFile(request.subject)) {
        // The optionals are tested for presence, not value: --seed 1 is refused for a file
        // although 1 is the default.
        if (!request.sets.empty() || request.sampleRate || request.seed || request.seconds)
            ThrowUsage("--set, --rate, --seed and --seconds apply to operators; " + request.subject +
                       " is a file");
        // The finished picture is renamed over its target, which would replace the recording if
        // both names meant one file.
        CheckDistinctFiles(request.subject, request.output);
        const FileAnalysis analysis = AnalyseFile(request.subject);
        CheckDrawn(DrawPath(analysis.picture, request.output, request.size));
        // The picture is already drawn here, so a file that fails the test still gets one, and the
        // warning goes before the summary line.
        if (!analysis.matrixEncoded) {
            std::snprintf(line, sizeof line,
                          "%s: not matrix-encoded (matrix coherence %.2f): its two channels are largely "
                          "independent, so the measured positions mean little",
                          request.subject.c_str(), analysis.coherence);
            lines.push_back(line);
        }
        std::snprintf(line, sizeof line, "%s: measured path and feed levels of %s (%zu points)",
                      request.output.c_str(), request.subject.c_str(), analysis.picture.measured.size());
        lines.push_back(line);
        return lines;
    }

    const auto op = LoadOperator(request.subject, pluginDir);
    GadgetValues values = DefaultValues(*op);
    for (const std::string &s : request.sets) ApplySetting(*op, values, s);
    PlotOptions options;
    if (request.sampleRate) {
        if (*request.sampleRate < 8000 || *request.sampleRate > 65535) ThrowUsage("--rate takes 8000..65535 Hz");
        options.sampleRate = *request.sampleRate;
    }
    if (request.seed) options.seed = *request.seed;
    if (request.seconds) {
        // Written as a negated condition with isfinite, so NaN and infinity are refused as well; 0
        // is refused and 600 accepted.
        if (!(std::isfinite(*request.seconds) && *request.seconds > 0 && *request.seconds <= 600))
            ThrowUsage("--seconds takes a length in (0, 600]");
        options.seconds = request.seconds;
    }

    // Each case draws its picture and fills line, which is added once after the switch.
    switch (PlotKindOf(op->name)) {
        case PlotKind::Path: {
            const PathPicture picture = AnalysePanner(*op, values, options);
            CheckDrawn(DrawPath(picture, request.output, request.size));
            // The requested path includes the last sample, so the time of its last point serves as
            // the length shown.
            const double seconds = picture.requested.empty() ? 0 : picture.requested.back().seconds;
            std::snprintf(line, sizeof line, "%s: requested and measured path of %s over %.2f s, seed %u",
                          request.output.c_str(), op->name.c_str(), seconds, options.seed);
            break;
        }
        case PlotKind::Envelope: {
            const EnvelopePicture picture = AnalyseImpulse(*op, values, options);
            CheckDrawn(DrawEnvelope(picture, request.output, request.size));
            std::snprintf(line, sizeof line, "%s: impulse response of %s over %.2f s", request.output.c_str(),
                          op->name.c_str(), picture.leftDb.size() * picture.secondsPerPoint);
            break;
        }
        case PlotKind::Levels: {
            const LevelsPicture picture = AnalyseLevels(*op, values, options);
            CheckDrawn(DrawLevels(picture, request.output, request.size));
            std::snprintf(line, sizeof line,
                          "%s: decoded levels of %s, before / after in dBFS: left %.1f / %.1f, right %.1f / %.1f, "
                          "centre %.1f / %.1f, rear %.1f / %.1f",
                          request.output.c_str(), op->name.c_str(), (*picture.beforeDb)[0], picture.afterDb[0],
                          (*picture.beforeDb)[1], picture.afterDb[1], (*picture.beforeDb)[2], picture.afterDb[2],
                          (*picture.beforeDb)[3], picture.afterDb[3]);
            break;
        }
    }
    lines.push_back(line);
    return lines;
}

}  // namespace quadfx
