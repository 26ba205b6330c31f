#pragma once

#include <QString>
#include <QStringView>

namespace korvel::tunnel {

// Keeps the core's access records out of everything the client prints or hands on. The core writes one
// such line for every connection it forwards ("… accepted tcp:example.com:443 …"), so together they
// are the user's browsing history; every other line of the core passes through unchanged.
// One filter per output stream: it holds back a line until its end has arrived.
class CoreLogFilter
{
public:
    // The longest line held back while waiting for its end; a longer one is judged on what has come.
    static constexpr qsizetype kLongestHeldLine = 64 * 1024;

    // The complete lines of what has arrived so far that may be shown; an unfinished line waits.
    [[nodiscard]] QString take(QStringView text);
    // The unfinished line left when the stream has ended, if it may be shown.
    [[nodiscard]] QString flush();
    void reset() { m_held.clear(); }

    // Whether a line reports a connection the core accepted or rejected, naming its destination.
    [[nodiscard]] static bool isAccessRecord(QStringView line);

private:
    QString m_held;
};

} // namespace korvel::tunnel
