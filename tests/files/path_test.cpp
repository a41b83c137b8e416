// Request targets to normalised paths.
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

// The rows pin the order of the steps. The query is cut before dots are resolved, so
// "/a/b.txt?x=1/../.." stays "/a/b.txt", while percent signs are decoded before, so "/a/%2e%2e/b"
// loses "/a" and gives "/b".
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
        // A refused target is judged by its status alone; the path and slash columns of the 400
        // rows are not compared.
        if (c.status == 0) {
            EXPECT_STREQ(out, c.path);
            EXPECT_EQ(slash, c.slash);
        }
    }
}

}  // namespace
