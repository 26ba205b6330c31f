#pragma once

#include <QCoroTask>
#include <QSslConfiguration>
#include <QString>

#include <optional>

namespace korvel::testing {

// A throw-away certificate authority and a server certificate for 127.0.0.1 and localhost, made with
// the openssl command line, so HTTPS tests run with certificate checks on.
//
//   auto ca = TestCa::createBlocking(tempDir.path());          // or co_await TestCa::create(dir)
//   FakeService service(ca->serverConfiguration());             // the server side
//   ServiceClient client(service.origin(), ca->clientConfiguration());
struct TestCa
{
    QString caCertificateFile;     // PEM of the authority (what a client must trust)
    QString serverCertificateFile; // PEM of the server certificate, signed by the authority
    QString serverKeyFile;         // PEM of the server's private key (unencrypted)

    // Writes the files into dir (which must exist); none when openssl is missing or fails.
    static QCoro::Task<std::optional<TestCa>> create(QString dir);
    // The same, waiting in a nested event loop; for test set-up code only.
    static std::optional<TestCa> createBlocking(const QString &dir);

    // System CAs plus this authority: what a client uses to trust the server.
    [[nodiscard]] QSslConfiguration clientConfiguration() const;
    // Server certificate and key, peer not verified (clients have no certificate).
    [[nodiscard]] QSslConfiguration serverConfiguration() const;
};

} // namespace korvel::testing
