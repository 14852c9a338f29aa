// quadfx encode: a surround mix into a matrix-encoded stereo file.
#include "host/encode/encode.h"

#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quadfx {

namespace {

// Folds a surround file into matrix-encoded stereo, and writes surround test signals to feed it.
// EncodeFile checks the options and the channel layout first, then pushes chunks through one
// chain: interleaved input, one buffer per channel, MatrixEncoder, level and clip counts, then
// float or 16-bit output. Samples travel as doubles at 16-bit scale, with full scale at 32768,
// which the level and clip arithmetic relies on. The two speaker tables translate between
// libsndfile's channel names and the encoder's speakers in opposite directions.
constexpr size_t Chunk = 4096;  // frames per read

// The encoder's speaker for a libsndfile channel name; false for one it has
// no place for.
bool SpeakerOfChannel(int channel, Speaker *speaker) {
    // Several libsndfile names may lead to one speaker: LEFT and FRONT_LEFT both give FrontLeft.
    // On false the caller's speaker is left unset and must not be read.
    static const std::pair<int, Speaker> kNames[] = {
        {SF_CHANNEL_MAP_LEFT, Speaker::FrontLeft},
        {SF_CHANNEL_MAP_FRONT_LEFT, Speaker::FrontLeft},
        {SF_CHANNEL_MAP_RIGHT, Speaker::FrontRight},
        {SF_CHANNEL_MAP_FRONT_RIGHT, Speaker::FrontRight},
        {SF_CHANNEL_MAP_CENTER, Speaker::FrontCentre},
        {SF_CHANNEL_MAP_FRONT_CENTER, Speaker::FrontCentre},
        {SF_CHANNEL_MAP_LFE, Speaker::Lfe},
        {SF_CHANNEL_MAP_REAR_LEFT, Speaker::BackLeft},
        {SF_CHANNEL_MAP_REAR_RIGHT, Speaker::BackRight},
        {SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER, Speaker::FrontLeftOfCentre},
        {SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER, Speaker::FrontRightOfCentre},
        {SF_CHANNEL_MAP_REAR_CENTER, Speaker::BackCentre},
        {SF_CHANNEL_MAP_SIDE_LEFT, Speaker::SideLeft},
        {SF_CHANNEL_MAP_SIDE_RIGHT, Speaker::SideRight},
    };
    for (const auto &[name, s] : kNames)
        if (name == channel) {
            *speaker = s;
            return true;
        }
    return false;
}

// The libsndfile name a WAV's channel mask gives the speaker.
int ChannelOfSpeaker(Speaker speaker) {
    // One name per speaker, each of which SpeakerOfChannel maps back to the same speaker, so a
    // change to one table has to be matched in the other. A speaker without a row gives the
    // invalid marker.
    static const std::pair<Speaker, int> kChannels[] = {
        {Speaker::FrontLeft, SF_CHANNEL_MAP_LEFT},
        {Speaker::FrontRight, SF_CHANNEL_MAP_RIGHT},
        {Speaker::FrontCentre, SF_CHANNEL_MAP_CENTER},
        {Speaker::Lfe, SF_CHANNEL_MAP_LFE},
        {Speaker::BackLeft, SF_CHANNEL_MAP_REAR_LEFT},
        {Speaker::BackRight, SF_CHANNEL_MAP_REAR_RIGHT},
        {Speaker::FrontLeftOfCentre, SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER},
        {Speaker::FrontRightOfCentre, SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER},
        {Speaker::BackCentre, SF_CHANNEL_MAP_REAR_CENTER},
        {Speaker::SideLeft, SF_CHANNEL_MAP_SIDE_LEFT},
        {Speaker::SideRight, SF_CHANNEL_MAP_SIDE_RIGHT},
    };
    for (const auto &[s, channel] : kChannels)
        if (s == speaker) return channel;
    return SF_CHANNEL_MAP_INVALID;
}

std::string LayoutHint() { return "give --layout " + LayoutChoices(); }

// Gain of a level in decibels.
double Gain(double db) { return std::pow(10.0, db / 20); }

// Mean square relative to full scale squared, hence 10 and not 20 before the logarithm. A constant
// 16384 gives 0.25, about -6.0 dB. Silence or a count of zero returns -200 rather than taking the
// logarithm of zero; the negated test sends NaN the same way.
double LevelDb(double sumOfSquares, uint64_t count) {
    if (count == 0 || !(sumOfSquares > 0)) return -200;
    return 10 * std::log10(sumOfSquares / static_cast<double>(count) / (32768.0 * 32768.0));
}

// The threshold lies just above LevelDb's -200, so its marker for silence is recognised without
// comparing doubles for equality.
std::string LevelText(double db) {
    char text[16];
    if (db <= -199)
        std::snprintf(text, sizeof text, "silent");
    else
        std::snprintf(text, sizeof text, "%.1f", db);
    return text;
}

// Both limits are allowed. The condition is written as a negated range because NaN fails every
// comparison and so is refused as well.
void CheckDb(const char *option, double db) {
    if (!(db >= MinEncodeDb && db <= MaxEncodeDb)) {
        char text[160];
        std::snprintf(text, sizeof text, "%s %g dB is outside %g..%g dB", option, db, MinEncodeDb, MaxEncodeDb);
        ThrowUsage(text);
    }
}

}  // namespace

