/*
 * Turns captured 16-bit frames into a smoothed position. Take pulls pieces from the ring and Add
 * decodes them into signature sums, which Publish folds into the smoothed totals at each full hop.
 * Position and SumsPerFrame read those totals, and Resume restarts the measurement after a gap or
 * a change of ring. Nothing here locks, and even the const Position writes its cache, so the calls
 * must not overlap.
 */
#include "plugins/meter/position_reader.h"

#include <algorithm>
#include <cmath>

namespace quadfx::plugin {

namespace {
constexpr double PublicationsPerSecond = 30;
constexpr uint32_t MaxPiecesATick = 256;  // a bound on one call, whatever the writer does meanwhile
}  // namespace

// The initialisers rely on hop_, timeConstant_ and keep_ being declared in that order. At 48000 Hz
// and 1 s, a hop is 1600 frames and keep_ is exp(-1600/48000), about 0.967.
PositionReader::PositionReader(double rate, double smoothingSeconds, VectorIsa isa)
    : decoder_(isa), hop_(std::max<uint32_t>(1, static_cast<uint32_t>(rate / PublicationsPerSecond))),
      timeConstant_(std::max(0.01, smoothingSeconds) * rate), keep_(std::exp(-static_cast<double>(hop_) / timeConstant_)),
      read_(2 * Piece), lt_(Piece), rt_(Piece) {
    for (auto &feed : feeds_) feed.resize(Piece);
}

void PositionReader::Resume(uint64_t lost) {
    // Uses inHop_ before it is cleared, because the dropped hop's frames also go unsummed. The
    // frame count fades with the sums, so their ratio holds and only their weight against later
    // hops falls.
    const double fade = std::exp(-static_cast<double>(inHop_ + lost + Warmup) / timeConstant_);
    for (double &sum : smoothed_) sum *= fade;
    decoder_.Reset();
    terms_.Reset();
    warming_ = Warmup;
    inHop_ = 0;
    hopSums_ = {};
}

void PositionReader::Take(const FrameRing &ring) {
    if (ring.Id() != ringId_) {
        ringId_ = ring.Id();
        next_ = ring.Written();
        Resume(0);
        return;
    }
    // What was there when the call began: a writer going on meanwhile does
    // not keep it going.
    const uint64_t end = ring.Written();
    for (uint32_t pieces = 0; next_ < end && pieces < MaxPiecesATick; ++pieces) {
        const FrameRun run = ring.Read(next_, read_.data(), static_cast<uint32_t>(std::min<uint64_t>(Piece, end - next_)));
        // A run starting later than asked means the frames between were lost.
        if (run.first != next_) Resume(run.first - next_);
        Add(read_.data(), run.count);
        next_ = run.first + run.count;
    }
}

void PositionReader::Add(const int16_t *frames, uint32_t n) {
    double *const feeds[4] = {feeds_[0].data(), feeds_[1].data(), feeds_[2].data(), feeds_[3].data()};
    for (uint32_t done = 0; done < n;) {
        const uint32_t count = std::min(Piece, n - done);
        for (uint32_t i = 0; i < count; ++i) {
            lt_[i] = frames[2 * (done + i)];
            rt_[i] = frames[2 * (done + i) + 1];
        }
        decoder_.Process(lt_.data(), rt_.data(), count, feeds);
        for (uint32_t i = 0; i < count; ++i) {
            const DecodedFrame frame{feeds[0][i], feeds[1][i], feeds[2][i], feeds[3][i]};
            // Warm-up frames still pass through the decoder and terms_, but their sums are thrown
            // away.
            if (warming_) {
                std::array<double, 5> history{};  // the centres go in, the terms nowhere
                terms_.Add(frame, history);
                --warming_;
                continue;
            }
            terms_.Add(frame, hopSums_);
            if (++inHop_ == hop_) Publish();
        }
        done += count;
    }
}

void PositionReader::Publish() {
    for (size_t j = 0; j < 5; ++j) smoothed_[j] = smoothed_[j] * keep_ + hopSums_[j];
    smoothed_[5] = smoothed_[5] * keep_ + static_cast<double>(inHop_);
    hopSums_ = {};
    inHop_ = 0;
    ++hops_;
}

std::array<double, 5> PositionReader::SumsPerFrame(uint32_t *serial) const {
    if (serial) *serial = hops_;
    // Avoids dividing by zero before the first hop.
    if (!(smoothed_[5] > 0)) return {};
    std::array<double, 5> sums;
    for (size_t j = 0; j < 5; ++j) sums[j] = smoothed_[j] / smoothed_[5];
    return sums;
}

std::optional<PathPoint> PositionReader::Position(uint32_t *serial) const {
    if (serial) *serial = hops_;
    // pointHops_ starts at ~0u, so the first call computes even with hops_ at 0.
    if (pointHops_ != hops_) {
        point_ = PointOfSums(SumsPerFrame(), 1);
        pointHops_ = hops_;
    }
    return point_;
}

}  // namespace quadfx::plugin
