// Files opened beneath the root: the kernel's openat2 path and the walk that
// stands in for it on kernels without, over the same cases.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "files/open.h"
#include "files/open_internal.h"

namespace {

using OpenFn = int (*)(int, const char *, struct stat *);

// One of the two functions under test with its label. Both share the OpenFn signature, so a TEST_P
// body calls GetParam().open without knowing which one it has.
struct Path {
    const char *name;
    OpenFn open;
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Path;
// without it a failure would print the struct's raw bytes.
void PrintTo(const Path &p, std::ostream *os) {
    *os << p.name;
}

// The count includes "." and ".." and the descriptor opendir holds itself, so with 4 open
// descriptors it gives 7. The surplus is the same on each call, which makes the number good for
// comparing before and after, not as an absolute count. If /proc cannot be opened it gives -1.
int count_fds() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (readdir(d)) n++;
    closedir(d);
    return n;
}

// pread at offset s.size() leaves the descriptor's position alone. A 300-byte file comes in as 256
// bytes from 0, 44 from 256, then 0 at 300; a read error ends the loop the same way and returns
// what had arrived.
std::string read_all(int fd) {
    std::string s;
    char buf[256];
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(s.size()))) > 0)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

class OpenBeneathTest : public ::testing::TestWithParam<Path> {
   protected:
    void SetUp() override {
        // mkdtemp writes the final name over the six X, so this must be a writable array.
        char tmpl[] = "/tmp/tarvel-open-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // Absolute link targets are built from this path, so links in it are resolved first;
        // otherwise a symlinked /tmp would give them another spelling than the root's real path.
        char canon[PATH_MAX];
        ASSERT_NE(realpath(tmpl, canon), nullptr);
        base_ = canon;
        root_ = base_ + "/www";
        for (const char *d : {"/www", "/www/sub", "/www/sub/deeper", "/outside", "/www2"})
            ASSERT_EQ(mkdir((base_ + d).c_str(), 0755), 0);
        write("/www/a.txt", "a");
        write("/www/sub/b.txt", "b");
        write("/www/sub/deeper/c.txt", "c");
        write("/outside/secret.txt", "secret");
        write("/www2/x.txt", "secret sibling");
        struct {
            std::string target;
            const char *at;
        } links[] = {
            {"a.txt", "link_file"},
            {"sub", "link_dir"},
            {"sub/", "link_dir_slash"},
            {"a.txt/", "link_file_slash"},
            {"../a.txt", "sub/up_in"},
            {"../../sub/b.txt", "sub/deeper/up_twice"},
            {"deeper/../b.txt", "sub/down_up"},
            {".", "self"},
            {root_ + "/sub/b.txt", "abs_in"},
            {root_, "abs_root"},
            {"../outside/secret.txt", "out_rel"},
            {"sub/../../outside/secret.txt", "out_down_up"},
            {"../../outside/secret.txt", "sub/out_up"},
            {base_ + "/outside/secret.txt", "out_abs"},
            {base_ + "/outside", "out_dir"},
            {base_ + "/www2/x.txt", "out_sibling"},  // the root's path is its prefix
            {"missing.txt", "dangling"},
            {"chain2", "chain1"},
            {"chain3", "chain2"},
            {"a.txt", "chain3"},
            {"loop2", "loop1"},
            {"loop1", "loop2"},
        };
        for (const auto &l : links)
            ASSERT_EQ(symlink(l.target.c_str(), (root_ + "/" + l.at).c_str()), 0) << l.at;
        // long0 -> long1 -> ... -> long40 -> a.txt: 41 links from long0.
        for (int i = 0; i <= 40; i++) {
            // long39 leads to long40 and that one to a.txt, so a lookup from long1 follows 40
            // links and one from long0 a link more.
            std::string target = i == 40 ? "a.txt" : "long" + std::to_string(i + 1);
            ASSERT_EQ(symlink(target.c_str(), (root_ + "/long" + std::to_string(i)).c_str()), 0);
        }
        // Opening a FIFO read-only without O_NONBLOCK waits for a writer, and none comes here, so
        // an opener that blocked on it would hang the test.
        ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0644), 0);
        write("/www/locked.txt", "locked");
        // The permissions go after the content is written, because an ordinary user could no
        // longer open the file for writing. Root ignores them, which is why its case asks geteuid.
        ASSERT_EQ(chmod((root_ + "/locked.txt").c_str(), 0), 0);
    }
    // gtest calls this even after an ASSERT ended the test early, so it closes a root descriptor
    // the body left open. rm deletes symlinks themselves and does not follow them.
    void TearDown() override {
        if (root_fd_ >= 0) close(root_fd_);
        std::string cmd = "rm -rf '" + base_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    void write(const std::string &rel, const std::string &content) {
        FILE *f = std::fopen((base_ + rel).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(content.c_str(), f);
        std::fclose(f);
    }
    ino_t ino(const std::string &rel) {
        struct stat st {};
        EXPECT_EQ(stat((base_ + rel).c_str(), &st), 0) << rel;
        return st.st_ino;
    }
    std::string base_, root_;
    // -1 while no root is open. A test that closes it must put -1 back, or TearDown closes the
    // number a second time.
    int root_fd_ = -1;
};

TEST_P(OpenBeneathTest, ResolvesOnlyBeneathTheRoot) {
    struct Case {
        const char *decoded;
        int result;           // 0: opened, else the negated status
        const char *content;  // a file's bytes, or nullptr for a directory
        const char *dir;      // the directory expected (beneath base_)
    } cases[] = {
        {"/a.txt", 0, "a", nullptr},
        {"/sub/b.txt", 0, "b", nullptr},
        {"/sub/deeper/c.txt", 0, "c", nullptr},
        {"/", 0, nullptr, "/www"},
        {"/sub", 0, nullptr, "/www/sub"},
        {"/link_file", 0, "a", nullptr},
        {"/link_dir", 0, nullptr, "/www/sub"},
        {"/link_dir/b.txt", 0, "b", nullptr},
        {"/link_dir_slash", 0, nullptr, "/www/sub"},
        {"/link_dir_slash/deeper/c.txt", 0, "c", nullptr},
        {"/sub/up_in", 0, "a", nullptr},
        {"/sub/deeper/up_twice", 0, "b", nullptr},
        {"/sub/down_up", 0, "b", nullptr},
        {"/link_dir/up_in", 0, "a", nullptr},
        {"/self/self/sub/b.txt", 0, "b", nullptr},
        {"/abs_in", 0, "b", nullptr},
        {"/abs_root/sub/b.txt", 0, "b", nullptr},
        {"/chain1", 0, "a", nullptr},
        {"/long1", 0, "a", nullptr},  // 40 links: the most followed
        {"/long0", -404, nullptr, nullptr},
        {"/loop1", -404, nullptr, nullptr},
        {"/loop1/a.txt", -404, nullptr, nullptr},
        {"/dangling", -404, nullptr, nullptr},
        {"/missing", -404, nullptr, nullptr},
        {"/sub/missing/x", -404, nullptr, nullptr},
        {"/a.txt/x", -404, nullptr, nullptr},
        {"/link_file_slash", -404, nullptr, nullptr},
        {"/fifo", -404, nullptr, nullptr},
        {"/out_rel", -403, nullptr, nullptr},
        {"/out_down_up", -403, nullptr, nullptr},
        {"/sub/out_up", -403, nullptr, nullptr},
        {"/link_dir/out_up", -403, nullptr, nullptr},
        {"/out_abs", -403, nullptr, nullptr},
        {"/out_dir/secret.txt", -403, nullptr, nullptr},
        {"/out_sibling", -403, nullptr, nullptr},
        {"/locked.txt", geteuid() == 0 ? 0 : -403, geteuid() == 0 ? "locked" : nullptr, nullptr},
    };
    const int fds_before = count_fds();
    // An O_PATH descriptor serves as a starting point for lookups but cannot be read, so the
    // opener must manage with that as well as with a readable one.
    for (int root_flags : {O_PATH, O_RDONLY}) {
        root_fd_ = open(root_.c_str(), root_flags | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(root_fd_, 0);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.decoded) + (root_flags == O_PATH ? " (O_PATH root)" : ""));
            struct stat st {};
            int fd = GetParam().open(root_fd_, c.decoded, &st);
            if (c.result != 0) {
                EXPECT_EQ(fd, c.result);
                // An unexpected success is closed too, so that it does not also show up as a leak
                // in the final count.
                if (fd >= 0) close(fd);
                continue;
            }
            ASSERT_GE(fd, 0);
            struct stat real {};
            ASSERT_EQ(fstat(fd, &real), 0);
            EXPECT_EQ(st.st_ino, real.st_ino);
            EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            // O_RDONLY is 0 on Linux, so this demands O_NONBLOCK set, and write access and O_PATH
            // both absent.
            EXPECT_EQ(fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK | O_PATH),
                      O_RDONLY | O_NONBLOCK);
            if (c.content) {
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(read_all(fd), c.content);
            } else {
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                EXPECT_EQ(st.st_ino, ino(c.dir));
            }
            close(fd);
        }
        close(root_fd_);
        root_fd_ = -1;
    }
    EXPECT_EQ(count_fds(), fds_before) << "a descriptor left open";
}

