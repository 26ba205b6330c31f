#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>

class QQuickWindow;

namespace korvel {

// The content offset that brings `itemRect` (in the content's coordinates) fully into a view of
// `viewHeight` scrolled to `contentY`, with `margin` to spare, within [0, contentHeight - viewHeight].
// Answers contentY itself when the rectangle is already in view.
double revealedContentY(double contentY, double viewHeight, double contentHeight, double itemTop,
                        double itemHeight, double margin);

// Scrolls a Flickable so that the item holding the keyboard focus is in view whenever the focus
// moves to an item inside it (Tab to a control below the window's edge).
//
//     Flickable { id: scroll; ... }
//     FocusReveal { flickable: scroll }
class FocusReveal : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickItem *flickable READ flickable WRITE setFlickable NOTIFY flickableChanged)
    Q_PROPERTY(double margin READ margin WRITE setMargin NOTIFY marginChanged)
public:
    using QObject::QObject;

    [[nodiscard]] QQuickItem *flickable() const { return m_flickable; }
    void setFlickable(QQuickItem *flickable);
    [[nodiscard]] double margin() const { return m_margin; }
    void setMargin(double margin);

    // Brings an item that is not focusable into view: a message that appeared under the focused
    // field, which would otherwise stay below the window's edge.
    Q_INVOKABLE void reveal(QQuickItem *item);

signals:
    void flickableChanged();
    void marginChanged();

private:
    void watchWindow(QQuickWindow *window);
    void revealFocused();

    QPointer<QQuickItem> m_flickable;
    QPointer<QQuickWindow> m_window;
    QMetaObject::Connection m_windowConnection;
    QMetaObject::Connection m_focusConnection;
    double m_margin = 16;
};

} // namespace korvel
