#include "SchemeHandlers.h"

#include "ExecutableSearch.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

#include <memory>

using namespace Qt::StringLiterals;

namespace korvel::host {

namespace {

void answerLater(std::function<void(bool)> answer, bool hasHandler)
{
    QTimer::singleShot(0, QCoreApplication::instance(), [answer = std::move(answer), hasHandler] { answer(hasHandler); });
}

} // namespace

void askDesktopSchemeHandler(const QString &scheme, std::function<void(bool hasHandler)> answer,
                             std::chrono::milliseconds timeout)
{
    // GIO resolves the default the way the desktop opens links: the user's and the system's
    // mimeapps.list and the installed applications that declare the scheme. Where GLib's tools are
    // missing, xdg-utils answers the same question.
    // Only absolute PATH entries: a "." there would run whatever the working folder holds.
    const QString mimeType = u"x-scheme-handler/"_s + scheme;
    const QString searchPath = qEnvironmentVariable("PATH");
    QString program = findOnAbsolutePath(u"gio"_s, searchPath);
    QStringList arguments{u"mime"_s, mimeType};
    // "Default application for “x-scheme-handler/https”: firefox-esr.desktop", untranslated (LC_ALL below).
    QByteArray answerPrefix = "Default application for ";
    if (program.isEmpty()) {
        program = findOnAbsolutePath(u"xdg-mime"_s, searchPath);
        arguments = {u"query"_s, u"default"_s, mimeType};
        // The desktop file's name, or nothing.
        answerPrefix.clear();
    }
    if (scheme.isEmpty() || program.isEmpty()) {
        answerLater(std::move(answer), false);
        return;
    }

    auto *process = new QProcess(QCoreApplication::instance());
    // Owned by the three handlers below; whichever comes first answers.
    auto pending = std::make_shared<std::function<void(bool)>>(std::move(answer));
    const auto reply = [pending](bool hasHandler) {
        if (!*pending)
            return;
        const auto once = std::move(*pending);
        *pending = nullptr;
        once(hasHandler);
    };
    QObject::connect(process, &QProcess::finished, process,
                     [process, reply, answerPrefix](int exitCode, QProcess::ExitStatus status) {
                         const QByteArray output = process->readAllStandardOutput().trimmed();
                         reply(status == QProcess::NormalExit && exitCode == 0 && !output.isEmpty()
                               && output.startsWith(answerPrefix));
                         process->deleteLater();
                     });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, reply](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        reply(false);
        process->deleteLater();
    });
    // A tool that hangs must not leave the question open: no answer in time is no handler; the
    // process is killed and removed once it has ended.
    QTimer::singleShot(timeout, process, [process, reply] {
        reply(false);
        process->kill();
    });

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"LC_ALL"_s, u"C"_s);
    process->setProcessEnvironment(environment);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start(program, arguments);
}

} // namespace korvel::host
