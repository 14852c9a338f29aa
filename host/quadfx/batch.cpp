// Many files with one operator, on as many threads as asked.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "host/quadfx/quadfx.h"

namespace quadfx {

namespace {

// A job's finished outputs are synced and named on a thread of its own, so
// the job goes on to its next file while the disk takes the last one; it
// waits only when the output before is still being synced. Each output is
// still durable before it replaces anything (OutputFile::Commit).
class Committer {
public:
    // commit(item, output, summary) runs on the committer's thread.
    using Commit = std::function<void(size_t, OutputFile &, const ProcessSummary &)>;
    explicit Committer(Commit commit) : commit_(std::move(commit)) {
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error &) {
            // The system allows no more threads: the job commits its own.
        }
    }
    ~Committer() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Committer(const Committer &) = delete;
    Committer &operator=(const Committer &) = delete;

    void Hand(size_t item, std::unique_ptr<OutputFile> out, const ProcessSummary &summary) {
        if (!thread_.joinable()) return commit_(item, *out, summary);
        std::unique_lock<std::mutex> hold(lock_);
        wake_.wait(hold, [&] { return !out_; });
        item_ = item;
        out_ = std::move(out);
        summary_ = summary;
        wake_.notify_all();
    }

private:
    void Run() {
        const ThreadSignalStack signalStack;
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            wake_.wait(hold, [&] { return out_ || stop_; });
            if (!out_) return;
            hold.unlock();
            commit_(item_, *out_, summary_);
            hold.lock();
            out_.reset();  // closed, or discarded after a failure
            wake_.notify_all();
        }
    }

    Commit commit_;
    std::mutex lock_;
    std::condition_variable wake_;
    size_t item_ = 0;
    std::unique_ptr<OutputFile> out_;  // waiting for its sync and name; null: none
    ProcessSummary summary_;
    bool stop_ = false;
    std::thread thread_;  // not joinable where none could be started
};

}  // namespace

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
    jobs = std::min<unsigned>({jobs, MaxJobs, static_cast<unsigned>(items.size())});

    // The bar counts files: each input is opened once, by its run.
    Progress progress(items.size(), batch.progress);
    ProcessOptions shared = options;
    shared.progress = nullptr;

    const auto started = std::chrono::steady_clock::now();
    std::atomic<size_t> next{0};
    std::atomic<int> status{ExitOk};
    std::atomic<uint64_t> failed{0};
    std::atomic<double> audioSeconds{0};
    auto failure = [&](const BatchItem &item, const std::exception &e) {
        const auto *host = dynamic_cast<const HostError *>(&e);
        const int code = host ? host->status : ExitFailure;
        int seen = status.load();
        while (code > seen && !status.compare_exchange_weak(seen, code)) {
        }
        ++failed;
        ++progress.done;
        // Most messages name the file already.
        const std::string what = e.what();
        const bool named = what.find(item.in) != std::string::npos;
        progress.Print("quadfx: error: " + (named ? what : item.in + ": " + what), stderr);
    };
    auto commit = [&](size_t i, OutputFile &out, const ProcessSummary &s) {
        const BatchItem &item = items[i];
        try {
            out.Commit();
        } catch (const std::exception &e) {
            failure(item, e);
            return;
        }
        double now = audioSeconds.load();
        while (!audioSeconds.compare_exchange_weak(now, now + double(s.frames) / s.sampleRate)) {
        }
        ++progress.done;
        if (!batch.quiet) progress.Print(FormatSummary(item.in, s));
    };
    auto work = [&] {
        const ThreadSignalStack signalStack;
        Committer committer(commit);
        for (size_t i; (i = next++) < items.size();) {
            const BatchItem &item = items[i];
            try {
                std::unique_ptr<OutputFile> out;
                const ProcessSummary s = ProcessFile(op, item.in, item.out, shared, &out);
                committer.Hand(i, std::move(out), s);
            } catch (const std::exception &e) {
                failure(item, e);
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
