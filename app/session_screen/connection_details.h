#pragma once

#include <QtQml/qqmlregistration.h>
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/session/session_control.h"
#include "app/session_services/session_quality.h"
#include "toolkit/future.h"

namespace kelvo::app {

class RemoteSession;
class SessionViewState;

// What the connection report says about where it came from.
inline const QString kReportPlatform = QStringLiteral("linux");
inline const QString kAppBuildId = QStringLiteral("20261206-0.2.4-25-9fa64a8");
inline const QString kConnectionReportName = QStringLiteral("kelvo-connection.json");

// The sentence that says why the remote controls are not working (none: they are being
// restored). A sentence that names Windows is given only for a Windows host; every other host
// gets the same sentence without the name.
QString inputStatusSentence(std::optional<NativeInputIssue> issue, const QString& peerPlatform,
                            bool arabic);
QString desktopUnavailableSentence(const QString& peerPlatform, bool arabic);

// The round trip in whole milliseconds; none when it is unknown or not a finite number.
std::optional<qint64> roundedRoundTrip(std::optional<double> ms);

// What the details read of the session when they open, besides the diagnostics map.
struct DiagnosticsFacts {
    QVariantMap diagnostics;
    std::optional<double> roundTripMs;
    std::optional<double> framesPerSecond;
    std::optional<double> packetLoss;
    std::optional<ConnectionQuality> connectionQuality;
    std::optional<bool> desktopAvailable;
    std::optional<NativeInputIssue> inputIssue;
    bool recoveringControl = false;
    bool control = false;
    QString quality = quality::kAuto;
    QString effectiveQuality = quality::kHighDetail;
    QString peerPlatform;
    // The security code, none before it is known and without a check (anytime access).
    std::optional<QString> securityCode;

    static DiagnosticsFacts of(const RemoteSession& session, QVariantMap diagnostics);
};

// The dialog's lines, in order: six, one more for each of the frame rate and the packet loss
// the link sample has. Each is a label, two blanks and a value; numbers are isolated left to
// right inside Arabic.
QStringList diagnosticLines(const DiagnosticsFacts& facts, bool arabic);

// "Copy troubleshooting prompt": the request sentence, an empty line, then the lines.
QString troubleshootingPrompt(const QStringList& lines, bool arabic);

// The report file's bytes: compact UTF-8 JSON with the diagnostics' keys in their fixed order
// (whatever order the map holds them in), then "roundTripMs", "platform" and "build". Sizes and
// the round trip are integers; frame rate, loss and bit rate real numbers (30.0 stays 30.0);
// what is missing is null.
QByteArray connectionReport(const QVariantMap& diagnostics, std::optional<qint64> roundTripMs,
                            const QString& quality);

// The open "Connection details" dialog: made by `SessionViewState::showDiagnostics` with what
// the session said as it opened, closed by the person. QML only shows it.
class ConnectionDetails : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by SessionViewState.showDiagnostics.")
    Q_PROPERTY(QStringList lines READ lines CONSTANT)
    Q_PROPERTY(QString securityCode READ securityCode CONSTANT)
    Q_PROPERTY(bool arabic READ arabic CONSTANT)

public:
    ConnectionDetails(SessionViewState* screen, DiagnosticsFacts facts, bool arabic,
                      QObject* parent = nullptr);

    const QStringList& lines() const { return lines_; }
    QString securityCode() const { return facts_.securityCode.value_or(QString()); }
    bool arabic() const { return arabic_; }
    const DiagnosticsFacts& facts() const { return facts_; }
    QString prompt() const { return troubleshootingPrompt(lines_, arabic_); }
    // The report as it would be saved now: the session's quality of this moment, the rest as
    // the dialog opened.
    QByteArray report() const;

    // "Copy troubleshooting prompt", through the screen's one copy step.
    Q_INVOKABLE void copyPrompt();
    // "Save report": the system save dialog inside the screen's `act`; a cancel shows nothing,
    // a failure its notice, and the dialog stays open either way.
    Q_INVOKABLE void saveReport();
    QCoro::Task<> saveReportNow();
    // "Close", Escape or a press outside.
    Q_INVOKABLE void close();
    bool closed() const { return closedPromise_.settled(); }
    Future<void> whenClosed() const { return closedPromise_.future(); }

private:
    QPointer<SessionViewState> screen_;
    DiagnosticsFacts facts_;
    bool arabic_;
    QStringList lines_;
    Promise<void> closedPromise_;
};

}  // namespace kelvo::app
