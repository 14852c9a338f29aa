/*
 * Starts each control at its default and copies all values out or in one atomic at a time, so
 * concurrent writes can mix.
 */
#include "plugins/core/controls.h"

namespace quadfx::plugin {

ControlStore::ControlStore(const PluginDescription &about)
    : size_(about.controls.size()), values_(new std::atomic<double>[about.controls.size()]) {
    for (size_t i = 0; i < size_; ++i) values_[i].store(about.controls[i].defaultValue);
}

std::vector<double> ControlStore::All() const {
    std::vector<double> values;
    for (size_t i = 0; i < size_; ++i) values.push_back(Get(i));
    return values;
}

// A short list leaves later controls unchanged; extra values are ignored.
void ControlStore::SetAll(const std::vector<double> &values) {
    for (size_t i = 0; i < values.size() && i < size_; ++i) Set(i, values[i]);
}

}  // namespace quadfx::plugin
