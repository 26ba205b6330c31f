#include "GeneratedPlugins.h"
#include "InterfaceWindow.h"
#include "MainInterface.h"
#include "MainWindow.h"

#include <korvel/engine/Channels.h>
#include <korvel/engine/ViewController.h>

#include <QTest>

using namespace Qt::StringLiterals;
using korvel::engine::ViewController;
using korvel::host::InterfaceWindow;
using korvel::host::MainInterface;
using korvel::host::MainWindow;

namespace {

const QStringList kPluginOrder{
    u"NetworkConnectivityPlugin"_s, u"ZeltrunPlugin"_s,    u"StandardDirectoriesPlugin"_s,
    u"ScreenInfoPlugin"_s,          u"LinkOpenerPlugin"_s, u"WindowManagerPlugin"_s,
};

const QStringList kChannels{
    korvel::channels::connectivity, korvel::channels::zeltrun,    korvel::channels::standardDirectories,
    korvel::channels::screenInfo,   korvel::channels::linkOpener, korvel::channels::windowManager,
};

// Records every registrar request, duplicates included.
class RecordingRegistry : public korvel::engine::PluginRegistry
{
public:
    korvel::engine::PluginRegistrar *registrarForPlugin(const QString &name) override
    {
        requests.append(name);
        return controller.registrarForPlugin(name);
    }
    ViewController controller;
    QStringList requests;
};

} // namespace

class TestHostMainWindow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void registersEachPluginOnceInOrder()
    {
        RecordingRegistry registry;
        RegisterGeneratedPlugins(&registry);
        QCOMPARE(registry.requests, kPluginOrder);
        for (const QString &channel : kChannels)
            QVERIFY2(registry.controller.messenger()->hasHandler(channel), qPrintable(channel));
    }

    void awakeRegistersPluginsBeforeBaseStep()
    {
        MainWindow window;
        QStringList registeredAtBaseStep;
        QStringList channelsAtBaseStep;
        int baseSteps = 0;
        connect(&window, &InterfaceWindow::awoken, this, [&]() {
            ++baseSteps;
            registeredAtBaseStep = window.contentViewController()->registeredPlugins();
            for (const QString &channel : kChannels) {
                if (window.contentViewController()->messenger()->hasHandler(channel))
                    channelsAtBaseStep.append(channel);
            }
        });
        window.awakeFromNib();
        QCOMPARE(baseSteps, 1);
        QCOMPARE(registeredAtBaseStep, kPluginOrder);
        QCOMPARE(channelsAtBaseStep, kChannels);
        // The plug-ins serve this window.
        QCOMPARE(window.contentViewController()->window(), &window);
    }

    void installingTheControllerAloneResizes()
    {
        // Without restoring, the frame would be lost: installing takes the view's preferred size.
        InterfaceWindow window;
        window.setFrame(QRect(10, 20, 640, 480), false);
        auto controller = std::make_unique<ViewController>();
        const QSize preferred = controller->preferredSize();
        window.setContentViewController(std::move(controller));
        QCOMPARE(window.frame().size(), preferred);
    }

    void awakeKeepsTheFrame_data()
    {
        QTest::addColumn<QRect>("frame");
        QTest::newRow("smaller than the view") << QRect(10, 20, 640, 480);
        QTest::newRow("interface description") << MainInterface::bundled().frame;
        QTest::newRow("larger than the view") << QRect(0, 0, 1024, 700);
    }
    void awakeKeepsTheFrame()
    {
        QFETCH(QRect, frame);
        MainWindow window;
        window.setFrame(frame, false);
        window.awakeFromNib();
        QCOMPARE(window.frame(), frame);
    }

    void loadsTheMainWindowFromTheBundledDescription()
    {
        const MainInterface description = MainInterface::bundled();
        QCOMPARE(description.title, u"KORVEL VPN"_s);
        QVERIFY(description.frame.isValid());

        const auto window = description.loadMainWindow();
        QCOMPARE(window->title(), description.title);
        QCOMPARE(window->frame(), description.frame);
        QVERIFY(window->contentViewController());
        QCOMPARE(window->contentViewController()->registeredPlugins(), kPluginOrder);
    }

    void brokenDescriptionFallsBack_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("not json") << QByteArray("{ title");
        QTest::newRow("empty frame") << QByteArray(R"({"title": "T", "frame": {"x": 1, "y": 2}})");
    }
    void brokenDescriptionFallsBack()
    {
        QFETCH(QByteArray, json);
        const MainInterface description = MainInterface::fromJson(json);
        QVERIFY(!description.title.isEmpty());
        QVERIFY(description.frame.isValid());
    }
};

QTEST_MAIN(TestHostMainWindow)
#include "tst_host_main_window.moc"
