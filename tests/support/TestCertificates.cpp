/*
 * Builds a throwaway OpenSSL PKI on first use of instance(): two self-signed P-256 CAs and four
 * server certificates, written as PEM files into a fresh temporary directory. makeKey and makeCert
 * return owned objects, addExtension attaches the v3 extensions, and writeCert and writeKey store
 * them. server() derives each path from the directory and a stem per kind, so the constructor and
 * callers agree on file names without storing them. Any OpenSSL or file failure throws
 * runtime_error through check, and the destructor removes the directory while ignoring errors.
 */
#include "TestCertificates.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace TestSupport {

namespace {

// Deleters for Key and Cert, so keys and certificates are freed on every exit path, including when
// check throws partway through building them.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Every failure goes through here; a throw from the constructor leaves the static in instance()
// uninitialized, so the next call tries the whole construction again.
void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("test certificates: ") + what);
}

Key makeKey()
{
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    // There is no config database, so the context has only issuer and subject. "hash" reads the
    // subject's public key and "keyid:always" reads the issuer's key identifier, so the public key
    // must be set before this runs.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    // X509_add_ext keeps its own copy, which is why the local extension is freed right after.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `subjectKey`, signed by `issuerKey` (self-signed when
// issuer is null). Validity in days relative to now.
Cert makeCert(const char* commonName, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey,
              long serial, long notBeforeDays, long notAfterDays, bool ca, const char* altNames)
{
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    // The value 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Days become seconds from now: -1 starts the window a day ago; the Expired spec's -30 to -1
    // ended the window a day ago.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBeforeDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfterDays * 86400L);
    X509_set_pubkey(cert.get(), subjectKey);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Tarvo tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // With no issuer the certificate issues itself, so its subject name must already be filled in
    // before it is copied as the issuer name.
    X509* issuerCert = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));
    addExtension(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
    // The authority key identifier is added only to issued certificates; a self-signed CA carries
    // only its own subject key identifier.
    if (issuer)
        addExtension(cert.get(), issuerCert, NID_authority_key_identifier, "keyid:always");
    if (ca) {
        addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), issuerCert, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), issuerCert, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), issuerCert, NID_subject_alt_name, altNames);
    }
    // Signing comes last because any field changed afterwards would not match the signature.
    check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "signing");
    return cert;
}

void writeCert(const std::string& path, X509* cert)
{
    std::FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "writing a certificate");
    // The result is kept so that the file is closed before check can throw.
    const bool ok = PEM_write_X509(f, cert) == 1;
    std::fclose(f);
    check(ok, "writing a certificate");
}

void writeKey(const std::string& path, EVP_PKEY* key)
{
    std::FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "writing a key");
    // The key is written without a cipher or passphrase.
    const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    check(ok, "writing a key");
}

const char* fileStem(TestCertificates::Server kind)
{
    switch (kind) {
    case TestCertificates::Server::Good: return "good";
    case TestCertificates::Server::OtherCa: return "other-ca";
    case TestCertificates::Server::Expired: return "expired";
    case TestCertificates::Server::WrongName: return "wrong-name";
    }
    // Reached only for a value outside the four enumerators, which then maps to the good pair's
    // files.
    return "good";
}

} // namespace

const TestCertificates& TestCertificates::instance()
{
    // A function-local static is built once, on the first call, and is destroyed at program exit,
    // which deletes the directory.
    static TestCertificates certificates;
    return certificates;
}

TestCertificates::TestCertificates()
{
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated buffer
    // rather than the string's own storage.
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvo-pki-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    check(::mkdtemp(name.data()) != nullptr, "temporary directory");
    mDir = name.data();

    Key caKey = makeKey();
    Cert ca = makeCert("Tarvo Test CA", caKey.get(), nullptr, caKey.get(), 1, -1, 30, true, nullptr);
    Key otherCaKey = makeKey();
    Cert otherCa = makeCert("Tarvo Other CA", otherCaKey.get(), nullptr, otherCaKey.get(), 2, -1, 30, true,
                            nullptr);
    // Only the test CA is written to a file; the other CA stays in memory, so a client trusting
    // ca.pem cannot verify the OtherCa server.
    mCaFile = mDir + "/ca.pem";
    writeCert(mCaFile, ca.get());

    const char* goodNames = "IP:127.0.0.1,DNS:localhost";
    struct Spec {
        Server kind;
        X509* issuer;
        EVP_PKEY* issuerKey;
        long from, to;
        const char* cn;
        const char* names;
    } specs[] = {
        {Server::Good, ca.get(), caKey.get(), -1, 30, "127.0.0.1", goodNames},
        {Server::OtherCa, otherCa.get(), otherCaKey.get(), -1, 30, "127.0.0.1", goodNames},
        {Server::Expired, ca.get(), caKey.get(), -30, -1, "127.0.0.1", goodNames},
        {Server::WrongName, ca.get(), caKey.get(), -1, 30, "other.invalid", "DNS:other.invalid"},
    };
    // The CAs use serials 1 and 2, and the servers take 10 to 13 in spec order.
    long serial = 10;
    for (const Spec& s : specs) {
        Key key = makeKey();
        Cert cert = makeCert(s.cn, key.get(), s.issuer, s.issuerKey, serial++, s.from, s.to, false, s.names);
        // Paths come from server(), the same function callers use, so the file names match.
        const Pair pair = server(s.kind);
        writeCert(pair.certificate, cert.get());
        writeKey(pair.key, key.get());
    }
}

TestCertificates::~TestCertificates()
{
    std::error_code ec;
    std::filesystem::remove_all(mDir, ec);
}

TestCertificates::Pair TestCertificates::server(Server kind) const
{
    const std::string stem = mDir + "/" + fileStem(kind);
    return {stem + ".pem", stem + ".key"};
}

} // namespace TestSupport
