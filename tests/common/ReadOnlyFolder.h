#pragma once

// A folder this process cannot write into, for tests of what the client does when its files cannot
// be written. Linux only.

#include <QDir>
#include <QFile>
#include <QString>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace korvel::testing {

// Turns one capability of the calling thread on or off in its effective set (the permitted set is
// kept, so it can be turned on again).
inline bool setEffectiveCapability(int capability, bool on)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    const auto bit = 1U << (capability % 32);
    auto &effective = data[capability / 32].effective;
    effective = on ? (effective | bit) : (effective & ~bit);
    return ::syscall(SYS_capset, &header, data) == 0;
}

// A folder this process cannot write into, for as long as the object lives. Root would write anyway:
// the calling thread (the one the client writes its key files on) gives up CAP_DAC_OVERRIDE meanwhile,
// so the folder's mode applies as it does to any user.
class ReadOnlyFolder
{
public:
    explicit ReadOnlyFolder(QString path)
        : m_path(std::move(path))
    {
        QFile::setPermissions(m_path, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        if (::geteuid() == 0)
            m_dropped = setEffectiveCapability(CAP_DAC_OVERRIDE, false);
    }
    ~ReadOnlyFolder()
    {
        if (m_dropped)
            setEffectiveCapability(CAP_DAC_OVERRIDE, true);
        QFile::setPermissions(m_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    ReadOnlyFolder(const ReadOnlyFolder &) = delete;
    ReadOnlyFolder &operator=(const ReadOnlyFolder &) = delete;

    // Whether a new file really cannot be made there.
    [[nodiscard]] bool holds() const
    {
        QFile probe(QDir(m_path).filePath(QStringLiteral("probe")));
        if (!probe.open(QIODevice::WriteOnly))
            return true;
        probe.remove();
        return false;
    }

private:
    QString m_path;
    bool m_dropped = false;
};

} // namespace korvel::testing
