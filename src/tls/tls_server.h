// The server side of TLS for the gateway's listeners (OpenSSL 3, libssl).
//
// A tls_server_t holds the certificates of one listener, loaded from PEM
// files: one SSL_CTX per certificate, all set up alike and safe by default.
// TLS 1.2 and 1.3 only (1.3 only with min_version 13); for 1.2 only ECDHE
// key exchange with AES-GCM or ChaCha20-Poly1305, in the server's order;
// TLS 1.3 with OpenSSL's suites; no compression, no renegotiation, no early
// data. ALPN selects "h2" (only for a server made with h2) or "http/1.1",
// in that order, from what the client offers, and answers nothing otherwise. The client's server name (SNI) picks the certificate
// whose names (DNS entries of the subject alternative name, else the common
// name) match it, exactly first and then as "*.<rest>" (one label), and the
// first certificate when none does. With client_ca_file every client must
// show a certificate issued under one of its CAs.
//
// Sessions resume from the server's session cache or from tickets; ticket
// keys are random, the current one encrypts and is replaced every
// TLS_TICKET_PERIOD_S seconds, and the one before it still decrypts for one
// more period. The keys belong to the server and survive reloads. A TLS 1.3
// connection that resumed from a ticket gets a new one, as after a full
// handshake (one ticket, where a full handshake gets OpenSSL's two).
//
// Threads: a server is shared by every worker. tls_conn_new and
// tls_server_reload may run at the same time on any threads; a reload swaps
// the whole set of certificates at once, and connections keep the set they
// started with (reference counted) until they are freed, even past
// tls_server_free. One thread at a time uses a given tls_conn_t.
//
// Connections: a tls_conn_t owns its SSL object, never the socket. Every
// call returns at once whatever mode the socket is in (sends and receives
// are made with MSG_DONTWAIT, never raise SIGPIPE), but tls_conn_sendfile;
// TLS_WAIT says what to wait for. Failures leave the thread's OpenSSL error
// queue empty.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "base/io_wait.h"

#define TLS_MAX_CERTS 16
// Ticket keys rotate with this period (seconds); a ticket decrypts for at
// most two periods, and sessions last one.
#define TLS_TICKET_PERIOD_S (12 * 3600)

struct tls_server_config_t {
    const char *cert_files[TLS_MAX_CERTS];  // PEM chain (leaf first)
    const char *key_files[TLS_MAX_CERTS];   // its key (RSA or ECDSA)
    int cert_count;                          // at least 1
    int min_version;                         // 12 (TLS 1.2, default) or 13
    const char *client_ca_file;              // null: no client certificates; else required and verified
    bool h2 = false;                         // ALPN offers "h2" in front of "http/1.1"
};

struct tls_server_t;  // opaque

// Loads every certificate and key; null with one line in err on failure
// (which file, why). Logs (warn level) one line per key file readable by
// group or others. The configuration is copied: its strings need not
// outlive the call. min_version 0 counts as 12.
tls_server_t *tls_server_new(const tls_server_config_t *cfg, char *err, size_t err_cap);
// Reads the files again; on any failure keeps what it had, returns false
// with the reason in err. Safe while connections are being accepted on
// other threads (new connections get the new certificates).
bool tls_server_reload(tls_server_t *s, char *err, size_t err_cap);
// Adds the certificate chain in cert_file with its key, or puts it in place
// of the one loaded from the same cert_file before, and swaps the whole set
// in as a reload does: new connections get it through SNI for its names,
// connections already made keep the set they began with. A later reload
// reads it again with the others. On failure nothing changes: false with
// the reason in err.
bool tls_server_install(tls_server_t *s, const char *cert_file, const char *key_file, char *err,
                        size_t err_cap);
// Null does nothing. Connections made from s may still be in use.
void tls_server_free(tls_server_t *s);

