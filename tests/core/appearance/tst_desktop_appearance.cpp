/*
 * Checks how the desktop's high-contrast setting is read over D-Bus and carried to the app. A
 * private dbus-daemon is started once, and a fake portal answers on one connection to it while the
 * reader under test uses another. One test checks the first reading against a table of published
 * values; the other changes values while the app side listens. Portal and reader share the test's
 * thread, so replies and signals only move while the event loop runs, which is why the checks
 * poll.
 */
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QtTest>

#include "app/core/system_appearance.h"
#include "native/platform/appearance_channel.h"
#include "native/platform/x11/appearance_portal.h"
#include "toolkit/binary_messenger.h"

using namespace kelvo;

namespace {

// A desktop's settings portal: the values the test publishes, "NotFound" for the others, and
// SettingChanged when one changes.
class FakePortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    explicit FakePortal(QDBusConnection bus) : bus_(std::move(bus)) {}
    QHash<QString, QVariant> values;  // "group key" -> value

    // The value is stored before the signal goes out, so a Read prompted by the signal already
    // finds the new one.
    void set(const QString& group, const QString& key, const QVariant& value) {
        values.insert(group + u' ' + key, value);
        QDBusMessage signal = QDBusMessage::createSignal(
            QStringLiteral("/org/freedesktop/portal/desktop"),
            QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"));
        signal << group << key << QVariant::fromValue(QDBusVariant(value));
        bus_.send(signal);
    }

public slots:
    // As older portals answer it: the value wrapped once more.
    QDBusVariant Read(const QString& group, const QString& key) {
        const auto it = values.constFind(group + u' ' + key);
        if (it == values.cend()) {
            sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                           QStringLiteral("Requested setting not found"));
            // sendErrorReply has already answered the call, so this empty value is not sent.
            return {};
        }
        // The return type is itself a D-Bus variant, so a published 1u travels as a variant
        // holding a variant holding 1, and the reader has to unwrap both.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(*it)));
    }

private:
    QDBusConnection bus_;
};

}  // namespace

class TestDesktopAppearance : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void firstReading_data();
    void firstReading();
    void followsTheDesktopThroughTheChannel();

private:
    QDBusConnection connect(const QString& name);
    QProcess daemon_;
    QString address_;
    std::unique_ptr<FakePortal> portal_;
    // Numbers the reader connections: reader1, reader2 and so on. A failed check returns before
    // disconnectFromBus, and connectToBus hands back the existing connection for a name still in
    // use, so a fixed name could leak state into the next row.
    int connections_ = 0;
};

void TestDesktopAppearance::initTestCase() {
    // A bus of this test's own: nothing it publishes reaches the session's real services.
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--session"), QStringLiteral("--nofork"),
                   QStringLiteral("--print-address=1"),
                   QStringLiteral("--address=unix:tmpdir=") + QDir::tempPath()});
    QVERIFY(daemon_.waitForStarted(5000));
    // The daemon prints its address on stdout, as --print-address=1 asks; until that line arrives
    // there is nothing to connect to.
    QTRY_VERIFY_WITH_TIMEOUT(daemon_.canReadLine(), 5000);
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    QVERIFY(!address_.isEmpty());
}

void TestDesktopAppearance::cleanupTestCase() {
    daemon_.terminate();  // the one process this test started
    daemon_.waitForFinished(3000);
}

// Runs after each data row, also a failed one, so that the next row can take the name "portal"
// afresh. Without a portal there is nothing to undo.
void TestDesktopAppearance::cleanup() {
    if (portal_) {
        QDBusConnection bus = QDBusConnection(QStringLiteral("portal"));
        bus.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
        bus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
        // Drops the portal's own copy of the connection. The connection closes once the last copy
        // is gone, here the local one at the end of the block.
        portal_.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
    }
}

QDBusConnection TestDesktopAppearance::connect(const QString& name) {
    return QDBusConnection::connectToBus(address_, name);
}

