#pragma once

// The language variables of the process environment (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) set for one
// case, for a client started in the same process; the previous values come back when it goes.
//
//   const ScopedLanguage english({{"LANG", "en_US.UTF-8"}});
//   QVERIFY(app.start());   // the client reads them as it starts

#include <QByteArray>
#include <QHash>

#include <optional>

namespace korvel::testing {

using LanguageEnvironment = QHash<QByteArray, QByteArray>;

class ScopedLanguage
{
public:
    // Variables not named are unset.
    explicit ScopedLanguage(const LanguageEnvironment &values)
    {
        for (const char *name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
            m_saved.insert(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
            if (values.contains(name))
                qputenv(name, values.value(name));
            else
                qunsetenv(name);
        }
    }
    ~ScopedLanguage()
    {
        for (auto it = m_saved.cbegin(); it != m_saved.cend(); ++it) {
            if (it.value())
                qputenv(it.key().constData(), *it.value());
            else
                qunsetenv(it.key().constData());
        }
    }
    ScopedLanguage(const ScopedLanguage &) = delete;
    ScopedLanguage &operator=(const ScopedLanguage &) = delete;

private:
    QHash<QByteArray, std::optional<QByteArray>> m_saved;
};

} // namespace korvel::testing