// TLS-ALPN-01 answers (RFC 8737), for every server of the process: while
// name has one, a client whose ClientHello offers the ALPN protocol
// "acme-tls/1" and names it (SNI) gets pem's certificate and key (PEM, the
// certificate first or after the key) instead of the listener's, ALPN
// "acme-tls/1", and the connection ends with the handshake (tls_conn_handshake
// returns -1 there). Every other client is served as before. Safe from any
// thread. put replaces what name had; false with the reason in err when pem
// holds no certificate with its key.
bool tls_alpn_challenge_put(const char *name, const char *pem, char *err, size_t err_cap);
void tls_alpn_challenge_drop(const char *name);
// Whether kernel TLS is used by this process (OpenSSL built with it and the
// kernel offering its tls module) — a cheap probe done once. Where it is,
// the servers' contexts ask for it, and a connection whose cipher the
// kernel takes has its records sealed by the kernel from the end of the
// handshake on (sending only: received records are opened in user space,
// so that tls_conn_drained stays exact); elsewhere records are encrypted in
// user space.
bool tls_server_ktls_available(void);
// Connections (of every server of the process) whose handshake ended with
// the kernel sealing what they send.
uint64_t tls_server_ktls_connections(void);

struct tls_conn_t;  // opaque: one server-side connection (owns an SSL, not the socket)

#define TLS_WAIT IO_WAIT  // base/io_wait.h

// A connection in the accepting state on the connected socket fd; null when
// memory ran out.
tls_conn_t *tls_conn_new(tls_server_t *s, int fd);
// Non-blocking handshake step: 1 done, TLS_WAIT (*want = EPOLLIN or
// EPOLLOUT), -1 failed (plain HTTP on a TLS port, bad version, garbage, no
// client certificate when required, the peer gone...). After 1 it returns 1.
int tls_conn_handshake(tls_conn_t *c, uint32_t *want);
// Non-blocking: >0 bytes, 0 the peer closed (close_notify or EOF), TLS_WAIT
// with *want, -1 error (errno set, EIO for a TLS error).
ssize_t tls_conn_read(tls_conn_t *c, void *buf, size_t len, uint32_t *want);
// As tls_conn_read: > 0 bytes taken (possibly fewer than len), TLS_WAIT, or
// -1 (EPIPE when the peer has gone). After TLS_WAIT the call is repeated
// with the same bytes, from any address. len 0 returns 0.
ssize_t tls_conn_write(tls_conn_t *c, const void *buf, size_t len, uint32_t *want);
// Whether the kernel seals what c sends (kernel TLS on for it): its
// writes go to the socket as they are, and tls_conn_sendfile works.
bool tls_conn_ktls_send(const tls_conn_t *c);
// Under kernel TLS: sends up to len bytes of file_fd from offset with
// sendfile(2), the kernel encrypting them, as tls_conn_write does (> 0 bytes
// taken, TLS_WAIT, -1). -1 with EOPNOTSUPP when records are encrypted in
// user space; EINVAL or ENOSYS when the file cannot be sent so. Unlike the
// other calls it waits on a blocking socket, and sendfile cannot be kept
// from raising SIGPIPE: for programs that ignore it (base/platform.h).
ssize_t tls_conn_sendfile(tls_conn_t *c, int file_fd, int64_t offset, size_t len,
                          uint32_t *want);
// Decrypted bytes buffered (SSL_pending): readable without waiting.
size_t tls_conn_pending(const tls_conn_t *c);
// The connection waits for its peer: its record buffers (some 35 KiB) are
// given back while nothing is held in them either way, and taken again by
// the next read or write. A handshake that waits for the client's next
// flight does the same by itself. Null does nothing.
void tls_conn_idle(tls_conn_t *c);
// Whether a read would have to wait for the socket to become readable
// again: its latest receive emptied it, and OpenSSL holds no bytes of it
// (neither decrypted nor records still to open).
bool tls_conn_drained(const tls_conn_t *c);
// The server name the client asked for, "" when none.
const char *tls_conn_sni(const tls_conn_t *c);
bool tls_conn_resumed(const tls_conn_t *c);
// The protocol ALPN selected: "h2", "http/1.1", or "" (none, or the
// handshake is not done).
const char *tls_conn_alpn(const tls_conn_t *c);
// Whether the connection's certificate is the one the server would pick for
// a client naming host (len bytes, a port not included): an exact name,
// else a wildcard, else the first certificate.
bool tls_conn_serves(const tls_conn_t *c, const char *host, size_t len);
// The verified client certificate's subject as one line (RFC 2253, no
// CR/LF), "" when none.
const char *tls_conn_client_subject(const tls_conn_t *c);
// Sends close_notify once without waiting (best effort) when the handshake
// was done, and frees; never closes the fd. Null does nothing.
void tls_conn_free(tls_conn_t *c);
