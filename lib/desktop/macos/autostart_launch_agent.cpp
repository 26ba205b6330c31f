/*
 * Writes and reads back the launchd property list that starts the client at login. Building and
 * parsing mirror each other: the executable goes in as the first string of the ProgramArguments
 * array, followed by loginArgument, and the parser returns that same first string. Nothing here
 * touches the disk; callers get a path, bytes or a string.
 */
#include "desktop/autostart.h"

#include <QDir>
#include <QXmlStreamReader>

using namespace Qt::StringLiterals;

namespace korvel::autostart {

namespace {

QString xmlEscaped(const QString &text)
{
    // Without this a path such as /Apps/A&B would break the XML; it is written as A&amp;B, and the
    // stream reader turns it back into A&B.
    return text.toHtmlEscaped();
}

} // namespace

// A per-user launch agent that runs at login: works from macOS 10.14 on without a helper bundle.
QString entryPath()
{
    return QDir::homePath() + u"/Library/LaunchAgents/com.korvel.korvel-vpn.plist"_s;
}

QByteArray entryContent(const QString &executable)
{
    const QString plist = u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                          "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                          "<plist version=\"1.0\">\n<dict>\n"
                          "  <key>Label</key>\n  <string>com.korvel.korvel-vpn</string>\n"
                          "  <key>ProgramArguments</key>\n  <array>\n    <string>"_s
        + xmlEscaped(executable) + u"</string>\n    <string>"_s + QString::fromLatin1(loginArgument)
        + u"</string>\n  </array>\n"
          "  <key>RunAtLoad</key>\n  <true/>\n"
          "  <key>ProcessType</key>\n  <string>Interactive</string>\n"
          "</dict>\n</plist>\n"_s;
    return plist.toUtf8();
}

QString entryExecutable(const QByteArray &content)
{
    // The first string of the array that follows the ProgramArguments key.
    QXmlStreamReader reader(content);
    bool argumentsKey = false;
    bool inArguments = false;
    while (!reader.atEnd()) {
        reader.readNext();
        if (!reader.isStartElement())
            continue;
        if (reader.name() == u"key"_s) {
            // Label yields false here, so the string after it is skipped; only an array directly
            // following ProgramArguments opens the search.
            argumentsKey = reader.readElementText() == u"ProgramArguments"_s;
            inArguments = false;
        } else if (reader.name() == u"array"_s) {
            inArguments = argumentsKey;
            argumentsKey = false;
        } else if (reader.name() == u"string"_s && inArguments) {
            return reader.readElementText();
        } else {
            argumentsKey = false;
        }
    }
    // Malformed XML also ends the loop, so an empty result covers both a damaged list and one
    // without arguments.
    return {};
}

} // namespace korvel::autostart
