// The LV2 headphone monitor's SOFA file: a patch:Set of its path parameter
// is loaded by the host's worker, not in run(); a file quadfx decode --sofa
// refuses is refused with a line in the log and the responses in use stay;
// a good one takes over.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <lv2/atom/forge.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/patch/patch.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/plugins/lv2/lv2_test_host.h"

namespace {

// urid:map, log:log and work:schedule, the worker run when the test says.
struct Host {
    std::map<std::string, LV2_URID> ids;
    std::vector<std::string> log;
    std::vector<std::vector<uint8_t>> jobs, answers;
    int refusals = 0;  // the next schedule_work calls to refuse, as a full queue does
    LV2_URID_Map map{this, [](LV2_URID_Map_Handle h, const char *uri) -> LV2_URID {
                         auto &ids = static_cast<Host *>(h)->ids;
                         return ids.emplace(uri, static_cast<LV2_URID>(ids.size() + 1)).first->second;
                     }};
    LV2_Log_Log logger{this, nullptr, [](LV2_Log_Handle h, LV2_URID, const char *format, va_list args) {
                           char line[1024];
                           const int n = std::vsnprintf(line, sizeof line, format, args);
                           static_cast<Host *>(h)->log.emplace_back(line);
                           return n;
                       }};
    LV2_Worker_Schedule schedule{this, [](LV2_Worker_Schedule_Handle h, uint32_t size, const void *data) {
                                     auto &host = *static_cast<Host *>(h);
                                     if (host.refusals > 0 && host.refusals--) return LV2_WORKER_ERR_NO_SPACE;
                                     const auto *bytes = static_cast<const uint8_t *>(data);
                                     host.jobs.emplace_back(bytes, bytes + size);
                                     return LV2_WORKER_SUCCESS;
                                 }};
    LV2_Feature mapFeature{LV2_URID__map, &map}, logFeature{LV2_LOG__log, &logger},
        scheduleFeature{LV2_WORKER__schedule, &schedule};
    const LV2_Feature *features[4] = {&mapFeature, &logFeature, &scheduleFeature, nullptr};
};

TEST(Lv2Headphones, SofaFileByPatchSetLoadedByTheWorker) {
    void *module = dlopen((qtest::lv2::BundleDir() + "/quadfx_lv2.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(module, "lv2_descriptor"));
    ASSERT_NE(entry, nullptr);
    const LV2_Descriptor *d = nullptr;
    for (uint32_t i = 0; const LV2_Descriptor *e = entry(i); ++i)
        if (std::string(e->URI) == "urn:quadfx:headphones") d = e;
    ASSERT_NE(d, nullptr);
    Host host;
    LV2_Handle plugin = d->instantiate(d, 48000, qtest::lv2::BundleDir().c_str(), host.features);
    ASSERT_NE(plugin, nullptr);
    const auto *work = static_cast<const LV2_Worker_Interface *>(d->extension_data(LV2_WORKER__interface));
    ASSERT_NE(work, nullptr);

    constexpr uint32_t N = 4096;
    std::vector<float> in(N), left(N), right(N);
    for (uint32_t i = 0; i < N; ++i) in[i] = static_cast<float>(0.2 * std::sin(0.03 * i));
    float latency = 0, steering = 1;
    alignas(8) uint8_t atoms[8192];
    d->connect_port(plugin, 0, in.data());
    d->connect_port(plugin, 1, in.data());
    d->connect_port(plugin, 2, left.data());
    d->connect_port(plugin, 3, right.data());
    d->connect_port(plugin, 4, &latency);
    d->connect_port(plugin, 5, &steering);
    d->connect_port(plugin, 6, atoms);
    d->activate(plugin);

    LV2_Atom_Forge forge;
    lv2_atom_forge_init(&forge, &host.map);
    const LV2_URID sofa = host.map.map(host.map.handle, "urn:quadfx:headphones#sofa");
    // One cycle: the message (a path, or none), run(), then the worker's
    // jobs and their answers as a host's worker thread would give them
    // (the queue refusing the first refuseAnswering jobs scheduled then).
    auto cycle = [&](const std::string &path, int refuseAnswering = 0) {
        lv2_atom_forge_set_buffer(&forge, atoms, sizeof atoms);
        LV2_Atom_Forge_Frame sequence, object;
        lv2_atom_forge_sequence_head(&forge, &sequence, 0);
        if (!path.empty()) {
            lv2_atom_forge_frame_time(&forge, 0);
            lv2_atom_forge_object(&forge, &object, 0, host.map.map(host.map.handle, LV2_PATCH__Set));
            lv2_atom_forge_key(&forge, host.map.map(host.map.handle, LV2_PATCH__property));
            lv2_atom_forge_urid(&forge, sofa);
            lv2_atom_forge_key(&forge, host.map.map(host.map.handle, LV2_PATCH__value));
            lv2_atom_forge_path(&forge, path.c_str(), static_cast<uint32_t>(path.size() + 1));
            lv2_atom_forge_pop(&forge, &object);
        }
        lv2_atom_forge_pop(&forge, &sequence);
        d->run(plugin, N);
        const size_t scheduled = host.jobs.size();
        std::vector<std::vector<uint8_t>> jobs;
        jobs.swap(host.jobs);
        for (const auto &job : jobs)
            work->work(
                plugin,
                [](LV2_Worker_Respond_Handle h, uint32_t size, const void *data) {
                    const auto *bytes = static_cast<const uint8_t *>(data);
                    static_cast<Host *>(h)->answers.emplace_back(bytes, bytes + size);
                    return LV2_WORKER_SUCCESS;
                },
                &host, static_cast<uint32_t>(job.size()), job.data());
        host.refusals = refuseAnswering;
        for (const auto &answer : host.answers) work->work_response(plugin, static_cast<uint32_t>(answer.size()), answer.data());
        host.answers.clear();
        return scheduled;
    };

    EXPECT_EQ(cycle(""), 0u);
    const float before = latency;
    EXPECT_GT(before, 0);
    // Refused: a missing file and one that is not SOFA; the log names it, the monitor plays on.
    const std::string dir = ::testing::TempDir();
    const std::string notSofa = dir + "/not.sofa";
    std::ofstream(notSofa) << "not a sofa file";
    for (const std::string &bad : {dir + "/missing.sofa", notSofa}) {
        host.log.clear();
        EXPECT_EQ(cycle(bad), 1u) << "the path goes to the worker, not loaded in run()";
        ASSERT_EQ(host.log.size(), 1u);
        EXPECT_NE(host.log[0].find(bad + ": cannot use this SOFA file"), std::string::npos) << host.log[0];
        cycle("");
        double energy = 0;
        for (float v : left) energy += v * v;
        EXPECT_GT(energy, 0) << "the responses in use stay";
    }
    // A good file (a copy of the default one): loaded, swapped in at a
    // worker's answer, the old monitor freed by the worker.
    const std::string copy = dir + "/copy.sofa";
    std::filesystem::copy_file(QUADFX_DEFAULT_SOFA_FILE, copy, std::filesystem::copy_options::overwrite_existing);
    host.log.clear();
    EXPECT_EQ(cycle(copy), 1u);
    EXPECT_TRUE(host.log.empty());
    EXPECT_EQ(host.jobs.size(), 1u) << "the old monitor handed back to the worker";
    cycle("");
    cycle("");
    EXPECT_EQ(latency, before);
    double energy = 0;
    for (float v : left) {
        ASSERT_TRUE(std::isfinite(v));
        energy += v * v;
    }
    EXPECT_GT(energy, 0);
    // A full queue: what it refused (the replaced monitor, then a load) is
    // offered again at the next run, not lost.
    host.jobs.clear();
    EXPECT_EQ(cycle(copy, 1), 1u);
    EXPECT_TRUE(host.jobs.empty()) << "the queue refused the replaced monitor";
    host.refusals = 1;
    EXPECT_EQ(cycle(copy), 1u) << "the load refused, the replaced monitor handed back";
    EXPECT_EQ(cycle(""), 1u) << "the load offered again";
    EXPECT_EQ(host.jobs.size(), 1u) << "and the monitor it replaced handed back";
    host.jobs.clear();
    if (d->deactivate) d->deactivate(plugin);
    d->cleanup(plugin);
    dlclose(module);
}

}  // namespace
