// A virtual X server (Xvfb) of a test's own, started with the display
// number it picks itself and kept until the end.
#ifndef QUADFX_TESTS_PLUGINS_UI_VIRTUAL_DISPLAY_H
#define QUADFX_TESTS_PLUGINS_UI_VIRTUAL_DISPLAY_H

#include <sys/types.h>

#include <string>

namespace qtest::ui {

class VirtualDisplay {
public:
    // screen: "WIDTHxHEIGHTxDEPTH". Name() stays empty when the server will not start.
    explicit VirtualDisplay(const std::string &screen);
    ~VirtualDisplay();  // the server stopped
    VirtualDisplay(const VirtualDisplay &) = delete;
    VirtualDisplay &operator=(const VirtualDisplay &) = delete;

    const std::string &Name() const { return name_; }  // ":N"

private:
    pid_t pid_ = -1;
    int pipe_ = -1;  // kept open: a server that cannot write its number again (at a new generation) gives up
    std::string name_;
};

}  // namespace qtest::ui

#endif