// The result keeps the file's channel order, which the encoder's inputs follow. Messages count
// channels from 1.
std::vector<Speaker> SpeakersOfChannelMap(const std::vector<int> &map, const std::string &path) {
    std::vector<Speaker> speakers;
    for (size_t c = 0; c < map.size(); ++c) {
        Speaker s;
        if (!SpeakerOfChannel(map[c], &s))
            ThrowUsage(path + ": channel " + std::to_string(c + 1) +
                       " feeds a loudspeaker the encoder has no place for; " + LayoutHint());
        // Compares speakers, not libsndfile names, so a map holding both LEFT and FRONT_LEFT is
        // refused as well.
        for (Speaker seen : speakers)
            if (seen == s)
                ThrowUsage(path + ": two channels feed " + SpeakerName(s) + "; " + LayoutHint());
        speakers.push_back(s);
    }
    return speakers;
}

// An empty optional means no LFE at all, which differs from 0 dB, where it is mixed in at unity
// gain.
std::optional<double> ParseLfe(const std::string &text) {
    if (LowerAscii(text) == "off") return std::nullopt;
    char *end = nullptr;
    const double db = std::strtod(text.c_str(), &end);
    // strtod must have used up the whole text, so "3dB" is refused. Empty text needs its own test,
    // since there the end pointer already sits on the terminator. The character list keeps out
    // what strtod would accept besides: hexadecimal, "inf", "nan" and leading spaces.
    if (text.empty() || *end != '\0' || text.find_first_not_of("0123456789.eE+-") != std::string::npos)
        ThrowUsage("--lfe takes a gain in dB or off, not '" + text + "'");
    CheckDb("--lfe", db);
    return db;
}

void WriteSurroundDemo(const std::string &path, double seconds, uint32_t sampleRate, const ChannelLayout &layout) {
    // Negated so that NaN is refused too.
    if (!(seconds > 0 && seconds <= 3600)) ThrowUsage("demo length must lie in (0, 3600] seconds");
    if (sampleRate < 1000 || sampleRate > 65535) ThrowUsage("demo rate must lie in 1000..65535 Hz");
    // Rounded to the nearest frame, so a positive length can still come to none: 0.0004 s at 1000
    // Hz is 0.4 frames, which the next check refuses.
    const uint64_t total = static_cast<uint64_t>(std::llround(seconds * sampleRate));
    if (total == 0) ThrowUsage("demo length is less than one frame at " + std::to_string(sampleRate) + " Hz");
    const unsigned channels = static_cast<unsigned>(layout.speakers.size());
    OutputFile out(path, sampleRate, channels, total);
    std::vector<int> map;
    for (Speaker s : layout.speakers) map.push_back(ChannelOfSpeaker(s));
    if (!out.SetChannelMap(map)) ThrowUsage(path + ": this container cannot name the channels; use .wav");
    // A turn per channel, then one with all of them.
    const double turn = static_cast<double>(total) / (channels + 1);
    const double twoPi = 6.283185307179586;
    std::vector<int16_t> buffer(Chunk * channels);
    for (uint64_t at = 0; at < total;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(Chunk, total - at));
        for (size_t i = 0; i < n; ++i, ++at) {
            const double t = static_cast<double>(at) / sampleRate;
            // Index of the sounding channel; the value channels means all together. With 4
            // channels and 10000 frames a turn is 2000 frames: frame 3999 gives 1, frame 8000
            // gives 4. The min keeps rounding from going past that last turn.
            const unsigned playing = std::min(channels, static_cast<unsigned>(static_cast<double>(at) / turn));
            // Falls from 1 to about 0.05 (exp(-3)) within each half second, then starts again.
            const double envelope = std::exp(-std::fmod(t, 0.5) * 6.0);  // a note every half second
            for (unsigned c = 0; c < channels; ++c) {
                double v = 0;
                if (playing == c || playing == channels) {
                    // Pitches rise by a factor of 1.25 per channel index: 220, 275, 343.75 Hz. The
                    // LFE channel holds a steady 40 Hz without the envelope, but still takes up an
                    // index.
                    const double pitch = layout.speakers[c] == Speaker::Lfe ? 40.0 : 220.0 * std::pow(1.25, c);
                    v = std::sin(twoPi * pitch * t) * (layout.speakers[c] == Speaker::Lfe ? 1.0 : envelope);
                }
                // Peaks at 8000 when a channel plays alone and at 3000 when all play, both well
                // within 16 bits.
                buffer[i * channels + c] = static_cast<int16_t>(std::lround(v * (playing == channels ? 3000 : 8000)));
            }
        }
        out.WriteSamples(buffer.data(), n);
    }
    out.Commit();
}

