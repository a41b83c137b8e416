// The TLS server's side of TLS-ALPN-01 answers (tls_server.h): what its
// ClientHello callback asks of the table.
#pragma once

#include <openssl/ssl.h>

// In the ClientHello callback: when the client offers the ALPN protocol
// "acme-tls/1" and names (SNI) a name of the table, ssl gets that name's
// certificate and key and true is returned; false (ssl untouched) for
// every other client. Cheap while the table is empty.
bool tls_alpn_challenge_apply(SSL *ssl);
