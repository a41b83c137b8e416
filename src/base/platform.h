// Platform layer: sockets, signals, system queries, files and directories
// behind tarvel_ functions, each a thin wrapper over Linux calls.
//
// Conventions: descriptors are plain ints, -1 means none. A failure returns -1
// (or as stated) and leaves errno set for tarvel_get_last_error; EAGAIN and
// EINTR mean the call is to be repeated. Nothing here logs or keeps state
// except the one registered signal callback. Every call is safe from any
// thread. Socket sends never raise SIGPIPE (MSG_NOSIGNAL); sendfile and write
// cannot take that flag, so programs ignore SIGPIPE at start-up as well.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// ---- sockets, signals, system queries ----

typedef void (*tarvel_signal_handler_t)(int signo);

int tarvel_socket_init(void);  // always 0 on Linux
void tarvel_socket_cleanup(void);  // nothing on Linux
int tarvel_socket_nonblock(int fd);  // 0, or -1
int tarvel_socket_close(int fd);  // 0, or -1
int tarvel_socket_shutdown(int fd);  // both directions; 0, or -1
// One send of up to len bytes (MSG_NOSIGNAL, no retry): bytes written, or -1.
ssize_t tarvel_socket_send(int fd, const void *buf, size_t len);
// One receive: bytes read, 0 when the peer closed, -1 on failure.
ssize_t tarvel_socket_recv(int fd, void *buf, size_t len);
// 1 when poll reports anything for reading (data, EOF, error, bad fd),
// 0 on time-out, -1 when poll fails (EINTR included, not retried).
// A negative limit waits without end.
int tarvel_socket_poll_readable(int fd, int timeout_ms);
// Registers the callback (may be null) and forwards SIGINT and SIGTERM to it.
// The callback runs in signal context.
void tarvel_signal_setup(tarvel_signal_handler_t handler);
int tarvel_cpu_count(void);  // online processors; 4 when unknown
int tarvel_get_last_error(void);
const char *tarvel_strerror(int err);

// Reentrant IPv4 lookup: the first IPv4 address of host, a dotted address
// used as it is. Stores the address in network byte order in *addr_be.
// Returns 0, or -1 when the name does not resolve.
int tarvel_resolve_ipv4(const char *host, uint32_t *addr_be);
// Reentrant lookup of a TCP peer: an IPv4 or IPv6 address (without
// brackets) used as it is, else the name's addresses of both families, an
// IPv4 one first (a name that had one resolves as it did before IPv6 was
// looked at), an IPv6 one for a name that has no other. Stores the address
// with port in *addr and its size in *addr_len. Returns 0, or -1 when the
// name does not resolve.
int tarvel_resolve_tcp(const char *host, uint16_t port, struct sockaddr_storage *addr,
                       socklen_t *addr_len);
// A new IPv4 TCP socket (close-on-exec), or -1.
int tarvel_socket_tcp4(void);
// A new TCP socket of family (AF_INET or AF_INET6; close-on-exec), or -1.
int tarvel_socket_tcp(int family);
// Connects fd to addr_be:port, waiting at most timeout_ms (negative: no
// bound). The socket is blocking again afterwards. 0, or -1 with errno
// (ETIMEDOUT when the time ran out).
int tarvel_connect_timeout(int fd, uint32_t addr_be, uint16_t port, int timeout_ms);
// The same for an address of either family (as tarvel_resolve_tcp gives it).
int tarvel_connect_addr_timeout(int fd, const struct sockaddr *addr, socklen_t addr_len,
                                int timeout_ms);
// The address part of addr as text ("192.0.2.1", "2001:db8::1") into out;
// false (out unchanged) when addr is null, of another family, or cap is too
// small. IPv4 is written without printf: callers format one per request.
bool tarvel_addr_text(const struct sockaddr *addr, char *out, size_t cap);

// ---- files and directories ----

typedef struct stat tarvel_stat_t;

struct tarvel_dir_t {
    DIR *handle;  // null when not open
    char name[256];  // entry last returned by tarvel_dir_next
    bool is_dir;  // as the listing reports the entry's type
};

int tarvel_file_open(const char *path);  // read-only; descriptor, or -1
ssize_t tarvel_file_read(int fd, void *buf, size_t len);
int64_t tarvel_file_seek(int fd, int64_t offset, int origin);  // 0 set, 1 cur, 2 end
int tarvel_file_close(int fd);
int tarvel_file_stat(const char *path, tarvel_stat_t *st);  // follows links
int tarvel_file_fstat(int fd, tarvel_stat_t *st);
bool tarvel_stat_isreg(const tarvel_stat_t *st);
bool tarvel_stat_isdir(const tarvel_stat_t *st);
int64_t tarvel_stat_size(const tarvel_stat_t *st);
int64_t tarvel_stat_mtime(const tarvel_stat_t *st);
// Sends up to count bytes of in_fd from offset to out_fd with sendfile; the
// source position does not move. Returns what the kernel sent (possibly
// less: call again), or -1. On EINVAL/ENOSYS it falls back to read/write in
// 64 KiB chunks, waiting with poll on a full non-blocking destination (no
// progress for 30 s ends the transfer).
ssize_t tarvel_file_send(int out_fd, int in_fd, int64_t offset, size_t count);

// 0, or -1 (null argument: dir untouched; open failure: handle null).
int tarvel_dir_open(tarvel_dir_t *dir, const char *path);
// 0 an entry was read, 1 no further entry (or a read failure), -1 not open.
int tarvel_dir_next(tarvel_dir_t *dir);
void tarvel_dir_close(tarvel_dir_t *dir);  // null or closed: nothing
// Canonical absolute path into out (cut to cap - 1). 1, or 0 on failure
// (out untouched).
int tarvel_realpath(const char *path, char *out, size_t cap);
int tarvel_mkdir(const char *path);  // mode 0755 less umask; 0, or -1
