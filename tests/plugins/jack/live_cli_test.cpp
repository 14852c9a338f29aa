// `quadfx live` hands over to quadfx-live, which refuses what it cannot run
// with one line and the usage or failure status before it needs a JACK
// server, and says so when there is none. Live runs against a server are in
// tests/hosts/jack.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/child_process.h"

namespace {

struct Case {
    std::vector<std::string> args;  // after `quadfx`
    int status;
    std::string message;            // in the one line on stderr
};

TEST(QuadfxLive, RefusesWithOneLineBeforeItNeedsAServer) {
    // A server name nobody runs: the last case finds no server.
    setenv("JACK_DEFAULT_SERVER", ("quadfx_no_server_" + std::to_string(getpid())).c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    const Case cases[] = {
        {{"live", "quadplace", "--set", "sideways=10"}, 2, "quadplace has no control sideways (Towards left, Towards front)"},
        {{"live", "quadechotwin", "--set", "left delay=2 s"}, 2, "\"2 s\" is no value for Left delay (5 ms to 1000 ms)"},
        {{"live", "quadverb", "--set", "room=attic"}, 2, "\"attic\" is no value for Room (an entry of 7)"},
        {{"live", "quadplace", "--set", "towards left"}, 2, "--set towards left: use NAME=VALUE"},
        {{"live", "nosuchop"}, 2, "nosuchop"},
        {{"--plugin-dir", "/nonexistent", "live", "quadplace"}, 2, "/nonexistent"},
        {{"live", "quadplace", "--set", "towards left=0.4 %%"}, 1, "no JACK server to connect to"},
    };
    for (const Case &k : cases) {
        std::vector<std::string> argv = {QUADFX_BIN};
        argv.insert(argv.end(), k.args.begin(), k.args.end());
        SCOPED_TRACE(k.message);
        const auto run = qtest::RunChild(argv, 30);
        EXPECT_EQ(run.exitCode, k.status) << run.err;
        const size_t line = run.err.rfind("quadfx live: error: ");
        ASSERT_NE(line, std::string::npos) << run.err;
        EXPECT_NE(run.err.find(k.message, line), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\n', line), run.err.size() - 1) << run.err;
    }
}

}  // namespace
