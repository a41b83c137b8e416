// The engine's side of HTTP/2 (engine/h2_conn.cpp) under client bytes from
// anyone: streams made requests, the files handler's answers turned into
// HEADERS and DATA, bodies, resets and the close with streams in flight.
// The engine runs in a thread of its own for the whole run, with an h2c
// listener on 127.0.0.1 and a small site; each input is the preface and
// then the input's bytes on a new connection, whose sending side is then
// shut, and whatever the server answers is read until it closes (bounded).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "engine/engine.h"
#include "files/handler.h"
#include "h2/h2_server.h"

namespace {

files_site_t g_site;
engine_handler_t g_files;
h2_server_t g_h2;
engine_config_t g_cfg;
int g_port = 0;
std::string g_dir;

void remove_site() {
    for (const char *f : {"/a.txt", "/big.bin", "/d/index.html"}) unlink((g_dir + f).c_str());
    rmdir((g_dir + "/d").c_str());
    rmdir(g_dir.c_str());
}

void *run_engine(void *) {
    engine_run(&g_cfg);
    return nullptr;
}

bool write_file(const std::string &path, size_t n) {
    FILE *f = fopen(path.c_str(), "w");
    if (!f) return false;
    for (size_t i = 0; i < n; i++) fputc('a' + static_cast<int>(i % 26), f);
    fclose(f);
    return true;
}

bool start() {
    char tmpl[] = "/tmp/tarvel-fuzz-h2-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    const std::string dir = tmpl;
    g_dir = dir;
    atexit(remove_site);
    if (!write_file(dir + "/a.txt", 6) || !write_file(dir + "/big.bin", 300000) ||
        mkdir((dir + "/d").c_str(), 0755) != 0 || !write_file(dir + "/d/index.html", 100))
        return false;
    if (files_site_open(&g_site, dir.c_str(), nullptr) != 0) return false;
    g_files = files_handler(&g_site);
    h2_server_config_t hc{};
    hc.max_streams = 32;
    hc.max_header_list = 16384;
    h2_server_init(&g_h2, &hc);
    static const char *const kListen = "127.0.0.1:0";
    g_cfg.program = "fuzz";
    g_cfg.version = "0";
    g_cfg.listen[0] = kListen;
    g_cfg.listen_h2c[0] = true;
    g_cfg.listen_count = 1;
    g_cfg.h2 = &g_h2.ops;
    g_cfg.workers = 2;
    g_cfg.max_connections = 1000;
    g_cfg.header_timeout_ms = 1000;
    g_cfg.keepalive_timeout_ms = 1000;
    g_cfg.io_timeout_ms = 1000;
    g_cfg.drain_timeout_ms = 100;
    g_cfg.max_body = 100000;
    g_cfg.handlers[0] = &g_files;
    g_cfg.handler_count = 1;
    pthread_t t;
    if (pthread_create(&t, nullptr, run_engine, nullptr) != 0) return false;
    pthread_detach(t);
    for (int i = 0; i < 500 && g_port == 0; i++) {
        g_port = engine_listener_port(0);
        if (g_port == 0) usleep(10000);
    }
    return g_port != 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    log_set_level(LOG_LEVEL_ERROR);
    if (!start()) {
        fprintf(stderr, "fuzz_h2_conn: the engine did not start\n");
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(g_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        std::string out(kPreface, sizeof kPreface - 1);
        out.append(reinterpret_cast<const char *>(data), size);
        size_t off = 0;
        while (off < out.size()) {
            const ssize_t n = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        shutdown(fd, SHUT_WR);
        char buf[65536];
        for (int i = 0; i < 10; i++) {  // at most about 2 s
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                break;
        }
    }
    close(fd);
    return 0;
}
