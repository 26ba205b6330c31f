#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

namespace korvel::language {

// The language the texts are written in; it needs no translation file.
inline constexpr char sourceLanguage[] = "ru";

// Reads one environment variable (an empty value counts as unset).
using EnvironmentLookup = std::function<QByteArray(const char *name)>;

// The language the client shows, read from the environment as glibc picks the messages' language:
// the locale is the first of LC_ALL, LC_MESSAGES and LANG that is set; unless it is "C" or "POSIX",
// the colon list in LANGUAGE comes first, and its first entry with a translation wins ("C" there ends
// the search). `available` lists the translated languages; anything else gives the source language.
[[nodiscard]] QString choose(const EnvironmentLookup &environment, const QStringList &available);

// The languages with a translation embedded in App (the source language not among them).
[[nodiscard]] QStringList embedded();

// Installs the translation of the process environment's language into the application, replacing the
// one an earlier call installed; answers the language chosen. Call before any text is made.
QString installForEnvironment();

} // namespace korvel::language
