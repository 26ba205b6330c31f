#pragma once

#include <QObject>
#include <QQmlEngine>

namespace korvel {

// Layout scaling: sizes are designed in a 430 x 926 frame and scaled to the current view.
double adaptiveWidth(double viewWidth, double value);
double adaptiveHeight(double viewHeight, double value);

// The same helpers for QML. Pass the view's current size so bindings follow a resize.
class Adaptive : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;
    Q_INVOKABLE static double adaptiveWidth(double viewWidth, double value) { return korvel::adaptiveWidth(viewWidth, value); }
    Q_INVOKABLE static double adaptiveHeight(double viewHeight, double value) { return korvel::adaptiveHeight(viewHeight, value); }
};

} // namespace korvel
