#pragma once

// The fake service over HTTPS for a whole test case: its certificate is signed by a throw-away
// authority in a temporary folder, and clients trust it through ca().clientConfiguration().
// Header-only; link korvel_fake_service and korvel_test_ca.

#include "FakeService.h"
#include "TestCa.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace korvel::testing {

class SecureFakeService
{
public:
    // Creates the authority and starts listening on 127.0.0.1; false with the failed step in *why.
    bool start(QString *why)
    {
        auto fail = [why](const char *step) {
            if (why)
                *why = QString::fromLatin1(step);
            return false;
        };
        if (!m_caDir.isValid())
            return fail("no temporary folder for the test certificate authority");
        m_ca = TestCa::createBlocking(m_caDir.path());
        if (!m_ca)
            return fail("no test certificate authority (openssl)");
        m_service = std::make_unique<FakeService>(m_ca->serverConfiguration());
        if (!m_service->listen())
            return fail("the fake service could not listen");
        return true;
    }

    // Both valid after a successful start() only.
    [[nodiscard]] const TestCa &ca() const { return *m_ca; }
    [[nodiscard]] FakeService &service() const { return *m_service; }

private:
    QTemporaryDir m_caDir;
    std::optional<TestCa> m_ca;
    std::unique_ptr<FakeService> m_service;
};

} // namespace korvel::testing
