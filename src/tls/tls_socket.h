// The socket under every TLS connection of this program, client or server:
// one OpenSSL BIO that never raises SIGPIPE, and the one reading of what an
// OpenSSL call's result comes to.
//
// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when
// the peer has gone; a library must not end its host process, so every TLS
// connection runs over this BIO instead: sends with MSG_NOSIGNAL, receives
// with recv, the retry flags set on EAGAIN as the socket BIO sets them, and
// an EOF reported through BIO_eof. The descriptor is never the BIO's.
//
// Kernel TLS: when OpenSSL hands it the sending keys (a context with
// SSL_OP_ENABLE_KTLS), the BIO gives them to the kernel (the "tls" upper
// layer of a TCP socket) and says so through BIO_get_ktls_send; writes are
// plain text from then on, records of other types going as control
// messages. The receiving keys are declined: OpenSSL opens what arrives.
#pragma once

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

// How a BIO's sends and receives wait.
enum tls_socket_mode_t {
    TLS_SOCKET_AS_IS,     // as the socket's own mode says (blocking or not)
    TLS_SOCKET_DONTWAIT,  // never, whatever the socket's mode (MSG_DONTWAIT)
};

// A BIO over the connected socket fd, for SSL_set_bio; null when OpenSSL
// has no memory. Freeing it leaves fd open.
BIO *tls_socket_bio(int fd, tls_socket_mode_t mode);
// Whether the latest receive of b (made by tls_socket_bio) took less than
// it asked for or found nothing yet: the socket holds nothing more for now,
// and what arrives later makes it readable anew. False before the first
// receive, and after one that found the end or failed.
bool tls_socket_drained(BIO *b);

// What the result of one SSL_connect / SSL_accept / SSL_do_handshake /
// SSL_read / SSL_write / SSL_peek call comes to.
enum tls_status_t {
    TLS_STATUS_OK,          // the call did its work (r > 0)
    TLS_STATUS_WANT_READ,   // repeat once the socket is readable
    TLS_STATUS_WANT_WRITE,  // repeat once the socket has room
    TLS_STATUS_CLOSED,      // the peer sent its close notification
    TLS_STATUS_FAILED,      // errno set, never EAGAIN or EINTR
};

// Reads the result r of a call on ssl; saved_errno is errno right after the
// call. A failure's errno is the system call's own where it left one, else
// ECONNRESET for a peer that went without its close notification, EPROTO
// for any other TLS failure and EIO for the rest. The thread's error queue
// is left empty, so that a failure cannot be blamed on the next connection
// this thread uses. *category, when not null, gets SSL_get_error's category.
tls_status_t tls_status(SSL *ssl, int r, int saved_errno, int *category);
