/*
 * Checks the logger by what actually reaches file descriptor 2. The fixture swaps that descriptor
 * for a temporary file, the tests log through the public calls, and captured() and lines() read
 * the file back for comparison. The file only grows during a test, so tests that log in several
 * rounds remember how much they have already seen. Level and prefix are process-wide, so the
 * fixture sets them back after each test. The last test checks that lines stay whole while threads
 * log and change those settings at once.
 */
#include "log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Matches 19 characters, 10 for the date, a blank and 8 for the time; the tests below use 19 as
// the offset of what follows.
constexpr const char *kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";

// Points fd 2 at a temporary file for the fixture's lifetime and puts the
// logger's settings back to their initial values afterwards.
class LogTest : public ::testing::Test {
   protected:
    void SetUp() override {
        char path[] = "/tmp/tarvel_log_test_XXXXXX";
        capture_fd_ = mkstemp(path);
        ASSERT_GE(capture_fd_, 0);
        // The open descriptor keeps the file alive without its name, so nothing is left in /tmp
        // even if the test dies.
        unlink(path);
        fflush(stderr);
        saved_fd_ = dup(2);
        ASSERT_GE(saved_fd_, 0);
        ASSERT_EQ(dup2(capture_fd_, 2), 2);
    }

    void TearDown() override {
        fflush(stderr);
        // SetUp may have stopped at a failed ASSERT, and TearDown still runs then, so each
        // descriptor is checked first.
        if (saved_fd_ >= 0) {
            dup2(saved_fd_, 2);
            close(saved_fd_);
        }
        if (capture_fd_ >= 0) close(capture_fd_);
        log_set_level(LOG_LEVEL_INFO);
        log_set_prefix("[Tarvel]");
    }

    // Everything written to fd 2 so far.
    std::string captured() {
        fflush(stderr);
        std::string out;
        char buf[65536];
        off_t off = 0;
        for (;;) {
            // fd 2 is a duplicate of capture_fd_ and shares its file position. pread leaves that
            // position alone, so the next log line still goes to the end; seeking back to read
            // would make it overwrite earlier lines.
            ssize_t n = pread(capture_fd_, buf, sizeof buf, off);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
            off += n;
        }
        return out;
    }

    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream in(captured());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    int capture_fd_ = -1;
    int saved_fd_ = -1;
};

TEST_F(LogTest, InitialSettingsWriteInfoNotDebug) {
    EXPECT_EQ(log_get_level(), LOG_LEVEL_INFO);
    log_info("shown %d", 1);
    log_debug("hidden %d", 2);
    std::regex want(std::string("^") + kStamp + R"( \[Tarvel\] \[INFO\] shown 1\n$)");
    EXPECT_TRUE(std::regex_match(captured(), want)) << captured();
}

TEST_F(LogTest, LevelFilter) {
    struct Case {
        // A plain number, so that a level beyond the last named one can be tried; it must be
        // stored unchanged and let all four levels through.
        uint32_t level;
        const char *expected;  // initials of the levels that pass
    };
    const Case cases[] = {
        {LOG_LEVEL_ERROR, "E"},    {LOG_LEVEL_WARN, "EW"},        {LOG_LEVEL_INFO, "EWI"},
        {LOG_LEVEL_DEBUG, "EWID"}, {LOG_LEVEL_DEBUG + 5, "EWID"},
    };
    off_t seen = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        log_set_level(static_cast<log_level_t>(c.level));
        EXPECT_EQ(static_cast<uint32_t>(log_get_level()), c.level);
        log_error("E");
        log_warn("W");
        log_info("I");
        log_debug("D");
        std::string all = captured();
        std::string mine = all.substr(static_cast<size_t>(seen));
        seen = static_cast<off_t>(all.size());
        std::string got;
        std::istringstream in(mine);
        // Each message is one letter, so the last character of a line tells which level wrote it.
        for (std::string line; std::getline(in, line);) got += line.back();
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(LogTest, LineFormat) {
    struct Case {
        const char *prefix;
        void (*emit)();
        const char *rest;  // expected after the time stamp
    };
    // A null prefix takes its blank with it, while an empty one leaves two blanks before the
    // level.
    const Case cases[] = {
        {"[Tarvel]", [] { log_warn("disk %s at %d%%", "full", 97); },
         R"( \[Tarvel\] \[WARN\] disk full at 97%)"},
        {nullptr, [] { log_info("plain"); }, R"( \[INFO\] plain)"},
        {"", [] { log_error("empty prefix"); }, R"(  \[ERROR\] empty prefix)"},
        {"gw-1", [] { log_error("%s", "健康检查失败"); }, R"( gw-1 \[ERROR\] 健康检查失败)"},
    };
    log_set_level(LOG_LEVEL_DEBUG);
    size_t seen = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rest);
        log_set_prefix(c.prefix);
        c.emit();
        std::vector<std::string> got = lines();
        ASSERT_EQ(got.size(), seen + 1);
        const std::string &line = got[seen++];
        EXPECT_TRUE(std::regex_match(line, std::regex(std::string("^") + kStamp + c.rest + "$")))
            << line;
        ASSERT_GT(line.size(), 20u);
        EXPECT_EQ(line[19], ' ');
    }
    EXPECT_EQ(captured().back(), '\n');
}

TEST_F(LogTest, LongMessageWrittenWhole) {
    std::string big(300000, 'x');
    big.back() = 'y';
    log_info("[%s]", big.c_str());
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 1u);
    std::string tail = " [Tarvel] [INFO] [" + big + "]";
    ASSERT_EQ(got[0].size(), 19 + tail.size());
    EXPECT_EQ(got[0].substr(19), tail);
}

// Lines from many threads, with the settings changing under them, come out
// whole: each line is one head and one thread's complete message.
TEST_F(LogTest, ConcurrentLinesStayWhole) {
    constexpr int kThreads = 8;
    constexpr int kLines = 100;
    constexpr size_t kBody = 6000;
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        // Setters racing with loggers; info passes at either level.
        for (int i = 0; !stop.load(); ++i) {
            log_set_prefix(i % 2 ? "[Tarvel]" : "[alt]");
            log_set_level(i % 2 ? LOG_LEVEL_INFO : LOG_LEVEL_DEBUG);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            // Each thread has its own letter, so a piece of another thread's line inside a body
            // shows up in the comparison.
            std::string body(kBody, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) log_info("%d:%d:%s", t, i, body.c_str());
        });
    }
    for (std::thread &w : writers) w.join();
    // Set only after the writers are done, so the settings can change until the last line is
    // written.
    stop.store(true);
    flipper.join();

    // std::regex recurses per character, so only the head goes through it.
    std::regex head(std::string("^") + kStamp + R"( \[(Tarvel|alt)\] \[INFO\] (\d+):(\d+):)");
    std::set<std::pair<int, int>> seen;
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
    for (const std::string &line : got) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, head)) << line.substr(0, 80);
        int t = std::stoi(m[2]);
        int i = std::stoi(m[3]);
        ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
        ASSERT_EQ(line.substr(static_cast<size_t>(m.length(0))),
                  std::string(kBody, static_cast<char>('a' + t)));
        // A lost line would need a repeated one to keep the count at 800, and insert reports the
        // repeat.
        EXPECT_TRUE(seen.insert({t, i}).second);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
