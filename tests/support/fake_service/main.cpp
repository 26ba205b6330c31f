// The fake subscription service as a program, for the local demo stack.
#include "FakeService.h"
#include "TestCa.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QSslKey>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using korvel::testing::FakeReply;
using korvel::testing::FakeService;
using korvel::testing::TestCa;

namespace {

int signalPipe[2] = {-1, -1};

void onTerminate(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

QSslKey loadKey(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray pem = file.readAll();
    for (QSsl::KeyAlgorithm algorithm : {QSsl::Ec, QSsl::Rsa, QSsl::Dsa}) {
        QSslKey key(pem, algorithm, QSsl::Pem);
        if (!key.isNull())
            return key;
    }
    return {};
}

int fail(const QString &message)
{
    std::fprintf(stderr, "fake_service: %s\n", qPrintable(message));
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"fake_service"_s);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        u"HTTPS fake of the subscription service on 127.0.0.1. Prints its URL, runs until SIGTERM."_s);
    parser.addHelpOption();
    const QCommandLineOption portOption(u"port"_s, u"Port to listen on (0 = any free port)."_s, u"port"_s, u"0"_s);
    const QCommandLineOption certOption(u"cert"_s, u"Server certificate chain (PEM)."_s, u"file"_s);
    const QCommandLineOption keyFileOption(u"key"_s, u"Server private key (PEM, unencrypted)."_s, u"file"_s);
    const QCommandLineOption tlsDirOption(
        u"tls-dir"_s,
        u"Folder with ca.pem, server.pem and server.key; made with openssl when missing. Used when --cert/--key are not given."_s,
        u"dir"_s);
    const QCommandLineOption demoKeyOption(u"demo-key"_s, u"Access key the service accepts."_s, u"key"_s,
                                           u"demo-key"_s);
    const QCommandLineOption usedKeyOption(u"used-key"_s, u"Access key answered with \"id is used\"."_s, u"key"_s,
                                           u"used-key"_s);
    const QCommandLineOption linkOption(
        u"vless-link"_s, u"Access link handed out for the demo key."_s, u"link"_s,
        u"vless://00000000-0000-4000-8000-000000000000@ip_server:10443?encryption=none&security=none&type=tcp#demo@example.com"_s);
    const QCommandLineOption serversOption(
        u"servers"_s, u"JSON file with the server list (array of {\"url_address\", \"location\"})."_s, u"file"_s);
    const QCommandLineOption endDateOption(u"end-date"_s, u"Subscription end date shown by the client."_s, u"text"_s,
                                           u"2030-12-31"_s);
    const QCommandLineOption expiredOption(u"expired"_s,
                                           u"Answer the server list with {\"detail\": ...} (expired subscription)."_s);
    parser.addOptions({portOption, certOption, keyFileOption, tlsDirOption, demoKeyOption, usedKeyOption, linkOption,
                       serversOption, endDateOption, expiredOption});
    parser.process(app);

    QString certFile = parser.value(certOption);
    QString keyFile = parser.value(keyFileOption);
    QString caFile;
    if (certFile.isEmpty() || keyFile.isEmpty()) {
        const QString dir = parser.value(tlsDirOption);
        if (dir.isEmpty())
            return fail(u"give --cert and --key, or --tls-dir"_s);
        if (!QDir().mkpath(dir))
            return fail(u"cannot create the TLS folder"_s);
        const QDir d(dir);
        caFile = d.filePath(u"ca.pem"_s);
        certFile = d.filePath(u"server.pem"_s);
        keyFile = d.filePath(u"server.key"_s);
        if (!QFile::exists(caFile) || !QFile::exists(certFile) || !QFile::exists(keyFile)) {
            if (!TestCa::createBlocking(dir))
                return fail(u"could not make a certificate authority with openssl"_s);
        }
    }

    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(QSslCertificate::fromPath(certFile, QSsl::Pem));
    tls.setPrivateKey(loadKey(keyFile));
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    if (tls.localCertificateChain().isEmpty() || tls.privateKey().isNull())
        return fail(u"cannot read the certificate or the key"_s);

    QVariantList servers{QVariantMap{{u"url_address"_s, u"127.0.0.1"_s}, {u"location"_s, u"Локальный сервер"_s}}};
    if (parser.isSet(serversOption)) {
        QFile file(parser.value(serversOption));
        if (!file.open(QIODevice::ReadOnly))
            return fail(u"cannot read the server list file"_s);
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
        if (!doc.isArray())
            return fail(u"the server list file must hold a JSON array"_s);
        servers = doc.array().toVariantList();
    }

    FakeService service(tls);
    service.setKeyReply(parser.value(demoKeyOption), FakeReply::accepted(parser.value(linkOption)));
    service.setKeyReply(parser.value(usedKeyOption), FakeReply::detail(u"id is used"_s));
    service.setDefaultEmailReply(parser.isSet(expiredOption)
                                     ? FakeReply::detail(u"subscription expired"_s)
                                     : FakeReply::serverList(servers, parser.value(endDateOption)));
    if (!service.listen(quint16(parser.value(portOption).toUInt())))
        return fail(u"cannot listen on the port"_s);

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) == 0) {
        std::signal(SIGTERM, onTerminate);
        std::signal(SIGINT, onTerminate);
        auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    }

    std::printf("%s\n", qPrintable(service.origin()));
    if (!caFile.isEmpty())
        std::printf("ca: %s\n", qPrintable(caFile));
    std::fflush(stdout);
    return app.exec();
}
