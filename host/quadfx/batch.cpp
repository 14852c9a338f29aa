// Many files with one operator, on as many threads as asked.
#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include "host/quadfx/quadfx.h"

namespace quadfx {

// Runs one operator over a list of files on several threads. Unusable lists and options are
// refused before the first file is processed. After that each worker draws item indexes from one
// shared counter and adds to shared atomic totals. A file that fails is reported and counted while
// the others go on, and the highest error code seen becomes the result.
int ProcessBatch(const Operator &op, const std::vector<BatchItem> &items, const ProcessOptions &options,
                 const BatchOptions &batch) {
    std::set<std::string> outputs;
    for (const BatchItem &item : items)
        if (!outputs.insert(item.out).second)
            ThrowUsage("two inputs would both be written to " + item.out);

    // What is wrong for every file is said once, before the first.
    CheckProcessOptions(options);
    for (const BatchItem &item : items)
        if (item.in == "-") ThrowUsage("standard input (-) cannot be one of several inputs; name the files");

    unsigned jobs = batch.jobs ? batch.jobs : std::max(1u, std::thread::hardware_concurrency());
    if (options.seed) jobs = 1;  // repeatable: each file from the seed, in turn
    // No more threads than files: a thread beyond that would find the counter already past the
    // end.
    jobs = std::min<unsigned>({jobs, MaxJobs, static_cast<unsigned>(items.size())});

    // The bar counts files: each input is opened once, by its run.
    Progress progress(items.size(), batch.progress);
    ProcessOptions shared = options;
    // A run must not drive the bar itself, since its total here is files.
    shared.progress = nullptr;

    const auto started = std::chrono::steady_clock::now();
    std::atomic<size_t> next{0};
    std::atomic<int> status{ExitOk};
    std::atomic<uint64_t> failed{0};
    std::atomic<double> audioSeconds{0};
    auto work = [&] {
        const ThreadSignalStack signalStack;
        // The increment is atomic, so no index goes to two threads; each worker stops at its first
        // index past the end.
        for (size_t i; (i = next++) < items.size();) {
            const BatchItem &item = items[i];
            try {
                const ProcessSummary s = ProcessFile(op, item.in, item.out, shared);
                double now = audioSeconds.load();
                // A failed exchange reloads now, so the sum is retried on the fresh total and no
                // thread's addition is lost.
                while (!audioSeconds.compare_exchange_weak(now, now + double(s.frames) / s.sampleRate)) {
                }
                ++progress.done;
                if (!batch.quiet) progress.Print(FormatSummary(item.in, s));
            } catch (const std::exception &e) {
                const auto *host = dynamic_cast<const HostError *>(&e);
                const int code = host ? host->status : ExitFailure;
                int seen = status.load();
                // Raises status to code but never lowers it, whichever thread finishes last.
                while (code > seen && !status.compare_exchange_weak(seen, code)) {
                }
                ++failed;
                ++progress.done;
                // Most messages name the file already.
                const std::string what = e.what();
                const bool named = what.find(item.in) != std::string::npos;
                progress.Print("quadfx: error: " + (named ? what : item.in + ": " + what), stderr);
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < jobs; ++t) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error &) {
            break;  // the system allows no more: the threads there are do the work
        }
    }
    work();
    // The workers hold references to this function's locals, and the totals are final only after
    // the joins.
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
