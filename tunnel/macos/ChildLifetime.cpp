#include "korvel/tunnel/process/ChildLifetime.h"

namespace korvel::tunnel {

// macOS has no parent-death signal: a core left by a killed client is stopped at the next start.
void endWithThisProcess(QProcess &)
{
}

} // namespace korvel::tunnel