void TestDesktopAppearance::firstReading_data() {
    QTest::addColumn<bool>("portal");
    QTest::addColumn<QVariant>("contrast");  // invalid: not published
    QTest::addColumn<QVariant>("a11y");
    QTest::addColumn<bool>("expected");
    QTest::newRow("no portal") << false << QVariant() << QVariant() << false;
    QTest::newRow("portal without either key") << true << QVariant() << QVariant() << false;
    QTest::newRow("higher contrast") << true << QVariant(1u) << QVariant() << true;
    QTest::newRow("no preference") << true << QVariant(0u) << QVariant() << false;
    // Contrast 0 is an answer, not a gap: with 0 and true published the result is false.
    QTest::newRow("shared key wins over the accessibility key")
        << true << QVariant(0u) << QVariant(true) << false;
    QTest::newRow("accessibility key where the shared one is missing")
        << true << QVariant() << QVariant(true) << true;
    QTest::newRow("accessibility key off") << true << QVariant() << QVariant(false) << false;
    // QVariant would convert the string "1" to the number 1, so this row fails if the reader
    // converts without checking the type.
    QTest::newRow("a value of another kind")
        << true << QVariant(QStringLiteral("1")) << QVariant() << false;
}

void TestDesktopAppearance::firstReading() {
    QFETCH(bool, portal);
    QFETCH(QVariant, contrast);
    QFETCH(QVariant, a11y);
    QFETCH(bool, expected);
    if (portal) {
        QDBusConnection bus = connect(QStringLiteral("portal"));
        QVERIFY(bus.isConnected());
        portal_ = std::make_unique<FakePortal>(bus);
        // An invalid column is left out of the map, so Read answers NotFound rather than an empty
        // value.
        if (contrast.isValid())
            portal_->values.insert("org.freedesktop.appearance contrast", contrast);
        if (a11y.isValid())
            portal_->values.insert("org.gnome.desktop.a11y.interface high-contrast", a11y);
        // The object is registered before the service name, so whoever sees the name appear can
        // already call Read.
        QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), portal_.get(),
                                   QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    }
    const QString name = QStringLiteral("reader%1").arg(++connections_);
    {
        platform::x11::PortalAppearance reader(connect(name));
        // Must also come true with no portal on the bus, as in the first row.
        QTRY_VERIFY_WITH_TIMEOUT(reader.settled(), 5000);
        QCOMPARE(reader.highContrast(), expected);
    }
    // The inner block has destroyed the reader by now, so its copy of the connection does not keep
    // it open.
    QDBusConnection::disconnectFromBus(name);
}

void TestDesktopAppearance::followsTheDesktopThroughTheChannel() {
    QDBusConnection bus = connect(QStringLiteral("portal"));
    portal_ = std::make_unique<FakePortal>(bus);
    // Inserted directly instead of through set, so no signal is sent and only the first reading
    // can deliver it.
    portal_->values.insert("org.gnome.desktop.a11y.interface high-contrast", false);
    QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), portal_.get(),
                               QDBusConnection::ExportAllSlots));
    QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

    const QString name = QStringLiteral("reader%1").arg(++connections_);
    {
        // Declared first so that it outlives the channel and the appearance built on its two ends.
        MessengerLink link;
        auto reader = std::make_unique<platform::x11::PortalAppearance>(connect(name));
        // The channel takes ownership of the reader; this pointer stays only to poll settled while
        // the channel lives.
        auto* raw = reader.get();
        platform::AppearanceChannel channel(link.nativeEnd(), std::move(reader));
        QTRY_VERIFY_WITH_TIMEOUT(raw->settled(), 5000);
        // App listens after the first reading: it hears the current value at once.
        app::HostAppearance appearance(link.appEnd());
        QSignalSpy changes(&appearance, &app::SystemAppearance::changed);
        QCoreApplication::processEvents();
        QVERIFY(!appearance.highContrast());

        portal_->set(QStringLiteral("org.gnome.desktop.a11y.interface"),
                     QStringLiteral("high-contrast"), true);
        QTRY_VERIFY_WITH_TIMEOUT(appearance.highContrast(), 5000);
        // Only false to true counts; the initial false gave the spy no change.
        QCOMPARE(changes.count(), 1);
        // The shared key, once published, takes over.
        portal_->set(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("contrast"),
                     QVariant(0u));
        QTRY_VERIFY_WITH_TIMEOUT(!appearance.highContrast(), 5000);
        // Other settings change nothing.
        portal_->set(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
                     QVariant(1u));
        // No change is expected, so there is no condition to poll; the wait gives a wrong one time
        // to arrive. The value 1 would show as high contrast if the key were mistaken for
        // contrast.
        QTest::qWait(100);
        QVERIFY(!appearance.highContrast());
        // The two changes are false to true and back to false; color-scheme added none.
        QCOMPARE(changes.count(), 2);
    }
    QDBusConnection::disconnectFromBus(name);
}

QTEST_MAIN(TestDesktopAppearance)
#include "tst_desktop_appearance.moc"
