#pragma once

#include <QString>

namespace korvel::host {

// The first regular executable file `name` in the absolute entries of `searchPath` (a PATH value), as
// a full path; empty when there is none. A relative entry such as "." would make the answer depend
// on the working folder, where anyone may have put a program of that name: it is never searched.
[[nodiscard]] QString findOnAbsolutePath(const QString &name, const QString &searchPath);

} // namespace korvel::host
