// Both programs under a service manager: the pid file, the notify socket's
// messages (READY with MAINPID, RELOADING and READY around a reload,
// STOPPING), and tarvel-gateway --reload.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_process.h"

using namespace tarvel_test;

namespace {

// A notify socket as a service manager binds it: AF_UNIX datagrams, at a
// path or under an abstract name ("@...").
class NotifySocket {
   public:
    // The name must be non-empty and fit in sun_path with room for a final NUL, since it is copied
    // in as it stands. For an abstract name the leading '@' is then overwritten with the zero byte
    // that marks one.
    explicit NotifySocket(const std::string &name) : name_(name) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, name.data(), name.size());
        if (name[0] == '@') sa.sun_path[0] = '\0';
        // An abstract name is exactly the bytes counted, so "@ab" gives the offset plus 3. A path
        // also counts its NUL, which the zeroed struct already holds, so "/tmp/n" gives the offset
        // plus 7.
        const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                                     (name[0] == '@' ? 0 : 1));
        // A failed bind ends in the same state as a failed socket call: fd_ is -1, ok() is false
        // and the destructor has nothing to close.
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&sa), len) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~NotifySocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    std::string env() const { return "NOTIFY_SOCKET=" + name_; }
    // The next datagram, or "" when none came within timeout_ms.
    std::string next(int timeout_ms = 5000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return "";
        char buf[4096];
        // One recv takes one datagram, so two messages sent in a row are never joined and
        // successive calls return them in order of arrival.
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

   private:
    std::string name_;
    int fd_ = -1;
};

// A file that cannot be opened reads as "", so a missing pid file shows up as a failed comparison.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

TEST(Service, PidFileAndNotifyThroughALife) {
    struct Case {
        const char *program;
        bool abstract;  // the socket's name begins with '@'
        const char *reload_line;
    };
    // Only --root is given, never a route, so the reload line counts 0 routes in each case.
    const Case cases[] = {
        {"tarvel-gateway", false, "reloaded: 0 routes"},
        {"tarvel-gateway", true, "reloaded: 0 routes"},
        {"tarvel-http", false, "reloaded: 0 routes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.program) + (c.abstract ? " @" : ""));
        TempDir dir;
        // Abstract names are not files and no temporary directory keeps them apart, so the pid and
        // the clock make each one distinct.
        const std::string name = c.abstract ? "@tarvel-notify-" + std::to_string(getpid()) + "-" +
                                                  std::to_string(monotonic_ms())
                                            : dir.file("notify");
        // Bound before the program starts, so that the first READY has a socket to arrive at.
        NotifySocket manager(name);
        ASSERT_TRUE(manager.ok());
        const std::string pid_file = dir.file("run/" + std::string(c.program) + ".pid");
        dir.mkdir("run");
        auto p = start_program(c.program,
                               {"--pid-file", pid_file, "--workers", "1", "--root", dir.path()},
                               {manager.env()});
        ASSERT_NE(p->port(), 0) << p->err();
        EXPECT_EQ(manager.next(), "READY=1\nMAINPID=" + std::to_string(p->pid()));
        // Written by the time the listeners are announced, whole.
        EXPECT_EQ(read_file(pid_file), std::to_string(p->pid()) + "\n");

        ASSERT_TRUE(p->signal(SIGHUP));
        // The time differs on each run, so only the start is compared: rfind with position 0
        // returns 0 on a match there and npos otherwise.
        const std::string reloading = manager.next();
        EXPECT_EQ(reloading.rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << reloading;
        EXPECT_EQ(manager.next(), "READY=1");
        EXPECT_TRUE(p->wait_err(c.reload_line, 5000)) << p->err();

        ASSERT_TRUE(p->signal(SIGTERM));
        EXPECT_EQ(manager.next(), "STOPPING=1");
        // The exit is awaited before the next two checks: by then the pid file must be gone, and
        // anything the program sent is already queued, so a short 200 ms wait is enough.
        EXPECT_EQ(p->wait(10000), 0) << p->err();
        EXPECT_FALSE(exists(pid_file));
        EXPECT_EQ(manager.next(200), "");  // nothing after STOPPING
    }
}

TEST(Service, ReloadSignalsTheProcessOfThePidFile) {
    TempDir dir;
    const std::string pid_file = dir.file("gw.pid");
    const std::string conf = dir.write("gw.conf", "pid-file " + pid_file + "\n");
    auto gw = start_program("tarvel-gateway", {"--config", conf, "--workers", "1"});
    ASSERT_NE(gw->port(), 0) << gw->err();
    ASSERT_TRUE(eventually([&] { return exists(pid_file); }, 5000));

    // The pid file named in the configuration file, as the running one has it.
    const RunResult r = run_command({program_path("tarvel-gateway"), "--config", conf, "--reload"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(gw->wait_err("reloaded: 0 routes", 5000)) << gw->err();
    // The process must outlive the signal: it was told to reload, not to end.
    EXPECT_TRUE(gw->running());

    // What is not sent says why, with exit status 1.
    const std::string stale = dir.write("stale.pid", std::to_string(getpid()) + "\n");
    const std::string junk = dir.write("junk.pid", "twelve\n");
    struct Case {
        std::vector<std::string> args;
        const char *says;
    };
    const Case cases[] = {
        {{"--reload"}, "--reload needs --pid-file"},
        {{"--reload", "--pid-file", dir.file("none.pid")}, "No such file"},
        {{"--reload", "--pid-file", junk}, "does not hold a process id"},
        {{"--reload", "--pid-file", stale}, "not tarvel-gateway"},  // this test's own pid
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> argv = {program_path("tarvel-gateway")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult bad = run_command(argv);
        EXPECT_EQ(bad.status, 1) << bad.err;
        EXPECT_NE(bad.err.find(c.says), std::string::npos) << bad.err;
    }
    expect_clean_exit(*gw);
    EXPECT_FALSE(exists(pid_file));
}

}  // namespace
