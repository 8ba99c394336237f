#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "native/platform/platform.h"

namespace kelvo::platform::sim {

// A scriptable, in-memory platform for tests and headless runs: every facility answers what the
// script says and records what it was asked.

struct SimInputEvent {
    enum class Kind { Key, Mouse, Scroll, Text };
    Kind kind = Kind::Key;
    quint16 virtualKey = 0;
    bool down = false;
    bool modifier = false;
    quint64 flags = 0;
    MouseEvent mouse = MouseEvent::Moved;
    QPointF point;
    int button = 0;
    qint32 wheel1 = 0;
    std::optional<qint32> wheel2;
    std::vector<char32_t> text;
};

class SimInput final : public InputEvents {
public:
    bool postKey(quint16 virtualKey, bool down, quint64 flags, bool modifier) override;
    bool postMouse(MouseEvent type, QPointF point, int button, quint64 flags) override;
    bool postScroll(qint32 wheel1, std::optional<qint32> wheel2) override;
    bool typeText(const std::vector<char32_t>& scalars) override;
    std::optional<QPointF> pointerLocation() override { return pointer; }

    QList<SimInputEvent> events;
    QSet<quint16> failingKeys;  // key codes whose events cannot be created
    bool failText = false;
    bool failMouse = false;
    std::optional<QPointF> pointer = QPointF(0, 0);
};

class SimPermissions final : public Permissions {
public:
    bool accessibilityTrusted() override { return trusted; }
    bool screenCaptureAllowed() override { return screen; }
    bool eventPostingAllowed() override { return eventPosting; }
    void promptAccessibility() override { ++prompts; }
    void requestScreenCapture(std::function<void(std::optional<bool>)> done) override;
    bool openSettings(const QString& section) override;

    bool trusted = true;
    bool screen = true;
    bool eventPosting = true;
    int prompts = 0;
    // While set, screen-capture requests wait here until the test answers them.
    bool deferScreenRequests = false;
    QList<std::function<void(std::optional<bool>)>> pendingScreenRequests;
    std::optional<bool> screenRequestAnswer = true;
    bool settingsOpen = false;
    QStringList openedSections;
};

class SimDisplays final : public Displays {
public:
    quint32 mainDisplayId() override { return mainId; }
    std::optional<DisplayInfo> display(quint32 id) override;
    QList<DisplayInfo> displays() override { return all; }

    // One active 1920 by 1080 display with id 1 as the main display.
    static DisplayInfo standard();
    QList<DisplayInfo> all{standard()};
    quint32 mainId = 1;
};

class SimFocus final : public Focus {
public:
    std::optional<QRectF> focusedWindowFrame() override { return frame; }
    std::optional<FocusedElement> focusedElement() override;

    std::optional<QRectF> frame = QRectF(100, 100, 800, 600);
    // An editable field of another process inside `frame`.
    std::optional<FocusedElement> element = standardElement();
    // Runs after each read of the element, before it is answered (focus moving meanwhile).
    std::function<void()> afterRead;
    int reads = 0;
    static FocusedElement standardElement();
};

// A clipboard in memory with the same change-count rules as a real one.
class SimPasteboard final : public Pasteboard {
public:
    qint64 changeCount() override { return count; }
    std::optional<QByteArray> data(const QString& mimeType) override;
    QList<QUrl> urls() override;
    std::optional<qint64> replace(std::unique_ptr<QMimeData> contents) override;

    // Another client copying: new contents and a new change count.
    void copyFromElsewhere(std::unique_ptr<QMimeData> contents);

    std::unique_ptr<QMimeData> contents = std::make_unique<QMimeData>();
    qint64 count = 1;
    // When set, replacements do not take.
    bool failReplace = false;
    // Runs on every read of the contents (another client copying between steps).
    std::function<void()> onRead;
};

class SimStatusItem final : public StatusItem {
public:
    void show(const StatusMenu& menu, std::function<void()> stop, std::function<void()> open,
              std::function<void()> quit) override;
    void hide() override { shown = false; }
    bool visible() const override { return shown; }
    void setToolTip(const QString& text) override { toolTip = text; }
    bool hostAvailable() const override { return trayHost; }

