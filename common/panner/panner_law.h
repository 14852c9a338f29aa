// The encoding law of the panners at one point of the square, written once
// over a value type D that is double or a vector of doubles: the clamped
// point, the four shares of the source, the front parts and the two outputs
// before they become samples. The panners (panner.cpp) and the multichannel
// encoder (host/matrix/matrix_encoder.h) both compute with these, so a
// channel placed at a loudspeaker is encoded as a panner places a source
// there. Element by element the lanes do the same operations in the same
// order as a double does, so every width gives the same bits.
#ifndef QUADFX_PANNER_LAW_H
#define QUADFX_PANNER_LAW_H

#include "common/isa/lanes.h"

#define PANNER_INLINE ISA_INLINE

// 7/12, in the rear part's gains, and the level of the centre and rear
// parts (as written, not the square root of one half).
constexpr double PannerSevenTwelfths = 0.5833333333333334;
constexpr double PannerHalfRoot = 0.707106781;

// The selections below pick between values computed beforehand, so the
// lanes need no branches.

// A coordinate clamped to the square. NaN, which no modulator yields, is
// taken as 0 so that it can never reach the integer conversions.
template <class D>
PANNER_INLINE D ClampUnit(D c) {
    const D high = c > 1.0 ? isa::Splat<D>(1.0) : c;
    return c >= 0.0 ? high : isa::Splat<D>(0.0);
}

template <class D>
PANNER_INLINE D NotNegative(D w) {
    return w < 0.0 ? isa::Splat<D>(0.0) : w;
}

// A point of the square and the shares of the source its four parts take.
template <class D>
struct Placement {
    D x;       // the clamped x, which the mix needs again
    D left;    // wL / B
    D right;   // wR / B
    D centre;  // wC / B
    D rear;    // wS / B
};

// The point (x, y), clamped to the square, and the four weights, each
// divided by their sum.
template <class D>
PANNER_INLINE Placement<D> PlaceAt(D xWanted, D yWanted) {
    const D x = ClampUnit(xWanted);
    const D y = ClampUnit(yWanted);
    const D u = 1.0 - y;
    const D v = 1.0 - x;
    const D wL = NotNegative(((u - 0.5) - x) + (v - 0.5));
    const D wR = NotNegative(((u - 0.5) - v) + (x - 0.5));
    const D centreLeft = u - 2.0 * (v - 0.5);
    const D centreRight = u - 2.0 * (x - 0.5);
    const D wC = NotNegative(v > 0.5 ? centreLeft : centreRight);
    const D wS = y;
    // Never 0: at y = 0 the front weights add up to 1, else wS > 0.
    const D sum = ((wR + wL) + wC) + wS;
    return Placement<D>{x, wL / sum, wR / sum, wC / sum, wS / sum};
}

// The mono source m split into the placement's parts: the rear part for the
// phase shifter and the front parts of the two outputs.
template <class D>
PANNER_INLINE void SplitParts(const Placement<D> &at, D m, D *rear, D *leftFront, D *rightFront) {
    const D pL = m * at.left;
    const D pR = m * at.right;
    const D pC = m * at.centre;
    *rear = m * at.rear;
    *leftFront = (pC * PannerHalfRoot) + pL;
    *rightFront = (pC * PannerHalfRoot) + pR;
}

// The two outputs from the clamped x, the front parts and the shifter's
// output s: the rear part in phase on the left, in antiphase on the right,
// each weighted towards its own side. Not yet clamped or truncated.
template <class D>
PANNER_INLINE void MixParts(D x, D s, D leftFront, D rightFront, D *left, D *right) {
    const D leftGain = (1.0 - x) * PannerSevenTwelfths + 0.75;
    const D rightGain = x * PannerSevenTwelfths + 0.75;
    *left = ((leftGain * s) * PannerHalfRoot) + leftFront;
    *right = rightFront + ((rightGain * -s) * PannerHalfRoot);
}

#endif
