#pragma once

#include <QString>

#include <memory>
#include <thread>

class QLibrary;

namespace korvel::engine {

// App's library, loaded on a thread of its own from the moment this is made. The load (the libraries
// App needs, its relocations and its static set-up: about a millisecond) then overlaps what the main
// thread does meanwhile (the view controller begins it before it waits for Qt Quick's types) instead
// of coming after it.
class AppLibraryLoad
{
public:
    explicit AppLibraryLoad(const QString &frameworksDir);
    ~AppLibraryLoad();
    AppLibraryLoad(const AppLibraryLoad &) = delete;
    AppLibraryLoad &operator=(const AppLibraryLoad &) = delete;

    [[nodiscard]] const QString &path() const { return m_path; }
    // Waits for the load: the library, loaded or not (its errorString says why). Once only.
    [[nodiscard]] std::unique_ptr<QLibrary> take();

private:
    QString m_path;
    std::unique_ptr<QLibrary> m_library;
    std::thread m_loading;
};

} // namespace korvel::engine
