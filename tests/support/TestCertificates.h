#pragma once

// Certificates for the https stand-in, made with OpenSSL when first asked for
// and kept in a temporary directory for the life of the test process: a test
// CA with a server certificate for 127.0.0.1 and localhost, and three that a
// client must refuse (signed by another CA, expired, issued for another
// name).

#include <string>

namespace TestSupport {

class TestCertificates {
public:
    enum class Server { Good, OtherCa, Expired, WrongName };

    struct Pair {
        std::string certificate; // PEM file
        std::string key;         // PEM file
    };

    static const TestCertificates& instance();

    // The test CA's certificate: what a client names as its CA file.
    const std::string& caFile() const { return mCaFile; }
    Pair server(Server kind) const;

    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;
    ~TestCertificates();

private:
    TestCertificates();
    std::string mDir;
    std::string mCaFile;
};

} // namespace TestSupport
