#pragma once

#include "qr/qr_scanner.h"

#include <QQmlEngine>

namespace korvel {

// The add-key page's live scanner, as the QML type QrScanner of the module Korvel.Scanner.
class AddKeyQrScanner : public QrScanner
{
    Q_OBJECT
    QML_NAMED_ELEMENT(QrScanner)
public:
    explicit AddKeyQrScanner(QObject *parent = nullptr)
        : QrScanner(parent)
    {
    }
};

} // namespace korvel
