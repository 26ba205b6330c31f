#include "desktop/autostart.h"

#include <QStandardPaths>

using namespace Qt::StringLiterals;

namespace korvel::autostart {

namespace {

// One argument of an Exec line, quoted as the Desktop Entry rules ask: inside double quotes, the
// characters " ` $ \ take a backslash, and % is doubled (a field code otherwise).
QString execArgument(const QString &argument)
{
    QString quoted;
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        if (c == u'%')
            quoted += u'%';
        quoted += c;
    }
    return u'"' + quoted + u'"';
}

// A value of a string key: backslash and line breaks escaped.
QString entryValue(const QString &value)
{
    QString escaped = value;
    escaped.replace(u'\\', u"\\\\"_s).replace(u'\n', u"\\n"_s).replace(u'\r', u"\\r"_s);
    return escaped;
}

} // namespace

QString entryPath()
{
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return config.isEmpty() ? QString() : config + u"/autostart/korvel-vpn.desktop"_s;
}

QByteArray entryContent(const QString &executable)
{
    // The Exec line is parsed twice (string escapes, then quoting): escape for both, in that order.
    const QString exec = entryValue(execArgument(executable)) + u' ' + QString::fromLatin1(loginArgument);
    const QString entry = u"[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=KORVEL VPN\n"
                          "Comment=Start KORVEL VPN at login\n"
                          "Exec="_s
        + exec
        + u"\n"
          "Icon=korvel-vpn\n"
          "Terminal=false\n"
          "Categories=Network;\n"
          "X-GNOME-Autostart-enabled=true\n"_s;
    return entry.toUtf8();
}

} // namespace korvel::autostart
