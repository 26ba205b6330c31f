#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

namespace korvel::tunnel {

// The core's own log settings, a configuration file the core merges over "config.json": it writes
// no access records and no DNS queries at all. Holds nothing of the user's.
inline constexpr auto kCoreLogSettingsFile = "core-log.json";
[[nodiscard]] QByteArray coreLogSettings();

// Keeps the core's access records out of everything the client prints or hands on. The core writes one
// such line for every connection it forwards ("… accepted tcp:example.com:443 …"), so together they
// are the user's browsing history; every other line of the core passes through unchanged.
// One filter per output stream: it holds back a line until its end has arrived. The core is told
// to write no access records (coreLogSettings()); this is the second layer.
class CoreLogFilter
{
public:
    // The longest line held back while waiting for its end; a longer one is judged on what has come
    // and the rest of it is dropped.
    static constexpr qsizetype kLongestHeldLine = 64 * 1024;

    // The complete lines of what has arrived so far that may be shown; an unfinished line waits.
    [[nodiscard]] QString take(QStringView text);
    // The unfinished line left when the stream has ended, if it may be shown.
    [[nodiscard]] QString flush();
    // Part of the stream was lost (output that could not be decoded): the line it fell into is
    // dropped up to its end, since its tail alone may name a destination without looking like a
    // record. A lost piece that ended with a line end took its line's end with it: the next line
    // starts whole.
    void dropCurrentLine(bool lostPieceEndedTheLine = false);
    void reset()
    {
        m_held.clear();
        m_dropping = false;
    }

    // Whether a line reports a connection the core accepted or rejected, naming its destination.
    [[nodiscard]] static bool isAccessRecord(QStringView line);

private:
    QString m_held;
    bool m_dropping = false; // until the next line end
};

} // namespace korvel::tunnel
