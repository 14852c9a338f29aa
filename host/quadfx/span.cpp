// The span of a file: which of its frames are processed.
#include <cmath>
#include <cstdlib>
#include <limits>

#include "host/quadfx/quadfx.h"

namespace quadfx {

namespace {

// One bound of --span: seconds, or samples with the suffix "smp".
uint64_t ParseBound(const std::string &text, uint32_t sampleRate, const std::string &whole) {
    const std::string bad = "--span " + whole + ": '" + text +
                            "' is neither seconds (1.5) nor samples (66150smp)";
    // Sample counts are told apart by suffix first, since the seconds check below rejects the
    // letters of "smp".
    if (text.size() > 3 && text.compare(text.size() - 3, 3, "smp") == 0) {
        const std::string digits = text.substr(0, text.size() - 3);
        // Nineteen digits at most keep the value below 2^64, so strtoull cannot overflow.
        if (digits.empty() || digits.size() > 19 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            ThrowUsage(bad);
        return std::strtoull(digits.c_str(), nullptr, 10);
    }
    // Decimal only: strtod would also take hexadecimal ("0x10").
    if (text.find_first_not_of("0123456789.eE+-") != std::string::npos) ThrowUsage(bad);
    char *end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    // A partly read number such as "1.5e" leaves end short of the terminator; the 1e9 cap keeps
    // the product below within llround's range for any 32-bit rate.
    if (text.empty() || *end != '\0' || !std::isfinite(seconds) || seconds < 0 || seconds > 1e9)
        ThrowUsage(bad);
    // Rounds to the nearest frame: 1.5 at 44100 Hz gives 66150.
    return static_cast<uint64_t>(std::llround(seconds * sampleRate));
}

}  // namespace

FrameRange ParseSpan(const std::string &text, uint32_t sampleRate, uint64_t fileFrames) {
    // A second colon stays in the end bound, where ParseBound rejects it.
    const size_t colon = text.find(':');
    if (colon == std::string::npos) ThrowUsage("--span takes START:END, not '" + text + "'");
    const std::string a = text.substr(0, colon), b = text.substr(colon + 1);
    // An empty side means that end of the file, so ":" selects everything.
    FrameRange range{a.empty() ? 0 : ParseBound(a, sampleRate, text),
                     b.empty() ? fileFrames : ParseBound(b, sampleRate, text)};
    if (range.end > fileFrames)
        ThrowUsage("--span " + text + " ends at frame " + std::to_string(range.end) +
                   ", past the end of the input (" + std::to_string(fileFrames) + " frames)");
    // With end already limited to fileFrames, this also keeps start inside the input.
    if (range.start >= range.end) ThrowUsage("--span " + text + " is empty");
    return range;
}

}  // namespace quadfx
