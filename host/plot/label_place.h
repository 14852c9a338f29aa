// Where a text label goes beside a dot of a picture so that it covers no
// label placed before it: a path that comes back to a spot passes its
// earlier labels there.
#ifndef QUADFX_PLOT_LABEL_PLACE_H
#define QUADFX_PLOT_LABEL_PLACE_H

#include <optional>
#include <vector>

namespace quadfx {

// A label's rectangle in pixels, y growing downwards, with a margin.
struct LabelBox {
    double left, top, right, bottom;
    double textX, textY;  // where its text starts (the baseline)
};

// The first free place for a label width x height pixels beside the dot at
// (x, y): above right, below right, above left, below left; none when each
// would cover one of placed.
inline std::optional<LabelBox> FreeLabelPlace(double x, double y, double width, double height,
                                              const std::vector<LabelBox> &placed) {
    constexpr double Gap = 7, Margin = 2;
    const double origins[][2] = {{x + Gap, y - Gap},
                                 {x + Gap, y + Gap + height},
                                 {x - Gap - width, y - Gap},
                                 {x - Gap - width, y + Gap + height}};
    for (const auto &o : origins) {
        const LabelBox box{o[0] - Margin, o[1] - height - Margin, o[0] + width + Margin, o[1] + 3, o[0], o[1]};
        bool covers = false;
        for (const LabelBox &p : placed)
            covers |= box.left < p.right && p.left < box.right && box.top < p.bottom && p.top < box.bottom;
        if (!covers) return box;
    }
    return std::nullopt;
}

}  // namespace quadfx

#endif
