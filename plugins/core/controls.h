// The control values of one plug-in instance as the host set them, shared by
// every standard's part: written from any thread (the host's main thread,
// its audio thread with the block's events), read by the core at each block.
// The store outlives the running core, so values set while the plug-in is
// inactive are there when it starts.
#ifndef QUADFX_PLUGINS_CORE_CONTROLS_H
#define QUADFX_PLUGINS_CORE_CONTROLS_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "plugins/core/core.h"

namespace quadfx::plugin {

// A host's value as the core reads it: NaN the default, the rest clamped to the range.
inline double ReadValue(const ControlDescription &c, double value) {
    return value == value ? std::clamp<double>(value, c.minimum, c.maximum) : c.defaultValue;
}

class ControlStore {
public:
    explicit ControlStore(const PluginDescription &about);  // every control at its default

    size_t Size() const { return size_; }
    // The value as set (NaN and out-of-range values kept: the core reads them as the default, clamped).
    double Get(size_t index) const { return index < size_ ? values_[index].load(std::memory_order_relaxed) : 0; }
    void Set(size_t index, double value) {
        if (index < size_) values_[index].store(value, std::memory_order_relaxed);
    }
    std::vector<double> All() const;
    void SetAll(const std::vector<double> &values);

private:
    size_t size_ = 0;
    std::unique_ptr<std::atomic<double>[]> values_;  // by index into PluginDescription::controls
};

}  // namespace quadfx::plugin

#endif
