#include "ui_language.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QTranslator>

#include <optional>

using namespace Qt::StringLiterals;

namespace korvel::language {

namespace {

const QString translationFolder = u":/i18n"_s;
const QString translationPrefix = u"korvel_vpn_"_s;

// The language part of a locale name: "en" of "en_GB.UTF-8@euro".
QString languageOf(const QByteArray &localeName)
{
    qsizetype end = 0;
    while (end < localeName.size() && localeName.at(end) != '_' && localeName.at(end) != '.'
           && localeName.at(end) != '@')
        ++end;
    return QString::fromLatin1(localeName.left(end));
}

bool isPlainC(const QByteArray &localeName)
{
    return localeName == "C" || localeName == "POSIX";
}

// The translator installed by the last call, replaced by the next (tests start App more than once).
QPointer<QTranslator> &installedTranslator()
{
    static QPointer<QTranslator> translator;
    return translator;
}

} // namespace

QString choose(const EnvironmentLookup &environment, const QStringList &available)
{
    const QString source = QString::fromLatin1(sourceLanguage);
    const auto shown = [&](const QString &language) -> std::optional<QString> {
        if (language == source || available.contains(language))
            return language;
        return std::nullopt;
    };

    QByteArray locale;
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = environment(name);
        if (!locale.isEmpty())
            break;
    }
    if (locale.isEmpty() || isPlainC(locale))
        return source;

    const QByteArray list = environment("LANGUAGE");
    if (!list.isEmpty()) {
        for (const QByteArray &entry : list.split(':')) {
            if (entry.isEmpty())
                continue;
            if (isPlainC(entry))
                return source;
            if (const auto language = shown(languageOf(entry)))
                return *language;
        }
        return source;
    }
    return shown(languageOf(locale)).value_or(source);
}

QStringList embedded()
{
    QStringList languages;
    const QStringList files = QDir(translationFolder).entryList({translationPrefix + u"*.qm"_s}, QDir::Files);
    for (const QString &file : files)
        languages.append(file.mid(translationPrefix.size(), file.size() - translationPrefix.size() - 3));
    return languages;
}

QString installForEnvironment()
{
    QPointer<QTranslator> &installed = installedTranslator();
    if (installed) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
    }
    const QString language = choose([](const char *name) { return qgetenv(name); }, embedded());
    if (language == QString::fromLatin1(sourceLanguage))
        return language;
    auto *translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(translationPrefix + language, translationFolder)) {
        delete translator;
        return QString::fromLatin1(sourceLanguage);
    }
    QCoreApplication::installTranslator(translator);
    installed = translator;
    return language;
}

} // namespace korvel::language