EncodeSummary EncodeFile(const std::string &inPath, const std::string &outPath, const EncodeOptions &options) {
    const auto started = std::chrono::steady_clock::now();
    CheckDb("--gain", options.gainDb);
    if (options.lfeDb) CheckDb("--lfe", *options.lfeDb);
    // Stays null when no layout was asked for; the file's own channel map then decides.
    const ChannelLayout *named = nullptr;
    if (!options.layout.empty() && !(named = LayoutNamed(options.layout)))
        ThrowUsage("unknown layout '" + options.layout + "'; the layouts are " + LayoutChoices());
    CheckDistinctFiles(inPath, outPath);
    // An impossible container is a usage error, found before any audio is read.
    OutputFormatFor(outPath, 44100, 2, 0, options.floatOutput);
    // Opened with room for any count, so that the refusals below can say what
    // to do instead.
    InputFile in(inPath, false, 1024);
    if (in.channels <= 2)
        ThrowFailure(inPath + " is " + (in.channels == 1 ? "mono" : "stereo") +
                     ": there is no surround mix to fold; an operator places a mono or stereo source "
                     "(quadfx process quadplace IN OUT; quadfx list names them all)");
    // This limit also protects the fixed power array in the loop below, which has MaxChannels
    // places.
    if (in.channels > MaxChannels)
        ThrowFailure(inPath + " has " + std::to_string(in.channels) + " channels; the encoder takes at most " +
                     std::to_string(MaxChannels) + " (" + LayoutChoices() + ")");
    std::vector<Speaker> speakers;
    if (named) {
        // A named layout replaces the file's channel map, so the count is the one thing left to
        // check against the file.
        if (named->speakers.size() != in.channels)
            ThrowUsage("--layout " + options.layout + " has " + std::to_string(named->speakers.size()) +
                       " channels; " + inPath + " has " + std::to_string(in.channels));
        speakers = named->speakers;
    } else {
        const std::vector<int> map = in.ChannelMap();
        if (map.empty())
            ThrowUsage(inPath + " does not say which loudspeaker each of its " + std::to_string(in.channels) +
                       " channels feeds (no WAV channel mask); " + LayoutHint());
        speakers = SpeakersOfChannelMap(map, inPath);
    }

    MatrixEncoder encoder(speakers);
    // "off" has to become a linear gain of 0.0; passing 0 dB through Gain would give 1.0. The
    // default of -3 dB gives about 0.71.
    encoder.SetLfeGain(options.lfeDb ? Gain(*options.lfeDb) : 0.0);
    encoder.SetGain(Gain(options.gainDb));
    // Constructed only after the refusals above, so a mix that is turned down never gets this far.
    OutputFile out(outPath, in.sampleRate, 2, in.frames, options.floatOutput);
    if (options.progress) options.progress->SetTotal(in.frames);

    const unsigned channels = in.channels;
    std::vector<double> interleaved(Chunk * channels);
    std::vector<std::vector<double>> planar(channels, std::vector<double>(Chunk));
    std::vector<const double *> inputs;
    // These pointers lead into planar's buffers, which must not be resized while the loop runs.
    for (const auto &p : planar) inputs.push_back(p.data());
    std::vector<double> lt(Chunk), rt(Chunk), pair(2 * Chunk);
    std::vector<int16_t> samples(2 * Chunk);
    std::vector<float> floats(2 * Chunk);
    std::vector<double> inputPower(channels, 0.0);
    double outputPower[2] = {0, 0};
    // One reducer serves the whole file, created outside the loop like the encoder, so neither
    // starts afresh at a chunk boundary.
    Reducer reducer(true);
    EncodeSummary summary;
    for (uint64_t done = 0; done < in.frames;) {
        // The last chunk is usually shorter: 10000 frames run as 4096, 4096 and 1808. Everything
        // below therefore uses n, not Chunk.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(Chunk, in.frames - done));
        in.ReadSamples(interleaved.data(), n);
        // Frame by frame, so that the channels' sums of squares run side by
        // side instead of one long chain of additions after another.
        double power[MaxChannels] = {};
        for (size_t i = 0; i < n; ++i) {
            const double *frame = &interleaved[i * channels];
            for (unsigned c = 0; c < channels; ++c) {
                planar[c][i] = frame[c];
                power[c] += frame[c] * frame[c];
            }
        }
        for (unsigned c = 0; c < channels; ++c) inputPower[c] += power[c];
        encoder.Process(inputs.data(), n, lt.data(), rt.data());
        // Counts samples, not frames: a frame over the limit on both sides adds two. The negated
        // tests count NaN as well.
        uint64_t clipped = 0;
        double powerLt = 0, powerRt = 0;  // in registers: the pair's stores cannot reach them
        for (size_t i = 0; i < n; ++i) {
            const double l = lt[i], r = rt[i];
            powerLt += l * l;
            powerRt += r * r;
            // Beyond full scale, as every conversion of the host counts a clip.
            clipped += !(std::fabs(l) <= 32768.0);
            clipped += !(std::fabs(r) <= 32768.0);
            // Interleaves the pair for the writers: frame 3 goes to places 6 and 7.
            pair[2 * i] = l;
            pair[2 * i + 1] = r;
        }
        outputPower[0] += powerLt;
        outputPower[1] += powerRt;
        summary.clippedSamples += clipped;
        if (options.floatOutput) {
            // Brings full scale to 1.0. Values beyond it are kept, which is why the summary calls
            // them "beyond full scale" rather than clipped.
            for (size_t i = 0; i < 2 * n; ++i) floats[i] = static_cast<float>(pair[i] / 32768.0);
            out.WriteFloats(floats.data(), n);
        } else {
            reducer.Reduce(pair.data(), samples.data(), 2 * n);
            out.WriteSamples(samples.data(), n);
        }
        done += n;
        if (options.progress) options.progress->done += n;
    }
    // Reached only when every chunk was written; an exception above leaves the output uncommitted.
    out.Commit();
    summary.frames = out.frames;
    summary.sampleRate = in.sampleRate;
    summary.layout = DescribeSpeakers(speakers);
    summary.speakers = speakers;
    for (double p : inputPower) summary.inputLevelsDb.push_back(LevelDb(p, summary.frames));
    summary.outputLevelsDb[0] = LevelDb(outputPower[0], summary.frames);
    summary.outputLevelsDb[1] = LevelDb(outputPower[1], summary.frames);
    summary.floatOutput = options.floatOutput;
    // Read after Commit, so the time covers opening, encoding and finishing the file.
    summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return summary;
}

