/*
 * Runs the logger against a real descriptor: standard error is pointed at a temporary file, the
 * log functions are called, and the bytes are read back and compared. The fixture swaps the
 * descriptor before each test and restores it afterwards. Each read starts at the beginning of the
 * file, so a test that logs in several rounds remembers how much it has already seen. The time
 * stamp varies, so it is checked for its shape and cut off before the rest is compared. Level and
 * prefix are shared by the whole process, which is why they are reset after each test.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// True when line opens with a "YYYY-mm-dd HH:MM:SS" stamp; *rest gets what
// follows it.
bool split_stamp(std::string_view line, std::string *rest) {
    // A 'd' stands for any digit and every other character for itself. Only the shape is checked,
    // so month 99 would pass. On a mismatch *rest is left untouched.
    constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd";
    if (line.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
    }
    *rest = std::string(line.substr(shape.size()));
    return true;
}

// Must use the same format as the logger's stamp, since the two are compared as strings.
std::string local_stamp_now() {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

// Points fd 2 at a temporary file for the fixture's lifetime and puts the
// logger's settings back to their initial values afterwards.
class LogTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // A writable array, because mkstemp puts the chosen name in place of the X's.
        char path[] = "/tmp/tarvel_log_test_XXXXXX";
        capture_fd_ = mkstemp(path);
        ASSERT_GE(capture_fd_, 0);
        // The open descriptor keeps the file alive without its name, so nothing is left in /tmp
        // even if a test crashes.
        unlink(path);
        // Flushed before the swap, so that text already buffered goes to the real standard error
        // and not into the capture.
        fflush(stderr);
        saved_fd_ = dup(2);
        ASSERT_GE(saved_fd_, 0);
        ASSERT_EQ(dup2(capture_fd_, 2), 2);
    }

    void TearDown() override {
        fflush(stderr);
        // TearDown also runs when an assertion in SetUp failed, so either descriptor may still be
        // -1.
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
            // Descriptor 2 is a duplicate of capture_fd_ and shares its file offset. pread leaves
            // that offset alone; a plain read after a seek would move the place where the next log
            // line lands.
            ssize_t n = pread(capture_fd_, buf, sizeof buf, off);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
            off += n;
        }
        return out;
    }

    // getline also returns a last line that has no newline, so a missing one has to be checked on
    // captured() itself.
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
    std::string before = local_stamp_now();
    log_info("shown %d", 1);
    log_debug("hidden %d", 2);
    std::string after = local_stamp_now();
    std::string out = captured();
    std::string rest;
    ASSERT_TRUE(split_stamp(out, &rest)) << out;
    EXPECT_EQ(rest, " [Tarvel] [INFO] shown 1\n");
    // The stamp is local time, read when the line was written.
    std::string stamp = out.substr(0, 19);
    // The fields run from year to second with fixed widths, so comparing the strings compares the
    // times.
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
}

TEST_F(LogTest, LevelFilter) {
    struct Case {
        uint32_t level;
        const char *expected;  // initials of the levels that pass
    };
    // The last case lies above the highest named level: it must be stored and returned unchanged,
    // and let all four levels through.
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
        // Keeps only what this round wrote; seen is the length of the file after the round before.
        std::string mine = all.substr(static_cast<size_t>(seen));
        seen = static_cast<off_t>(all.size());
        std::string got;
        std::istringstream in(mine);
        // Each message is a single letter, so the last character of a line names its level. At
        // LOG_LEVEL_WARN the two lines that pass give "EW".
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
    // A null prefix goes together with its space, while an empty one keeps it, hence two spaces
    // before [ERROR].
    const Case cases[] = {
        {"[Tarvel]", [] { log_warn("disk %s at %d%%", "full", 97); },
         " [Tarvel] [WARN] disk full at 97%"},
        {nullptr, [] { log_info("plain"); }, " [INFO] plain"},
        {"", [] { log_error("empty prefix"); }, "  [ERROR] empty prefix"},
        {"gw-1", [] { log_debug("%s", "健康检查失败"); }, " gw-1 [DEBUG] 健康检查失败"},
    };
    log_set_level(LOG_LEVEL_DEBUG);
    size_t seen = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rest);
        log_set_prefix(c.prefix);
        c.emit();
        std::vector<std::string> got = lines();
        // Earlier lines stay in the capture, so one call must add exactly one line, and the new
        // one is at index seen.
        ASSERT_EQ(got.size(), seen + 1);
        const std::string &line = got[seen++];
        std::string rest;
        ASSERT_TRUE(split_stamp(line, &rest)) << line;
        EXPECT_EQ(rest, c.rest);
    }
    EXPECT_EQ(captured().back(), '\n');
}

TEST_F(LogTest, LongMessageWrittenWhole) {
    std::string big(300000, 'x');
    // A different last character shows that the very end of the message arrived.
    big.back() = 'y';
    log_info("[%s]", big.c_str());
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 1u);
    std::string tail = " [Tarvel] [INFO] [" + big + "]";
    // 19 characters of stamp, 18 up to and including the bracket, 300000 of message and the
    // closing bracket make 300038.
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
            // Each thread writes a letter of its own, 'a' for 0 up to 'h' for 7, so a piece of
            // another thread's line inside a body would show.
            std::string body(kBody, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) log_info("%d:%d:%s", t, i, body.c_str());
        });
    }
    // The writers are joined first, so the settings keep changing as long as anyone logs. The
    // flipper must end before the capture is read and before TearDown resets the settings.
    for (std::thread &w : writers) w.join();
    stop.store(true);
    flipper.join();

    std::set<std::pair<int, int>> seen;
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
    for (const std::string &line : got) {
        std::string rest;
        ASSERT_TRUE(split_stamp(line, &rest)) << line.substr(0, 80);
        std::string_view head = " [INFO] ";
        size_t at = rest.find(head);
        ASSERT_NE(at, std::string::npos) << line.substr(0, 80);
        std::string prefix = rest.substr(0, at);
        ASSERT_TRUE(prefix == " [Tarvel]" || prefix == " [alt]") << line.substr(0, 80);
        int t = -1, i = -1, body_at = 0;
        // %n stores how many characters were read and does not add to the result, so 2 means both
        // numbers were found. "3:42:ddd" gives t = 3, i = 42 and body_at = 5, where the body
        // starts.
        ASSERT_EQ(sscanf(rest.c_str() + at + head.size(), "%d:%d:%n", &t, &i, &body_at), 2)
            << line.substr(0, 80);
        ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
        EXPECT_TRUE(rest.substr(at + head.size() + static_cast<size_t>(body_at)) ==
                    std::string(kBody, static_cast<char>('a' + t)))
            << line.substr(0, 80);
        // A pair seen before means a line was written twice. With the count of 800 lines above,
        // this leaves no room for a lost one.
        EXPECT_TRUE(seen.insert({t, i}).second);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
