#include <korvel/tunnel/convert_mobile_to_desktop.h>
#include <korvel/tunnel/errors.h>
#include <korvel/tunnel/vless_link_parser.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace korvel::tunnel;
using namespace Qt::StringLiterals;

namespace {

const QString kUuid = u"b831381d-6324-4d53-ad4f-8cda48b30811"_s;

// The outbound server object the converter reads, from the parser's full configuration.
QJsonObject vnextOf(const QString &fullConfiguration)
{
    const QJsonObject root = QJsonDocument::fromJson(fullConfiguration.toUtf8()).object();
    return root[u"outbounds"_s][0][u"settings"_s][u"vnext"_s][0].toObject();
}

} // namespace

class TestTunnelConfig : public QObject
{
    Q_OBJECT
private slots:
    void parserReadsStandardLinks_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::newRow("full link") << u"vless://%1@ip_server:8443?type=ws&security=reality&sni=x.example#user@example.com"_s.arg(kUuid)
                                   << kUuid << u"ip_server"_s << 8443;
        QTest::newRow("no port gives 443") << u"vless://%1@203.0.113.7?security=tls"_s.arg(kUuid) << kUuid << u"203.0.113.7"_s << 443;
        QTest::newRow("no user part gives empty id") << u"vless://203.0.113.7:2053"_s << QString() << u"203.0.113.7"_s << 2053;
        QTest::newRow("escaped id and host are decoded")
            << u"vless://b831381d%2D6324@ex%61mple.com:443"_s << u"b831381d-6324"_s << u"example.com"_s << 443;
    }
    void parserReadsStandardLinks()
    {
        QFETCH(QString, link);
        QFETCH(QString, id);
        QFETCH(QString, host);
        QFETCH(int, port);
        const QJsonObject server = vnextOf(VlessLink::parse(link).fullConfiguration());
        QCOMPARE(server[u"address"_s].toString(), host);
        QVERIFY2(server[u"port"_s].isDouble(), "the port must be a JSON number");
        QCOMPARE(server[u"port"_s].toInt(), port);
        QCOMPARE(server[u"users"_s][0][u"id"_s].toString(), id);
    }

    void parserRejectsUnreadableLinks_data()
    {
        QTest::addColumn<QString>("link");
        QTest::newRow("upper-case scheme") << u"VLESS://%1@203.0.113.7:443"_s.arg(kUuid);
        QTest::newRow("other scheme") << u"vmess://%1@203.0.113.7:443"_s.arg(kUuid);
        QTest::newRow("web link") << u"https://korvelvpn.com/"_s;
        QTest::newRow("not a URI") << u"vless://id@host name:443"_s;
        QTest::newRow("port out of range") << u"vless://id@203.0.113.7:99999"_s;
        QTest::newRow("no host") << u"vless://"_s;
        QTest::newRow("empty text") << QString();
    }
    void parserRejectsUnreadableLinks()
    {
        QFETCH(QString, link);
        try {
            (void)VlessLink::parse(link);
            QFAIL("the link was accepted");
        } catch (const InvalidLinkError &e) {
            QCOMPARE(QString::fromUtf8(e.what()), u"url is invalid"_s);
        }
    }

    void buildGivesTheFixedDocumentByteForByte()
    {
        const QString link = u"vless://%1@ip_server:8443?type=ws&security=reality&sni=x.example&fp=chrome#user@example.com"_s.arg(kUuid);
        const QString expected =
            uR"({"log":{},"dns":{"servers":[{"tag":"dns-google","address":"udp://8.8.8.8"},{"tag":"dns-google-alt","address":"udp://8.8.4.4"}]},)"
            uR"("inbounds":[{"protocol":"socks","tag":"socks-in","listen":"127.0.0.1","port":10807,"detourTo":"socks-out"}],)"
            uR"("outbounds":[{"protocol":"vless","tag":"socks-out","settings":{"vnext":[{"address":"203.0.113.7","port":8443,)"
            uR"("users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none"}]}]},)"
            uR"("streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"203.0.113.7","allowInsecure":true}}}]})"_s;
        const QString first = buildCoreConfiguration(link, u"203.0.113.7"_s);
        QCOMPARE(first, expected);
        QCOMPARE(buildCoreConfiguration(link, u"203.0.113.7"_s).toUtf8(), first.toUtf8());
    }

    // Every program's traffic through the tunnel: the core connects to the server's resolved address, so
    // it never asks a resolver through its own tunnel, and still names the server in its TLS hello.
    // Nothing else in the document moves.
    void buildWithConnectAddressChangesOnlyWhereTheCoreConnects_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("connectAddress");
        QTest::newRow("name resolved to IPv4") << u"vpn1.example.net"_s << u"198.51.100.20"_s;
        QTest::newRow("name resolved to IPv6") << u"vpn1.example.net"_s << u"2001:db8::20"_s;
        QTest::newRow("address given as address") << u"203.0.113.7"_s << u"203.0.113.7"_s;
    }
    void buildWithConnectAddressChangesOnlyWhereTheCoreConnects()
    {
        QFETCH(QString, server);
        QFETCH(QString, connectAddress);
        const QString link = u"vless://%1@ip_server:8443?security=tls#user@example.com"_s.arg(kUuid);
        const QString proxyMode = buildCoreConfiguration(link, server);
        QCOMPARE(buildCoreConfiguration(link, server, QString()).toUtf8(), proxyMode.toUtf8());

        const QString wholeSystem = buildCoreConfiguration(link, server, connectAddress);
        QString expected = proxyMode;
        const QString addressMember = uR"("vnext":[{"address":"%1")"_s;
        QCOMPARE(expected.count(addressMember.arg(server)), 1);
        expected.replace(addressMember.arg(server), addressMember.arg(connectAddress));
        QCOMPARE(wholeSystem, expected);
        QVERIFY(wholeSystem.contains(uR"("tlsSettings":{"serverName":"%1","allowInsecure":true})"_s.arg(server)));
    }

    // The whole-system mode adds its two inbounds, and sniffing and UDP (for the privileged side's
    // UDP relay, answered from 127.0.0.1) on the SOCKS one; where the core connects, and how, stays
    // the proxy mode's, whose SOCKS inbound has no UDP.
    void buildWithInterceptionAddsOnlyItsInbounds()
    {
        const QString link = u"vless://%1@ip_server:8443?security=tls#user@example.com"_s.arg(kUuid);
        const auto parse = [](const QString &text) { return QJsonDocument::fromJson(text.toUtf8()).object(); };
        const QJsonObject proxyMode = parse(buildCoreConfiguration(link, u"vpn1.example.net"_s, u"198.51.100.20"_s));
        const QJsonObject wholeSystem = parse(buildCoreConfiguration(link, u"vpn1.example.net"_s, u"198.51.100.20"_s,
                                                                     InterceptionInbounds{41001, 41002, u"2001:db8::53"_s}));
        QCOMPARE(wholeSystem[u"outbounds"_s], proxyMode[u"outbounds"_s]);
        QCOMPARE(wholeSystem[u"dns"_s], proxyMode[u"dns"_s]);
        const QJsonArray inbounds = wholeSystem[u"inbounds"_s].toArray();
        QCOMPARE(inbounds.size(), 3);
        QJsonObject socks = inbounds[0].toObject();
        const QJsonObject sniffing{{u"enabled"_s, true}, {u"destOverride"_s, QJsonArray{u"http"_s, u"tls"_s}}};
        QCOMPARE(socks.take(u"sniffing"_s).toObject(), sniffing);
        QCOMPARE(socks.take(u"settings"_s).toObject(),
                 (QJsonObject{{u"auth"_s, u"noauth"_s}, {u"udp"_s, true}, {u"ip"_s, u"127.0.0.1"_s}}));
        QCOMPARE(socks, proxyMode[u"inbounds"_s][0].toObject());
        QVERIFY(!proxyMode[u"inbounds"_s][0].toObject().contains(u"settings"_s));

        const QJsonObject redirect = inbounds[1].toObject();
        QCOMPARE(redirect[u"protocol"_s].toString(), u"dokodemo-door"_s);
        QCOMPARE(redirect[u"listen"_s].toString(), u"127.0.0.1"_s);
        QCOMPARE(redirect[u"port"_s].toInt(), 41001);
        QCOMPARE(redirect[u"settings"_s].toObject(), (QJsonObject{{u"network"_s, u"tcp"_s}, {u"followRedirect"_s, true}}));
        QCOMPARE(redirect[u"sniffing"_s].toObject(), sniffing);

        const QJsonObject lookup = inbounds[2].toObject();
        QCOMPARE(lookup[u"listen"_s].toString(), u"127.0.0.1"_s);
        QCOMPARE(lookup[u"port"_s].toInt(), 41002);
        QCOMPARE(lookup[u"settings"_s].toObject(),
                 (QJsonObject{{u"address"_s, u"2001:db8::53"_s}, {u"port"_s, 53}, {u"network"_s, u"tcp"_s}}));
    }

    void buildReplacesEveryPlaceholder_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("id");
        QTest::newRow("placeholder twice") << u"vless://ip_server@ip_server:443#x"_s << u"198.51.100.4"_s << u"198.51.100.4"_s;
        QTest::newRow("no placeholder: link unchanged") << u"vless://%1@192.0.2.9:443"_s.arg(kUuid) << u"192.0.2.9"_s << kUuid;
    }
    void buildReplacesEveryPlaceholder()
    {
        QFETCH(QString, link);
        QFETCH(QString, address);
        QFETCH(QString, id);
        const QJsonObject root = QJsonDocument::fromJson(buildCoreConfiguration(link, u"198.51.100.4"_s).toUtf8()).object();
        const QJsonObject outbound = root[u"outbounds"_s][0].toObject();
        QCOMPARE(outbound[u"settings"_s][u"vnext"_s][0][u"address"_s].toString(), address);
        QCOMPARE(outbound[u"settings"_s][u"vnext"_s][0][u"users"_s][0][u"id"_s].toString(), id);
        QCOMPARE(outbound[u"streamSettings"_s][u"tlsSettings"_s][u"serverName"_s].toString(), address);
    }

    void buildRejectsUpperCaseScheme()
    {
        QVERIFY_THROWS_EXCEPTION(InvalidLinkError, (void)buildCoreConfiguration(u"VLESS://id@ip_server:443"_s, u"192.0.2.1"_s));
    }

    void converterCopiesValuesWithTheirTypesOrNull_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("vnext");
        QTest::addColumn<QString>("tls");
        QTest::newRow("missing members become null")
            << uR"({"outbounds":[{"settings":{"vnext":[{"users":[{}]}]}}]})"_s
            << uR"({"address":null,"port":null,"users":[{"id":null,"encryption":"none"}]})"_s
            << uR"({"serverName":null,"allowInsecure":true})"_s;
        QTest::newRow("types kept as given")
            << uR"({"outbounds":[{"settings":{"vnext":[{"address":"a.example","port":"8443","users":[{"id":7}]}]}}]})"_s
            << uR"({"address":"a.example","port":"8443","users":[{"id":7,"encryption":"none"}]})"_s
            << uR"({"serverName":"a.example","allowInsecure":true})"_s;
    }
    void converterCopiesValuesWithTheirTypesOrNull()
    {
        QFETCH(QString, input);
        QFETCH(QString, vnext);
        QFETCH(QString, tls);
        const QString output = convertMobileToDesktop(input);
        QVERIFY2(output.contains(u"\"vnext\":["_s + vnext + u']'), qPrintable(output));
        QVERIFY2(output.contains(u"\"tlsSettings\":"_s + tls), qPrintable(output));
    }

    void converterFailsAtTheFirstMissingStep_data()
    {
        QTest::addColumn<QString>("input");
        QTest::newRow("not JSON") << u"{outbounds"_s;
        QTest::newRow("array at top") << u"[]"_s;
        QTest::newRow("no outbounds") << u"{}"_s;
        QTest::newRow("empty outbounds") << uR"({"outbounds":[]})"_s;
        QTest::newRow("no settings") << uR"({"outbounds":[{}]})"_s;
        QTest::newRow("no vnext") << uR"({"outbounds":[{"settings":{}}]})"_s;
        QTest::newRow("empty vnext") << uR"({"outbounds":[{"settings":{"vnext":[]}}]})"_s;
        QTest::newRow("no users") << uR"({"outbounds":[{"settings":{"vnext":[{"address":"secret-host"}]}}]})"_s;
        QTest::newRow("empty users") << uR"({"outbounds":[{"settings":{"vnext":[{"users":[]}]}}]})"_s;
    }
    void converterFailsAtTheFirstMissingStep()
    {
        QFETCH(QString, input);
        try {
            (void)convertMobileToDesktop(input);
            QFAIL("the document was converted");
        } catch (const TunnelError &e) {
            QVERIFY2(!e.message().contains(u"secret-host"_s), "errors must not echo the configuration");
        }
    }
};

QTEST_GUILESS_MAIN(TestTunnelConfig)
#include "tst_tunnel_config.moc"
