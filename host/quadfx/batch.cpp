// Many files with one operator, on as many threads as asked.
#include <algorithm>
#include <chrono>
#include <set>

#include "host/quadfx/quadfx.h"

namespace quadfx {

int ProcessBatch(const Operator &op, const std::vector<BatchItem> &items, const ProcessOptions &options,
                 const BatchOptions &batch) {
    std::set<std::string> outputs;
    for (const BatchItem &item : items)
        if (!outputs.insert(item.out).second)
            ThrowUsage("two inputs would both be written to " + item.out);

    unsigned jobs = batch.jobs ? batch.jobs : std::max(1u, std::thread::hardware_concurrency());
    if (options.seed) jobs = 1;  // repeatable: each file from the seed, in turn
    jobs = std::min<unsigned>(jobs, static_cast<unsigned>(items.size()));

    uint64_t total = 0;
    if (batch.progress)
        for (const BatchItem &item : items) total += PlannedFrames(item.in, options);
    Progress progress(total, batch.progress);
    ProcessOptions shared = options;
    shared.progress = &progress;

    const auto started = std::chrono::steady_clock::now();
    std::atomic<size_t> next{0};
    std::atomic<int> status{ExitOk};
    std::atomic<uint64_t> failed{0};
    std::atomic<double> audioSeconds{0};
    auto work = [&] {
        for (size_t i; (i = next++) < items.size();) {
            const BatchItem &item = items[i];
            try {
                const ProcessSummary s = ProcessFile(op, item.in, item.out, shared);
                double now = audioSeconds.load();
                while (!audioSeconds.compare_exchange_weak(now, now + double(s.frames) / s.sampleRate)) {
                }
                if (!batch.quiet) progress.Print(FormatSummary(item.in, s));
            } catch (const std::exception &e) {
                const auto *host = dynamic_cast<const HostError *>(&e);
                const int code = host ? host->status : ExitFailure;
                int seen = status.load();
                while (code > seen && !status.compare_exchange_weak(seen, code)) {
                }
                ++failed;
                progress.Print("quadfx: error: " + item.in + ": " + e.what(), stderr);
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < jobs; ++t) threads.emplace_back(work);
    work();
    for (std::thread &t : threads) t.join();

    if (!batch.quiet) {
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        char line[256];
        std::snprintf(line, sizeof line, "%s: %zu files, %llu failed, %.3f s of audio in %.3f s, %.1fx realtime",
                      op.name.c_str(), items.size(), static_cast<unsigned long long>(failed.load()),
                      audioSeconds.load(), took, took > 0 ? audioSeconds.load() / took : 0.0);
        progress.Print(line);
    }
    return status.load();
}

}  // namespace quadfx
