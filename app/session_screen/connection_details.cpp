/*
 * Turns the state of a running session into localized text lines for a dialog and a JSON report
 * for saving. SessionViewState::showDiagnosticsNow awaits the media diagnostics, freezes them with
 * other session values in DiagnosticsFacts, builds a ConnectionDetails from that copy and waits on
 * its promise. ConnectionDetails::close settles the promise, after which the same coroutine
 * removes the dialog. The lines are computed once in the constructor, so later session changes do
 * not reach them, while the report reads the chosen quality afresh.
 */
#include "app/session_screen/connection_details.h"

#include <QQmlEngine>
#include <cmath>

#include "app/core/l10n/l10n.h"
#include "app/core/widgets/text_export.h"
#include "app/session/remote_session.h"
#include "app/session/session_input.h"
#include "app/session_screen/session_view_state.h"
#include "app/session_screen/stage_view.h"
#include "app/session_screen/viewer_tools.h"
#include "app/session_services/session_verification.h"
#include "toolkit/json.h"

namespace kelvo::app {

namespace {

const QString kTwoBlanks = QStringLiteral("  ");

// Numbers and sizes read left to right inside an Arabic line.
QString ltrIn(bool arabic, const QString& value) {
    // U+2066 opens a left-to-right isolate and U+2069 closes it. Without the pair, a right-to-left
    // line would show "1920 × 1080" with its two numbers swapped.
    return arabic ? QChar(0x2066) + value + QChar(0x2069) : value;
}

QString line(const QString& label, const QString& value) {
    return label + kTwoBlanks + value;
}

bool namesWindows(const QString& peerPlatform) {
    return peerPlatform == QLatin1String("windows");
}

// None for a missing key, a null value or text that is no number, which keeps "unknown" apart from
// a real 0. NaN and infinities still pass, so callers that need a finite value test for it
// themselves.
std::optional<double> number(const QVariantMap& map, const QString& key) {
    const QVariant v = map.value(key);
    if (!v.isValid() || v.isNull())
        return std::nullopt;
    bool ok = false;
    const double d = v.toDouble(&ok);
    if (!ok)
        return std::nullopt;
    return d;
}

// A real number stays one on the wire, 30.0 included; NaN and infinities have no JSON form.
Json real(const QVariantMap& map, const QString& key) {
    const auto d = number(map, key);
    if (!d || !std::isfinite(*d))
        return nullptr;
    return *d;
}

// Drops the fraction instead of rounding: 1079.9 becomes 1079. The finite test has to come before
// the cast, because converting NaN or an infinity to an integer is undefined.
Json integer(const QVariantMap& map, const QString& key) {
    const auto d = number(map, key);
    if (!d || !std::isfinite(*d))
        return nullptr;
    return qint64(*d);
}

Json text(const QVariantMap& map, const QString& key) {
    const QVariant v = map.value(key);
    if (!v.isValid() || v.isNull())
        return nullptr;
    return toStd(v.toString());
}

}  // namespace

// The switch has no default, so a compiler can warn about an unhandled issue. Locked leaves it by
// break and shares the final return, which also gives the function a result for a value outside
// the enum.
QString inputStatusSentence(std::optional<NativeInputIssue> issue, const QString& peerPlatform,
                            bool arabic) {
    const AppLocalizations& t = l10nFor(arabic);
    const bool windows = namesWindows(peerPlatform);
    if (!issue)
        return t.inputRestoring();
    switch (*issue) {
        case NativeInputIssue::Disarmed:
            return t.inputDisarmed();
        case NativeInputIssue::DisplayChanged:
            return windows ? t.inputDisplayChangedPc() : t.inputDisplayChangedDevice();
        case NativeInputIssue::Blocked:
            return windows ? t.inputBlockedWindows() : t.inputBlockedDevice();
        case NativeInputIssue::ElevatedWindow:
            return windows ? t.inputElevatedWindows() : t.inputElevatedDevice();
        case NativeInputIssue::Locked:
            break;
    }
    return t.inputLocked();
}

QString desktopUnavailableSentence(const QString& peerPlatform, bool arabic) {
    const AppLocalizations& t = l10nFor(arabic);
    return namesWindows(peerPlatform) ? t.detailsDesktopUnavailable()
                                      : t.detailsDesktopUnavailableNeutral();
}

std::optional<qint64> roundedRoundTrip(std::optional<double> ms) {
    if (!ms || !std::isfinite(*ms))
        return std::nullopt;
    // Halves round away from zero, so 12.5 becomes 13.
    return qint64(std::llround(*ms));
}

DiagnosticsFacts DiagnosticsFacts::of(const RemoteSession& session, QVariantMap diagnostics) {
    DiagnosticsFacts f;
    f.diagnostics = std::move(diagnostics);
    f.roundTripMs = session.roundTripMs();
    // The dialog's frame rate and loss come from the link sample, whereas the report reads the
    // keys of those names from the diagnostics map, so the two can differ.
    if (const auto& sample = session.qualityPart()->linkSample()) {
        f.framesPerSecond = sample->framesPerSecond;
        f.packetLoss = sample->packetLoss;
    }
    f.connectionQuality = session.connectionQuality();
    // Without a control part desktopAvailable stays empty, which diagnosticLines treats as unknown
    // and not as unavailable.
    if (const SessionControl* control = session.controlPart()) {
        f.desktopAvailable = control->desktopAvailable();
        f.inputIssue = control->inputIssue();
        f.recoveringControl = control->recoveringControl();
    }
    f.control = session.control();
    f.quality = session.quality();
    f.effectiveQuality = session.effectiveQuality();
    if (const SessionInput* input = session.input())
        f.peerPlatform = input->peerPlatform();
    if (const SessionVerification* v = session.verification())
        f.securityCode = v->code();
    return f;
}

QStringList diagnosticLines(const DiagnosticsFacts& f, bool arabic) {
    const AppLocalizations& t = l10nFor(arabic);
    QStringList out;
    // A size the map lacks counts as 0, so the resolution line is still written, as "0 × 0" when
    // both are absent.
    const qint64 width = qint64(number(f.diagnostics, QStringLiteral("videoWidth")).value_or(0));
    const qint64 height = qint64(number(f.diagnostics, QStringLiteral("videoHeight")).value_or(0));
    out << line(
        t.detailsScreenResolution(),
        ltrIn(arabic, QString::number(width) + QStringLiteral(" × ") + QString::number(height)));
    const auto roundTrip = roundedRoundTrip(f.roundTripMs);
    out << line(t.detailsRoundTrip(),
                roundTrip ? ltrIn(arabic, QString::number(*roundTrip) + QStringLiteral(" ms"))
                          : QStringLiteral("—"));
    out << line(t.detailsConnection(), connectionWord(f.connectionQuality, arabic));
    out << line(t.detailsVideoQuality(),
                currentQualityLabel(f.quality, f.effectiveQuality, arabic));
    if (f.framesPerSecond && std::isfinite(*f.framesPerSecond))
        out << line(t.detailsFramesPerSecond(),
                    ltrIn(arabic, QString::number(std::llround(*f.framesPerSecond))));
    // The loss is held as a fraction: 0.0123 is shown as 1.2%.
    if (f.packetLoss && std::isfinite(*f.packetLoss))
        out << line(t.detailsPacketsLost(),
                    ltrIn(arabic, QString::number(*f.packetLoss * 100, 'f', 1) + QLatin1Char('%')));
    // One relay entry decides the line, even among other types. A missing key reads as an empty
    // list and gives the "route unavailable" sentence, not "direct".
    const QStringList types = f.diagnostics.value(QStringLiteral("candidateTypes")).toStringList();
    if (types.contains(QStringLiteral("relay")))
        out << t.detailsRelay();
    else if (types.isEmpty())
        out << t.detailsRouteUnavailable();
    else
        out << t.detailsDirect();
    // The optional equals false only when it holds false; an empty one falls through. The order
    // sets the priority: an unavailable desktop hides any input issue, and an issue or a running
    // recovery hides the plain control or view-only line. Recovery without an issue gives the
    // "restoring" sentence.
    if (f.desktopAvailable == false)
        out << desktopUnavailableSentence(f.peerPlatform, arabic);
    else if (f.inputIssue || f.recoveringControl)
        out << inputStatusSentence(f.inputIssue, f.peerPlatform, arabic);
    else
        out << (f.control ? t.detailsControlAllowed() : t.detailsViewOnly());
    return out;
}

QString troubleshootingPrompt(const QStringList& lines, bool arabic) {
    return l10nFor(arabic).detailsPromptSentence() + QStringLiteral("\n\n") +
           lines.join(QLatin1Char('\n'));
}

QByteArray connectionReport(const QVariantMap& d, std::optional<qint64> roundTripMs,
                            const QString& quality) {
    Json types = Json::array();
    for (const QString& type : d.value(QStringLiteral("candidateTypes")).toStringList())
        types.push_back(toStd(type));
    Json report = Json::object();
    report["candidateTypes"] = std::move(types);
    report["videoWidth"] = integer(d, QStringLiteral("videoWidth"));
    report["videoHeight"] = integer(d, QStringLiteral("videoHeight"));
    // Missing stays null here because toBool on an invalid variant would report a definite false.
    const QVariant connected = d.value(QStringLiteral("connected"));
    report["connected"] = connected.isValid() ? Json(connected.toBool()) : Json(nullptr);
    report["framesPerSecond"] = real(d, QStringLiteral("framesPerSecond"));
    report["packetLoss"] = real(d, QStringLiteral("packetLoss"));
    report["availableBitrate"] = real(d, QStringLiteral("availableBitrate"));
    report["limitation"] = text(d, QStringLiteral("limitation"));
    // The chosen quality is the caller's argument, while the effective one is read from the
    // diagnostics map and so dates from when the map was taken.
    report["quality"] = toStd(quality);
    report["effectiveQuality"] = text(d, QStringLiteral("effectiveQuality"));
    report["roundTripMs"] = roundTripMs ? Json(*roundTripMs) : Json(nullptr);
    report["platform"] = toStd(kReportPlatform);
    report["build"] = toStd(kAppBuildId);
    return toJsonBytes(report);
}

// The lines are built from facts_, not from the parameter, which has been moved from by then. This
// relies on facts_ being declared before lines_ in the class, since members are initialized in
// declaration order.
ConnectionDetails::ConnectionDetails(SessionViewState* screen, DiagnosticsFacts facts, bool arabic,
                                     QObject* parent)
    : QObject(parent),
      screen_(screen),
      facts_(std::move(facts)),
      arabic_(arabic),
      lines_(diagnosticLines(facts_, arabic)) {
    // Keeps the QML engine from ever collecting the dialog; showDiagnosticsNow deletes it, or the
    // parent does.
    QQmlEngine::setObjectOwnership(this, QQmlEngine::CppOwnership);
}

QByteArray ConnectionDetails::report() const {
    const RemoteSession* session = screen_ ? screen_->session() : nullptr;
    return connectionReport(facts_.diagnostics, roundedRoundTrip(facts_.roundTripMs),
                            session ? session->quality() : facts_.quality);
}

void ConnectionDetails::copyPrompt() {
    if (screen_)
        screen_->copyText(prompt(), l10nFor(arabic_).copied());
}

void ConnectionDetails::saveReport() {
    if (!screen_)
        return;
    // The step checks this pointer again when it runs, so it does not rely on the dialog living
    // until then.
    const QPointer<ConnectionDetails> self(this);
    screen_->act([self]() -> QCoro::Task<> {
        if (!self)
            co_return;
        QCoro::Task<> saving = self->saveReportNow();
        co_await std::move(saving);
    });
}

QCoro::Task<> ConnectionDetails::saveReportNow() {
    // The bytes are built before the wait and held in the coroutine's frame. Nothing of the dialog
    // is touched after the wait, so closing it while the save is pending does no harm to this
    // function.
    const QByteArray bytes = report();
    const QString name = kConnectionReportName;
    // Whether the person saved or cancelled is not told; only a failure is.
    QCoro::Task<LocalFileSaver::Outcome> saving = kit::fileSaver().saveLocalFile(bytes, name);
    co_await std::move(saving);
}

void ConnectionDetails::close() {
    // Deletes nothing itself; it lets showDiagnosticsNow go on past its wait.
    closedPromise_.resolve();
}

// ---------------------------------------------------------------- the screen's step

ConnectionDetails* SessionViewState::connectionDetails() const {
    return details_;
}

void SessionViewState::showDiagnostics() {
    const QPointer<SessionViewState> self(this);
    act([self]() -> QCoro::Task<> {
        if (!self)
            co_return;
        QCoro::Task<> showing = self->showDiagnosticsNow();
        co_await std::move(showing);
    });
}

QCoro::Task<> SessionViewState::showDiagnosticsNow() {
    // Taken before the first wait to tell afterwards whether the screen still exists. It is tested
    // ahead of the members, as reading those of a destroyed screen would be invalid.
    auto token = life_.token();
    if (gone_ || !session_ || details_)
        co_return;
    // Sent before the diagnostics are read, so input is released even if no dialog follows.
    emit releaseInputRequested();
    QPointer<RemoteSession> session = session_;
    QCoro::Task<QVariantMap> reading = session->mediaDiagnostics();
    QVariantMap diagnostics = co_await std::move(reading);
    // Everything is checked again because the wait lets other work run: the session may be gone,
    // or a second call that also passed the first check may have opened its dialog already.
    if (!token || gone_ || !session || details_)
        co_return;
    DiagnosticsFacts facts = DiagnosticsFacts::of(*session, std::move(diagnostics));
    details_ = new ConnectionDetails(this, std::move(facts), arabic_, this);
    emit changed();
    Future<void> closing = details_->whenClosed();
    co_await closing;
    // Only the token is tested here: a screen that is gone_ but still exists must clear its dialog
    // too.
    if (!token)
        co_return;
    if (details_) {
        // Deletion is deferred because the close() call that settled the promise may still be
        // running on this object.
        details_->deleteLater();
        details_ = nullptr;
    }
    // Comes after details_ is cleared, so whoever reads it on this signal finds no dialog.
    emit changed();
}

}  // namespace kelvo::app
