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

QString entryExecutable(const QByteArray &content)
{
    QString exec;
    bool inMainGroup = false;
    for (const QString &line : QString::fromUtf8(content).split(u'\n')) {
        if (line.startsWith(u'['))
            inMainGroup = line == u"[Desktop Entry]"_s;
        else if (inMainGroup && line.startsWith(u"Exec="_s))
            exec = line.mid(5);
    }
    // The string escapes of the key file first...
    QString value;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        if (exec[i] != u'\\' || i + 1 == exec.size()) {
            value += exec[i];
            continue;
        }
        const QChar next = exec[++i];
        value += next == u's' ? u' ' : next == u'n' ? u'\n' : next == u't' ? u'\t' : next == u'r' ? u'\r' : next;
    }
    // ...then the Exec quoting, up to the end of the first argument.
    QString argument;
    bool quoted = false;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (c == u'%' && i + 1 < value.size() && value[i + 1] == u'%') {
            argument += u'%';
            ++i;
        } else if (quoted && c == u'\\' && i + 1 < value.size()) {
            argument += value[++i];
        } else if (c == u'"') {
            quoted = !quoted;
        } else if (c == u' ' && !quoted) {
            if (!argument.isEmpty())
                break;
        } else {
            argument += c;
        }
    }
    return quoted ? QString() : argument;
}

} // namespace korvel::autostart
