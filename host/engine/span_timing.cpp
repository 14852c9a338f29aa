// The span fields of an OperatorCall that make the operators count exactly
// a given number of samples.
#include <limits>

#include "common/frame/frame.h"
#include "host/engine/engine.h"

namespace quadfx {

std::optional<SpanTiming> ChooseSpan(uint64_t frames, uint32_t sampleRate) {
    if (frames > std::numeric_limits<uint32_t>::max() || sampleRate == 0 || sampleRate > 65535)
        return std::nullopt;
    // The operators compute spanLength / spanRate * rate in doubles and
    // truncate, which for spanRate = rate often lands one below spanLength.
    // Try the lengths around the exact one for spanRate = rate, then for
    // every other rate; the first rates nearly always succeed.
    auto tryRate = [&](uint32_t spanRate) -> std::optional<SpanTiming> {
        const uint64_t exact = frames * spanRate / sampleRate;  // < 2^48, no overflow
        for (uint64_t length = exact > 0 ? exact - 1 : 0; length <= exact + 2; ++length) {
            if (length > std::numeric_limits<uint32_t>::max()) break;
            const auto l = static_cast<uint32_t>(length);
            if (SpanSamples(l, spanRate, sampleRate) == frames)
                return SpanTiming{l, static_cast<uint16_t>(spanRate)};
        }
        return std::nullopt;
    };
    if (auto t = tryRate(sampleRate)) return t;
    for (uint32_t r = 65535; r >= 1; --r)
        if (r != sampleRate)
            if (auto t = tryRate(r)) return t;
    return std::nullopt;
}

}  // namespace quadfx