// Levels and speaker names are paired by index, so s.speakers needs at least as many entries as
// s.inputLevelsDb. The speed is audio time over run time: 441000 frames at 44100 Hz done in 0.5 s
// print as 20.0x. A zero rate or zero run time gives 0.0 instead of a division by zero.
std::string FormatEncodeSummary(const std::string &out, const EncodeSummary &s) {
    std::string inputs;
    for (size_t c = 0; c < s.inputLevelsDb.size(); ++c)
        inputs += (c ? " / " : "") + std::string(SpeakerName(s.speakers[c])) + " " + LevelText(s.inputLevelsDb[c]);
    const double audio = s.sampleRate ? static_cast<double>(s.frames) / s.sampleRate : 0.0;
    char line[1024];
    std::snprintf(line, sizeof line,
                  "%s: %llu frames, %.3f s at %u Hz, %s encoded, input levels %s dBFS, output levels Lt %s / "
                  "Rt %s dBFS, %llu samples %s, %.3f s, %.1fx realtime",
                  out.c_str(), static_cast<unsigned long long>(s.frames), audio, s.sampleRate, s.layout.c_str(),
                  inputs.c_str(), LevelText(s.outputLevelsDb[0]).c_str(), LevelText(s.outputLevelsDb[1]).c_str(),
                  static_cast<unsigned long long>(s.clippedSamples),
                  s.floatOutput ? "beyond full scale" : "clipped", s.seconds,
                  s.seconds > 0 ? audio / s.seconds : 0.0);
    return line;
}

}  // namespace quadfx
