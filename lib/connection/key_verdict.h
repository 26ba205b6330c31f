#pragma once

#include <QCoroTask>
#include <QObject>

#include <memory>
#include <optional>

namespace korvel {

// The key check of one switch-on. It runs beside the server's choice, the configuration and the
// core's start, and is asked for its answer only where the tunnel is about to be used or a failure
// to be reported: a key found inactive still wins over every other outcome.
class KeyVerdict : public QObject
{
    Q_OBJECT
public:
    enum class Answer { active, inactive, withdrawn };

    // Starts `check` at once (it answers whether the key is active).
    [[nodiscard]] static std::shared_ptr<KeyVerdict> start(QCoro::Task<bool> check);
    // Waits for the check; answers at once once it is known, or withdrawn.
    [[nodiscard]] static QCoro::Task<Answer> await(std::shared_ptr<KeyVerdict> verdict);
    // The switch-on it belongs to was superseded: whoever waits goes on at once.
    void withdraw();

signals:
    void settled();

private:
    static QCoro::Task<> run(std::shared_ptr<KeyVerdict> verdict, QCoro::Task<bool> check);
    void settle(Answer answer);

    std::optional<Answer> m_answer;
};

} // namespace korvel
