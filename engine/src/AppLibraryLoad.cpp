#include "AppLibraryLoad.h"

#include "korvel/engine/ViewController.h"

#include <QLibrary>

namespace korvel::engine {

AppLibraryLoad::AppLibraryLoad(const QString &frameworksDir)
    : m_path(ViewController::appLibraryPath(frameworksDir))
    , m_library(std::make_unique<QLibrary>(m_path))
    // The library object is only touched again after the thread is joined.
    , m_loading([library = m_library.get()] { library->load(); })
{
}

AppLibraryLoad::~AppLibraryLoad()
{
    if (m_loading.joinable())
        m_loading.join();
}

std::unique_ptr<QLibrary> AppLibraryLoad::take()
{
    if (m_loading.joinable())
        m_loading.join();
    return std::move(m_library);
}

} // namespace korvel::engine