// A directory below the root swapped back and forth for a link to a
// directory outside it while other threads open a file through it: no open
// may ever reach the outside file. A plain openat beside them shows that the
// swap does expose it.
TEST_P(OpenBeneathTest, DirectorySwappedForALinkOutNeverLeadsOut) {
    ASSERT_EQ(mkdir((root_ + "/race").c_str(), 0755), 0);
    write("/www/race/f.txt", "inside");
    write("/outside/f.txt", "outside");
    const ino_t outside = ino("/outside/f.txt");
    ASSERT_EQ(symlink("../outside", (root_ + "/race.lnk").c_str()), 0);
    root_fd_ = open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root_fd_, 0);
    // Taken with the root already open and no thread started, so the root is in both counts.
    const int fds_before = count_fds();

    std::atomic<bool> done{false};
    std::atomic<int> leaked{0}, opened{0}, refused{0}, odd{0}, plain_out{0}, swap_err{0};
    std::thread swapper([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        const std::string dir = root_ + "/race", lnk = root_ + "/race.lnk";
        for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < end; i++) {
            // The exchange is one atomic step: "race" exists at each moment, as the directory or
            // as the link, and after an odd number of swaps it is the link.
            if (renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, lnk.c_str(), RENAME_EXCHANGE) != 0) {
                swap_err = errno;
                break;
            }
        }
        // Also reached after a failed rename; the readers loop until they see it.
        done = true;
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++) {
        readers.emplace_back([&] {
            while (!done) {
                struct stat st {};
                int fd = GetParam().open(root_fd_, "/race/f.txt", &st);
                if (fd >= 0) {
                    if (st.st_ino == outside || read_all(fd) != "inside") leaked++;
                    opened++;
                    close(fd);
                } else if (fd == -403 || fd == -404) {
                    refused++;
                } else {
                    odd++;
                }
            }
        });
    }
    readers.emplace_back([&] {
        while (!done) {
            int fd = openat(root_fd_, "race/f.txt", O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            struct stat st {};
            if (fstat(fd, &st) == 0 && st.st_ino == outside) plain_out++;
            close(fd);
        }
    });
    // Joined before the first ASSERT that follows, since a return that destroyed a joinable
    // std::thread would terminate the process, and the threads refer to locals of this function.
    swapper.join();
    for (std::thread &t : readers) t.join();
    ASSERT_EQ(swap_err, 0) << std::strerror(swap_err);
    EXPECT_EQ(leaked, 0);
    EXPECT_EQ(odd, 0);
    // The opener must have got through at some moments and been turned away at others; without
    // both, a leak count of zero would prove little.
    EXPECT_GT(opened, 0);
    EXPECT_GT(refused, 0);
    EXPECT_GT(plain_out, 0) << "the swap never showed the outside file";
    EXPECT_EQ(count_fds(), fds_before);
}

INSTANTIATE_TEST_SUITE_P(Paths, OpenBeneathTest,
                         ::testing::Values(Path{"Openat2", files_open_beneath},
                                           Path{"Walk", files_open_walk}),
                         [](const ::testing::TestParamInfo<Path> &p) {
                             return std::string(p.param.name);
                         });

}  // namespace
