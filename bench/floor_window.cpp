// The floor of the start-up and idle benchmarks: the smallest Qt Quick window, one QML Rectangle of
// the client's window size, built with the same Qt. With KORVEL_EXIT_AFTER_FIRST_FRAME set it prints
// the client's marker line after its first frame and exits, like korvel_vpn.
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

int main(int argc, char *argv[])
{
    QGuiApplication application(argc, argv);
    QQuickWindow window;
    QQmlEngine engine;
    QQmlComponent component(&engine);
    // A QML file given as the argument replaces the Rectangle (to weigh what an import costs).
    if (argc > 1)
        component.loadUrl(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1])));
    else
        component.setData("import QtQuick\nRectangle { width: 600; height: 610; color: \"white\" }\n", QUrl());
    auto *item = qobject_cast<QQuickItem *>(component.create());
    if (!item)
        return 1;
    item->setParentItem(window.contentItem());
    window.resize(600, 610);

    if (qEnvironmentVariableIsSet("KORVEL_EXIT_AFTER_FIRST_FRAME")) {
        QObject::connect(
            &window, &QQuickWindow::frameSwapped, &application,
            [] {
                qInfo("First frame shown");
                QCoreApplication::exit(0);
            },
            Qt::SingleShotConnection);
    }
    window.show();
    const int exitCode = QGuiApplication::exec();
    delete item;
    return exitCode;
}
