#include "focus_reveal.h"

#include <QQuickWindow>

#include <algorithm>

namespace korvel {

double revealedContentY(double contentY, double viewHeight, double contentHeight, double itemTop,
                        double itemHeight, double margin)
{
    const double maxY = std::max(0.0, contentHeight - viewHeight);
    double y = contentY;
    if (itemTop + itemHeight + margin > y + viewHeight)
        y = itemTop + itemHeight + margin - viewHeight;
    // An item taller than the view shows its top.
    if (itemTop - margin < y)
        y = itemTop - margin;
    return std::clamp(y, 0.0, maxY);
}

void FocusReveal::setFlickable(QQuickItem *flickable)
{
    if (m_flickable == flickable)
        return;
    disconnect(m_windowConnection);
    m_flickable = flickable;
    if (flickable) {
        m_windowConnection = connect(flickable, &QQuickItem::windowChanged, this, &FocusReveal::watchWindow);
        watchWindow(flickable->window());
    } else {
        watchWindow(nullptr);
    }
    emit flickableChanged();
}

void FocusReveal::setMargin(double margin)
{
    if (qFuzzyCompare(m_margin, margin))
        return;
    m_margin = margin;
    emit marginChanged();
}

void FocusReveal::watchWindow(QQuickWindow *window)
{
    if (m_window == window)
        return;
    disconnect(m_focusConnection);
    m_window = window;
    if (window)
        m_focusConnection = connect(window, &QQuickWindow::activeFocusItemChanged, this, &FocusReveal::revealFocused);
}

void FocusReveal::revealFocused()
{
    if (m_window)
        reveal(m_window->activeFocusItem());
}

void FocusReveal::reveal(QQuickItem *item)
{
    if (!m_flickable || !item || !m_flickable->isVisible())
        return;
    auto *content = m_flickable->property("contentItem").value<QQuickItem *>();
    if (!content || !content->isAncestorOf(item))
        return;
    // Where the layouts will put it, not where it was before they ran: a message that has just
    // appeared is not placed until the next frame.
    QList<QQuickItem *> placing;
    for (QQuickItem *up = item; up && up != content; up = up->parentItem())
        placing.prepend(up);
    for (QQuickItem *layout : std::as_const(placing))
        layout->ensurePolished();
    const QRectF rect = item->mapRectToItem(content, QRectF(0, 0, item->width(), item->height()));
    const double contentY = m_flickable->property("contentY").toDouble();
    const double target = revealedContentY(contentY, m_flickable->height(),
                                           m_flickable->property("contentHeight").toDouble(), rect.top(),
                                           rect.height(), m_margin);
    if (!qFuzzyCompare(target + 1.0, contentY + 1.0))
        m_flickable->setProperty("contentY", target);
}

} // namespace korvel
