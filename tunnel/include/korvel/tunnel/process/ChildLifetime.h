#pragma once

class QProcess;

namespace korvel::tunnel {

// Makes a child about to be started end with this process, however this process ends (a crash,
// SIGKILL): a core left running would keep serving its port, connected to the server, for anyone on
// the machine. Call before QProcess::start(). Where the platform has no such tie, the next start
// finds and stops what was left (the recovery marker).
void endWithThisProcess(QProcess &child);

} // namespace korvel::tunnel
