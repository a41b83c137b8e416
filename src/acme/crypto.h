// The ACME client's cryptography (OpenSSL 3): base64url, the account key
// (ECDSA P-256) and its JWK, JWS ES256 signatures, the key authorization of
// a challenge, and the CSR of a certificate's new key.
//
// Keys are EVP_PKEY pointers the caller frees (EVP_PKEY_free). Failures
// leave the thread's OpenSSL error queue empty.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>
#include <vector>

std::string acme_b64url(std::string_view bytes);
// base64url (or base64, padding ignored) back to bytes; false for other
// characters or nothing decoded.
bool acme_b64url_decode(std::string_view text, std::string *out);
// The externalAccountBinding member of a newAccount request (RFC 8555
// 7.3.4): a JWS over the account's JWK, HS256 under mac_key (the raw
// bytes), its protected header {"alg":"HS256","kid":..,"url":..}. "" on
// failure.
std::string acme_eab(std::string_view kid, std::string_view mac_key, const std::string &jwk,
                     std::string_view url);
// A new ECDSA P-256 key; null on failure.
EVP_PKEY *acme_key_new(void);
// The key as PKCS#8 PEM, "" on failure; and back (null on failure).
std::string acme_key_pem(EVP_PKEY *key);
EVP_PKEY *acme_key_from_pem(std::string_view pem);
// The public JWK of a P-256 key in the member order RFC 7638 hashes:
// {"crv":"P-256","kty":"EC","x":"...","y":"..."}; "" on failure.
std::string acme_jwk(EVP_PKEY *key);
// base64url(SHA-256(jwk)).
std::string acme_thumbprint(const std::string &jwk);
// token "." thumbprint.
std::string acme_key_authorization(std::string_view token, const std::string &thumbprint);
// A flattened JWS (RFC 7515) of payload ("" for POST-as-GET) with the
// protected header {"alg":"ES256","nonce":..,"url":..} and "kid" when kid is
// not empty, else "jwk". "" on failure.
std::string acme_jws(EVP_PKEY *key, std::string_view kid, const std::string &jwk,
                     std::string_view nonce, std::string_view url, std::string_view payload);
// A DER CSR for key with the names as DNS subject alternative names (the
// first also as the common name), base64url; "" on failure.
std::string acme_csr(EVP_PKEY *key, const std::vector<std::string> &names);
// A self-signed certificate (PEM) for the names, valid days from now: what a
// TLS listener serves before its first certificate is issued. "" on failure.
std::string acme_self_signed(EVP_PKEY *key, const std::vector<std::string> &names, int days);
// The certificate (PEM) that answers a TLS-ALPN-01 challenge for name
// (RFC 8737): self-signed by key, name its only subject alternative name,
// and the critical acmeIdentifier extension (1.3.6.1.5.5.7.1.31) holding the
// SHA-256 of the key authorization. "" on failure.
std::string acme_alpn_certificate(EVP_PKEY *key, const std::string &name,
                                  const std::string &key_authorization);
// What the first certificate of a PEM chain says: its validity (Unix
// seconds), and whether its DNS names cover every one of names.
struct acme_cert_facts_t {
    long long not_before = 0, not_after = 0;
    bool covers = false;
    std::string issuer;  // one line (RFC 2253)
    // The bytes of the authority key identifier's keyIdentifier ("" when
    // absent) and of the serial number (its DER INTEGER's content octets).
    std::string aki, serial;
};
// The certificate's identifier for the CA's renewal information (RFC 9773
// 4.1): base64url(keyIdentifier) "." base64url(serial); "" without an
// authority key identifier.
std::string acme_cert_id(const acme_cert_facts_t &f);
// false when no certificate can be read.
bool acme_cert_info(std::string_view pem, const std::vector<std::string> &names,
                    acme_cert_facts_t *out);
