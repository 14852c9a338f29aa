// A CLAP plug-in's saved state as text ("symbol=value" lines) through the
// host's streams, for the state extension of every plug-in of the module.
#ifndef QUADFX_PLUGINS_CLAP_STATE_TEXT_H
#define QUADFX_PLUGINS_CLAP_STATE_TEXT_H

#include <clap/stream.h>

#include <optional>
#include <string>

// Writes all of text; false when the stream takes no more.
inline bool WriteStateText(const clap_ostream_t *stream, const std::string &text) {
    for (size_t done = 0; done < text.size();) {
        const int64_t n = stream->write(stream, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The stream to its end; none when a read fails or it passes 1 MiB (no
// state of ours is that long).
inline std::optional<std::string> ReadStateText(const clap_istream_t *stream) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const int64_t n = stream->read(stream, buffer, sizeof buffer);
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > (1u << 20)) return std::nullopt;
    }
}

#endif
