// Which precompressed siblings of a file count: regular files beneath the
// root, not older than the file; built for both programs (the static
// server's looks for no .br).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "files/siblings.h"

namespace {

// Checks which precompressed siblings files_siblings_open offers for a file, and when
// files_siblings_still_named says an opened set no longer holds. Tests write a file and its
// siblings with chosen modification times, open the set through a descriptor of the root and
// compare the offered bits, descriptors and sizes. A set is closed before the same variable is
// opened again.
class FilesSiblings : public ::testing::Test {
   public:
    void SetUp() override {
        char tmpl[] = "/tmp/tarvel-siblings-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        // The root lies one level below base_, so a test can put a file outside the root that
        // TearDown still removes.
        root_ = base_ + "/www";
        ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
        root_fd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(root_fd_, 0);
    }
    void TearDown() override {
        if (root_fd_ >= 0) ::close(root_fd_);
        std::filesystem::remove_all(base_);
    }
    // Writes path (beneath base) with modification time mtime.
    void write(const std::string &rel, const std::string &text, time_t mtime) {
        const std::string p = base_ + "/" + rel;
        FILE *f = std::fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
        // Set after fclose, because flushing the text would move the modification time to now. The
        // first entry is the access time, the second the modification time.
        const timespec t[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
    }
    struct stat stat_of(const std::string &rel) {
        struct stat st {};
        EXPECT_EQ(::stat((base_ + "/" + rel).c_str(), &st), 0);
        return st;
    }

    std::string base_, root_;
    int root_fd_ = -1;
};

// Modification time of the plain file as first written. Siblings are dated relative to it, so
// results depend neither on the clock nor on the speed of the run.
constexpr time_t kT = 1445412480;

// Equal times count as fresh: kT is usable, kT - 1 is not. Links are judged by where they lead;
// the targets outside the root are dated kT + 5, so their age cannot be what rules them out.
TEST_F(FilesSiblings, OnlyRegularFilesBeneathTheRootNotOlderThanTheFile) {
    struct Case {
        const char *name;
        // Makes www/f.txt.gz (or leaves it out).
        std::function<void(FilesSiblings &)> make;
        bool usable;
    } cases[] = {
        {"newer", [](FilesSiblings &t) { t.write("www/f.txt.gz", "gz", kT + 5); }, true},
        {"as old", [](FilesSiblings &t) { t.write("www/f.txt.gz", "gz", kT); }, true},
        {"older", [](FilesSiblings &t) { t.write("www/f.txt.gz", "gz", kT - 1); }, false},
        {"missing", [](FilesSiblings &) {}, false},
        {"a link to a newer file inside the root",
         [](FilesSiblings &t) {
             t.write("www/real.gz", "gz", kT + 5);
             ASSERT_EQ(symlink("real.gz", (t.root_ + "/f.txt.gz").c_str()), 0);
         },
         true},
        {"a link to a newer file outside the root",
         [](FilesSiblings &t) {
             t.write("out.gz", "secret", kT + 5);
             ASSERT_EQ(symlink((t.base_ + "/out.gz").c_str(), (t.root_ + "/f.txt.gz").c_str()),
                       0);
         },
         false},
        {"a relative link out of the root",
         [](FilesSiblings &t) {
             t.write("out.gz", "secret", kT + 5);
             ASSERT_EQ(symlink("../out.gz", (t.root_ + "/f.txt.gz").c_str()), 0);
         },
         false},
        {"a dangling link",
         [](FilesSiblings &t) {
             ASSERT_EQ(symlink("nothing.gz", (t.root_ + "/f.txt.gz").c_str()), 0);
         },
         false},
        {"a directory",
         [](FilesSiblings &t) { ASSERT_EQ(::mkdir((t.root_ + "/f.txt.gz").c_str(), 0755), 0); },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root_);
        ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
        ::close(root_fd_);
        // The old descriptor still refers to the directory just removed, so the new root has to be
        // opened again.
        root_fd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        write("www/f.txt", "plain text", kT);
        // The lambdas reach the fixture through a base class reference, which is why its members
        // are public: protected ones would not be accessible that way from a test body.
        c.make(*this);
        files_siblings_t s;
        files_siblings_open(root_fd_, "/f.txt", stat_of("www/f.txt"), &s);
        EXPECT_EQ(s.offered, c.usable ? http_coding_bit(HTTP_CODING_GZIP) : 0u);
        EXPECT_EQ(s.of[HTTP_CODING_GZIP].fd >= 0, c.usable);
        if (c.usable) {
            // The size of "gz". For the link inside the root this shows that st describes the
            // target: the link itself would have size 7, the length of "real.gz".
            EXPECT_EQ(s.of[HTTP_CODING_GZIP].st.st_size, 2);
        }
        files_siblings_close(&s);
        EXPECT_EQ(s.of[HTTP_CODING_GZIP].fd, -1);
    }
}

TEST_F(FilesSiblings, EachCodingOfTheBuildAndNamesLookedUpAgain) {
    ASSERT_EQ(::mkdir((root_ + "/d").c_str(), 0755), 0);
    write("www/d/f.js", "plain", kT);
    write("www/d/f.js.gz", "gz", kT);
    write("www/d/f.js.br", "br!", kT);
    write("www/d/f.js.zst", "zstd", kT);
    // Missing from the expected bits below: a .deflate file is not taken as a sibling.
    write("www/d/f.js.deflate", "x", kT);
    const struct stat f = stat_of("www/d/f.js");
    files_siblings_t s;
    files_siblings_open(root_fd_, "/d/f.js", f, &s);
    uint32_t want = http_coding_bit(HTTP_CODING_GZIP) | http_coding_bit(HTTP_CODING_ZSTD);
#ifndef TARVEL_LITE
    want |= http_coding_bit(HTTP_CODING_BR);
#endif
    EXPECT_EQ(s.offered, want);
    EXPECT_EQ(s.of[HTTP_CODING_ZSTD].st.st_size, 4);
    // The name goes without the leading slash here, unlike in files_siblings_open.
    EXPECT_TRUE(files_siblings_still_named(&s, root_fd_, "d/f.js", f));

    // Replaced by another file: no longer the one that is open.
    write("www/d/f.js.zst.new", "zstd2", kT);
    // rename puts a different file under the name with the same time kT, so identity and not age
    // must make the set fail.
    ASSERT_EQ(rename((root_ + "/d/f.js.zst.new").c_str(), (root_ + "/d/f.js.zst").c_str()), 0);
    EXPECT_FALSE(files_siblings_still_named(&s, root_fd_, "d/f.js", f));
    files_siblings_close(&s);

    // Rewritten in place, still newer: the same file, its state refreshed.
    files_siblings_open(root_fd_, "/d/f.js", f, &s);
    // fopen with "w" truncates the existing file and keeps its inode, so the open descriptor still
    // matches the name; the size goes from 2 to 5.
    write("www/d/f.js.gz", "gzip!", kT + 1);
    EXPECT_TRUE(files_siblings_still_named(&s, root_fd_, "d/f.js", f));
    EXPECT_EQ(s.of[HTTP_CODING_GZIP].st.st_size, 5);
    // The file itself edited after its sibling was made: the sibling is stale.
    write("www/d/f.js", "edited", kT + 2);
    // Takes a fresh stat: the .gz at kT + 1 is older than the file at kT + 2, which the earlier f,
    // still at kT, would not show.
    EXPECT_FALSE(files_siblings_still_named(&s, root_fd_, "d/f.js", stat_of("www/d/f.js")));
    files_siblings_close(&s);
}

}  // namespace
