#include "TestCa.h"

#include <QCoroProcess>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QStandardPaths>

using namespace Qt::StringLiterals;

namespace korvel::testing {

namespace {

QCoro::Task<bool> runOpenssl(QString dir, QStringList args)
{
    const QString openssl = QStandardPaths::findExecutable(u"openssl"_s);
    if (openssl.isEmpty()) {
        qWarning("TestCa: openssl not found on PATH");
        co_return false;
    }
    QProcess process;
    process.setWorkingDirectory(dir);
    process.setProcessChannelMode(QProcess::MergedChannels);
    co_await qCoro(process).start(openssl, args);
    co_await qCoro(process).waitForFinished(60000);
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning().noquote() << "TestCa: openssl" << args.value(0) << "failed:" << process.readAll();
        co_return false;
    }
    co_return true;
}

// The openssl steps: authority, server key and request, signed server certificate.
// Built outside the coroutine (GCC 12 mishandles braced lists inside coroutine bodies).
QList<QStringList> opensslSteps(const QString &extFile)
{
    const QStringList ecKey{u"-newkey"_s, u"ec"_s, u"-pkeyopt"_s, u"ec_paramgen_curve:prime256v1"_s, u"-nodes"_s};
    return {
        QStringList{u"req"_s, u"-x509"_s} + ecKey +
            QStringList{u"-keyout"_s, u"ca.key"_s, u"-out"_s, u"ca.pem"_s, u"-days"_s, u"3"_s, u"-subj"_s,
                        u"/CN=Korvel Test CA"_s, u"-addext"_s, u"basicConstraints=critical,CA:TRUE"_s, u"-addext"_s,
                        u"keyUsage=critical,keyCertSign,cRLSign"_s},
        QStringList{u"req"_s} + ecKey +
            QStringList{u"-keyout"_s, u"server.key"_s, u"-out"_s, u"server.csr"_s, u"-subj"_s, u"/CN=127.0.0.1"_s},
        QStringList{u"x509"_s, u"-req"_s, u"-in"_s, u"server.csr"_s, u"-CA"_s, u"ca.pem"_s, u"-CAkey"_s, u"ca.key"_s,
                    u"-CAcreateserial"_s, u"-out"_s, u"server.pem"_s, u"-days"_s, u"3"_s, u"-extfile"_s, extFile},
    };
}

bool writeExtensions(const QString &extFile)
{
    QFile ext(extFile);
    if (!ext.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return ext.write("basicConstraints=critical,CA:FALSE\n"
                     "keyUsage=critical,digitalSignature,keyEncipherment\n"
                     "extendedKeyUsage=serverAuth\n"
                     "subjectAltName=IP:127.0.0.1,DNS:localhost\n") > 0;
}

} // namespace

QCoro::Task<std::optional<TestCa>> TestCa::create(QString dir)
{
    const QDir d(dir);
    TestCa ca;
    ca.caCertificateFile = d.filePath(u"ca.pem"_s);
    ca.serverCertificateFile = d.filePath(u"server.pem"_s);
    ca.serverKeyFile = d.filePath(u"server.key"_s);
    const QString extFile = d.filePath(u"server.ext"_s);
    if (!writeExtensions(extFile))
        co_return std::nullopt;
    const QList<QStringList> steps = opensslSteps(extFile);
    for (const QStringList &args : steps) {
        const bool ran = co_await runOpenssl(dir, args);
        if (!ran)
            co_return std::nullopt;
    }
    co_return ca;
}

std::optional<TestCa> TestCa::createBlocking(const QString &dir)
{
    return QCoro::waitFor(create(dir));
}

QSslConfiguration TestCa::clientConfiguration() const
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QSslCertificate::fromPath(caCertificateFile, QSsl::Pem));
    return tls;
}

QSslConfiguration TestCa::serverConfiguration() const
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(QSslCertificate::fromPath(serverCertificateFile, QSsl::Pem));
    QFile keyFile(serverKeyFile);
    if (keyFile.open(QIODevice::ReadOnly))
        tls.setPrivateKey(QSslKey(&keyFile, QSsl::Ec, QSsl::Pem));
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    return tls;
}

} // namespace korvel::testing
