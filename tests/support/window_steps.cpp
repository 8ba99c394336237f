/*
 * Reusable steps for tests that drive a real window through WindowDriver: starting it, bringing
 * items into view, creating an account on the test server and signing in with it. Steps either
 * wait on the driver's own timeouts or repeat a check through pollUntil. Steps that take `why`
 * write it only on failure and without a null check, so callers must pass a valid pointer. An
 * account has to come from makeAccount before signInThroughWindow can use its address together
 * with accountPassword.
 */
#include "tests/support/window_steps.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QtTest>

#include "tests/support/network_namespace.h"
#include "tests/support/server_hooks.h"
#include "tests/support/xvfb_display.h"
#include "toolkit/json.h"
#include "toolkit/secure_random.h"
#include "tests/support/await.h"

namespace kelvo::test {

QString screensDir() {
    const QString dir =
        qEnvironmentVariable("KELVO_SCREENS_DIR", QDir::temp().filePath("kelvo-screens"));
    QDir().mkpath(dir);
    return dir;
}

// The condition is checked before the deadline, so it runs at least once even with a timeout of 0,
// and one that comes true during the last 50 ms pause still counts. The deadline cannot interrupt
// `done` itself, so a slow check can overrun it.
bool pollUntil(const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        kelvo::test::waitForEvents(50);
    }
    return true;
}

bool startWindowIn(WindowDriver& window, const NetworkNamespace& ns, const XvfbDisplay& display,
                   quint16 serverPort, QString* why) {
    WindowOptions options;
    options.networkNamespace = ns.name();
    options.serverPort = serverPort;
    options.display = display.displayName();
    if (window.start(options))
        return true;
    *why = window.error() + QStringLiteral("\n") + window.output().right(4000);
    return false;
}

// A missing item counts as hidden, but a window that did not answer gives false, so a failed call
// never passes for a closed dialog. False therefore does not prove that the item is visible.
bool hidden(WindowDriver& window, const QString& name) {
    const std::optional<ItemInfo> item = window.find(name);
    return item && (!item->found || !item->visible);
}

bool scrollIntoView(WindowDriver& window, const QString& name, QString* why) {
    // The size is read once, so the window must keep its size during the loop.
    const QRectF inside(QPointF(0, 0), QSizeF(window.windowSize()));
    for (int i = 0; i < 20; ++i) {
        const std::optional<ItemInfo> item = window.find(name);
        if (!item || !item->found) {
            *why = window.error();
            return false;
        }
        if (inside.contains(item->geometry))
            return true;
        // Clicks near the right edge, low to move down and high to move up. In a 1000x700 window,
        // an item whose bottom is at 760 leads to a click at (993, 660); one cut off at the top
        // leads to (993, 90).
        const bool below = item->geometry.bottom() > inside.bottom();
        if (!window.clickPoint(QPointF(inside.right() - 7, below ? inside.bottom() - 40 : 90))) {
            *why = window.error();
            return false;
        }
        // The page moves in one step per click; the next look says whether it has arrived.
        QTest::qWait(300);
    }
    window.grabTo(QDir(screensDir()).filePath(QStringLiteral("not_in_view_%1.png").arg(name)));
    *why = QStringLiteral("\"%1\" stays outside the window").arg(name);
    return false;
}

bool openOtherWays(WindowDriver& window, const QString& inside, QString* why) {
    if (!window.waitForVisible(QStringLiteral("homeOtherWays"), kWindowStepMs)) {
        *why = window.error();
        return false;
    }
    // Clicks only while `inside` is hidden, so a section that is already open is left as it is.
    if (hidden(window, inside)) {
        if (!scrollIntoView(window, QStringLiteral("homeOtherWays"), why))
            return false;
        if (!window.click(QStringLiteral("homeOtherWays"))) {
            *why = window.error();
            return false;
        }
    }
    if (!window.waitForVisible(inside, kWindowStepMs)) {
        *why = window.error();
        return false;
    }
    return true;
}

QString accountPassword() {
    return QStringLiteral("correct horse battery");
}

std::optional<QString> makeAccount(const QString& base, const QString& name, QString* why) {
    const QString email = name.toLower() + QStringLiteral("-") +
                          kelvo::toHexLower(kelvo::secureRandomBytes(4)) +
                          QStringLiteral("@example.test");
    const HookAnswer made = callServer(base, "POST", "/__test/accounts",
                                       Json{{"email", kelvo::toStd(email)},
                                            {"password", kelvo::toStd(accountPassword())},
                                            {"name", kelvo::toStd(name)}});
    if (made.status != 200) {
        *why = QStringLiteral("the test server made no account: %1").arg(made.status);
        return std::nullopt;
    }
    return email;
}

bool signInThroughWindow(WindowDriver& window, const QString& email, const QString& password,
                         QString* why) {
    const auto fail = [&] {
        *why = window.error();
        return false;
    };
    // The chain stops at the first failing step, so `error()` still describes that step. The email
    // text is awaited before the focus moves, since keys still arriving could otherwise land in
    // the password field.
    if (!window.waitForVisible(QStringLiteral("shellSignIn"), kWindowStepMs) ||
        !window.click(QStringLiteral("shellSignIn")) ||
        !window.waitForVisible(QStringLiteral("authDialog/authEmail"), kWindowStepMs) ||
        !window.focus(QStringLiteral("authDialog/authEmail")) || !window.typeText(email) ||
        !window.waitFor(QStringLiteral("authDialog/authEmail"), QStringLiteral("text"), email,
                        kWindowStepMs) ||
        !window.focus(QStringLiteral("authDialog/authPassword")) || !window.typeText(password) ||
        !window.click(QStringLiteral("authDialog/authSubmit")) ||
        !window.waitForVisible(QStringLiteral("shellAccount"), kWindowStepMs))
        return fail();
    // The account item can show while the dialog is still up, so its disappearance is awaited
    // separately.
    if (!pollUntil([&] { return hidden(window, QStringLiteral("authDialog")); }, kWindowStepMs)) {
        *why = QStringLiteral("the sign-in dialog stays open");
        return false;
    }
    return true;
}

std::optional<QString> waitForText(WindowDriver& window, const QString& name,
                                   const QRegularExpression& pattern, int timeoutMs, QString* why) {
    QString last;
    bool answered = true;
    const bool matched = pollUntil(
        [&] {
            const std::optional<ItemInfo> item = window.find(name);
            // No answer ends the polling at once by returning true; `answered` then tells this
            // apart from a real match. A hidden or missing item keeps polling, and `last` keeps
            // the text last seen for the message.
            answered = item.has_value();
            if (!item || !item->found || !item->visible)
                return !answered;
            last = item->text.value_or(QString());
            return pattern.match(last).hasMatch();
        },
        timeoutMs);
    if (matched && answered)
        return last;
    *why = answered
               ? QStringLiteral("\"%1\" reads \"%2\", not /%3/").arg(name, last, pattern.pattern())
               : window.error();
    return std::nullopt;
}

}  // namespace kelvo::test
