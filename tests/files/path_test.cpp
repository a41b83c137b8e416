// Request targets to paths beneath the root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "files/path.h"

namespace {

TEST(FilesPath, DecodeTarget) {
    struct Case {
        const char *target;
        int status;
        const char *path;
        bool slash;
    } cases[] = {
        {"/", 0, "/", true},
        {"/a/b.txt?x=1/../..", 0, "/a/b.txt", false},
        {"/a//./b/", 0, "/a/b", true},
        {"/a/b/..", 0, "/a", true},
        {"/a%20b", 0, "/a b", false},
        {"/a%2Fb", 0, "/a/b", false},
        {"/a/%2e%2e/b", 0, "/b", false},
        {"/..", 400, "", false},
        {"/a/../../etc/passwd", 400, "", false},
        {"/%2e%2e/etc", 400, "", false},
        {"/a%00b", 400, "", false},
        {"/a%zz", 400, "", false},
        {"/a%4", 400, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        char out[4096];
        bool slash = false;
        ASSERT_EQ(files_decode_target(c.target, out, sizeof out, &slash), c.status);
        if (c.status == 0) {
            EXPECT_STREQ(out, c.path);
            EXPECT_EQ(slash, c.slash);
        }
    }
}

class ResolveTest : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tarvel-core-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        root_ = base_ + "/www";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "/d").c_str(), 0755), 0);
        write(root_ + "/d/f.txt");
        write(base_ + "/secret.txt");
        write(base_ + "/www2");  // shares the root's name as a prefix
        ASSERT_EQ(symlink("../secret.txt", (root_ + "/out").c_str()), 0);
        ASSERT_EQ(symlink("d/f.txt", (root_ + "/in").c_str()), 0);
        ASSERT_EQ(symlink("../www2", (root_ + "/sibling").c_str()), 0);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + base_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    static void write(const std::string &p) {
        FILE *f = std::fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("x", f);
        std::fclose(f);
    }
    std::string base_, root_;
};

TEST_F(ResolveTest, StaysInsideTheRoot) {
    struct Case {
        const char *decoded;
        int status;
        std::string resolved;
    } cases[] = {
        {"/d/f.txt", 0, root_ + "/d/f.txt"},
        {"/in", 0, root_ + "/d/f.txt"},
        {"/", 0, root_},
        {"/out", 403, ""},
        {"/sibling", 403, ""},
        {"/missing", 404, ""},
        {"/d/f.txt/x", 404, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.decoded);
        char out[4096];
        ASSERT_EQ(files_resolve_path(root_.c_str(), c.decoded, out, sizeof out), c.status);
        if (c.status == 0) {
            EXPECT_EQ(out, c.resolved);
        }
    }
}

}  // namespace