    bool shown = false;
    bool trayHost = true;
    StatusMenu menu;
    QString toolTip;
    int builds = 0;
    std::function<void()> stop, open, quit;
};

class SimNotifications final : public Notifications {
public:
    void notify(const QString& title, const QString& body,
                std::function<void(bool posted)> done) override;
    void requestAttention(QWindow*) override { ++attentionRequests; }

    struct Posted {
        QString title;
        QString body;
    };
    QList<Posted> posted;
    bool refuse = false;
    int attentionRequests = 0;
};

class SimHotKey final : public HotKey {
public:
    bool registerKey(std::function<void()> pressed) override;
    void unregisterKey() override {
        held = false;
        pressedCallback = nullptr;
    }
    bool registered() const override { return held; }
    QString keyText() const override { return QStringLiteral("Ctrl+Alt+Shift+X"); }
    // The key pressed: the callback runs as a real press would deliver it.
    void press();

    bool held = false;
    bool takenElsewhere = false;
    int registrations = 0;
    std::function<void()> pressedCallback;
};

class SimIdleInhibitor final : public IdleInhibitor {
public:
    void inhibit(const QString& r) override {
        on = true;
        reason = r;
    }
    void release() override { on = false; }
    bool inhibited() const override { return on; }
    bool on = false;
    QString reason;
};

// Items in memory; answers come on the event loop, in call order, like a real secret store.
class SimKeychain final : public QObject, public Keychain {
    Q_OBJECT
public:
    void read(const QString& service, const QString& account, Done done) override;
    void write(const QString& service, const QString& account, const QByteArray& data,
               Done done) override;
    void remove(const QString& service, const QString& account, Done done) override;

    QMap<std::pair<QString, QString>, QByteArray> items;
    // When set, the calls of that kind fail with this store status.
    std::optional<int> readFailure;
    std::optional<int> writeFailure;
    std::optional<int> removeFailure;
    // While set, calls are taken and never answered (a store that hangs).
    bool hang = false;
    int calls = 0;

private:
    void answer(Done done, KeychainResult result);
    QList<Done> swallowed_;
};

// Real P-256 keys, with failures on request.
class SimDeviceKeys final : public DeviceKeys {
public:
    SimDeviceKeys();
    ~SimDeviceKeys() override;
    std::optional<QByteArray> generate() override;
    std::optional<QByteArray> publicPoint(const QByteArray& privateKey) override;
    std::optional<QByteArray> sign(const QByteArray& privateKey,
                                   const QByteArray& message) override;

    bool failGenerate = false;
    bool failExport = false;
    bool failSign = false;
    // Exports a point that is not a 65-byte uncompressed one.
    bool compressedExport = false;
    int generated = 0;

private:
    std::unique_ptr<DeviceKeys> real_;
};

// Records the commands it is asked to run and answers as scripted; never starts anything.
class RecordingCommandRunner final : public CommandRunner {
public:
    struct Command {
        QString program;
        QStringList arguments;
    };
    void run(const QString& program, const QStringList& arguments,
             std::function<void(bool)> done) override;

    QList<Command> commands;
    bool succeed = true;
};

class SimScreenLock final : public ScreenLock {
public:
    void lock(std::function<void(bool)> done) override {
        ++locks;
        done(result);
    }
    bool locked() override { return isLocked; }
    bool sessionActive() override { return active; }
    bool result = true;
    bool isLocked = false;
    bool active = true;
    int locks = 0;
};

// A whole sim platform and direct handles to its parts (owned by `platform`).
struct SimPlatform {
    std::unique_ptr<Platform> platform;
    SimInput* input = nullptr;
    SimPermissions* permissions = nullptr;
    SimDisplays* displays = nullptr;
    SimFocus* focus = nullptr;
    SimKeychain* keychain = nullptr;
    SimDeviceKeys* deviceKeys = nullptr;
    SimScreenLock* screenLock = nullptr;
    SimPasteboard* pasteboard = nullptr;
    SimStatusItem* statusItem = nullptr;
    SimNotifications* notifications = nullptr;
    SimHotKey* hotKey = nullptr;
    SimIdleInhibitor* idleInhibitor = nullptr;
};
SimPlatform createSimPlatform();

}  // namespace kelvo::platform::sim
