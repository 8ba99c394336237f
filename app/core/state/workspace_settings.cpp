// Appearance, language, server address and session defaults of the workspace.
#include "app/core/state/workspace_settings.h"

#include <QUrl>

#include "app/core/api/api.h"
#include "app/core/state/preferences.h"
#include "app/core/state/workspace_sign_in.h"
#include "app/core/state/workspace_texts.h"
#include "toolkit/errors.h"

namespace kelvo::app {
namespace {

// Keeps the user's appearance, language, session and server choices in memory and mirrors them in
// the stored preferences. load() fills the members at start-up and reports whether the stored
// server address could be used; the setters then update member and preference together. A missing
// key carries meaning: no theme key means following the system, and no language key means the
// system's language. The server address takes a longer path, since change() checks it and signs
// out of the old server before switching.
const QString kServer = QStringLiteral("server");
const QString kDark = QStringLiteral("dark");
const QString kArabic = QStringLiteral("arabic");
const QString kTouchpad = QStringLiteral("session.touchpad");
const QString kFillLandscape = QStringLiteral("session.fill.landscape");
const QString kFillPortrait = QStringLiteral("session.fill.portrait");
const QString kAutoKeyboard = QStringLiteral("session.keyboard.auto");
// Measured in UTF-16 units on the text as given, before trimming, so surrounding spaces count too.
constexpr qsizetype kMaxServerAddressLength = 250;

}  // namespace

WorkspaceSettings::WorkspaceSettings(WorkspaceContext& context, bool systemArabic)
    : ctx_(context), systemArabic_(systemArabic), arabic_(systemArabic) {}

QString WorkspaceSettings::locale() const {
    return arabic_ ? QStringLiteral("ar") : QStringLiteral("en");
}

bool WorkspaceSettings::load() {
    Preferences& prefs = ctx_.preferences();
    Api& api = ctx_.api();
    arabic_ = systemArabic_;
    touchpadMode_ = prefs.boolValue(kTouchpad).value_or(false);
    // The two fit settings stay empty when nothing was stored, so callers can tell "never chosen"
    // from an explicit false; the touchpad and keyboard settings get a default instead.
    fillLandscape_ = prefs.boolValue(kFillLandscape);
    fillPortrait_ = prefs.boolValue(kFillPortrait);
    autoRemoteKeyboard_ = prefs.boolValue(kAutoKeyboard).value_or(true);

    // A stored address that would not be accepted now (plain http to another host, say) would
    // send the token in clear: fall back to the built-in address, signed out.
    bool storedServerUsable = true;
    if (const auto stored = prefs.stringValue(kServer)) {
        if (acceptedServerAddress(*stored)) {
            api.setBase(*stored);
        } else {
            storedServerUsable = false;
            prefs.remove(kServer);
            api.setBase(Api::defaultBase());
        }
    } else if (prefs.contains(kServer)) {
        // The key exists but yields no string, so it is dropped and reported like a refused
        // address.
        storedServerUsable = false;
        prefs.remove(kServer);
    }

    if (const auto stored = prefs.boolValue(kDark)) {
        followSystemTheme_ = false;
        dark_ = *stored;
    } else {
        followSystemTheme_ = true;
        dark_ = false;
    }
    arabic_ = prefs.boolValue(kArabic).value_or(systemArabic_);
    return storedServerUsable;
}

std::optional<QString> WorkspaceSettings::acceptedServerAddress(const QString& text) {
    if (text.size() > kMaxServerAddressLength)
        return std::nullopt;
    const QString trimmed = text.trimmed();
    const QUrl url(trimmed, QUrl::StrictMode);
    if (trimmed.isEmpty() || !url.isValid())
        return std::nullopt;
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return std::nullopt;
    if (url.host().isEmpty())
        return std::nullopt;
    // The authority is searched for "@" as well, because an address with an empty user part has no
    // user info to find.
    if (!url.userInfo().isEmpty() || url.authority().contains(QLatin1Char('@')))
        return std::nullopt;
    if (url.hasQuery() || url.hasFragment())
        return std::nullopt;
    if (scheme == QLatin1String("http") && !Api::isLoopbackHost(url.host()))
        return std::nullopt;
    // Trailing slashes go so that request paths, which begin with a slash, can follow the base
    // directly.
    QString accepted = trimmed;
    while (accepted.endsWith(QLatin1Char('/')))
        accepted.chop(1);
    return accepted;
}

QCoro::Task<> WorkspaceSettings::change(Change change) {
    const auto stamp = ctx_.stamp();
    Preferences& prefs = ctx_.preferences();
    // Following the system wins when a change also carries a dark value.
    if (change.followSystem) {
        followSystemTheme_ = true;
        prefs.remove(kDark);
    } else if (change.dark) {
        dark_ = *change.dark;
        followSystemTheme_ = false;
        prefs.setValue(kDark, dark_);
    }
    if (change.arabic) {
        arabic_ = *change.arabic;
        prefs.setValue(kArabic, arabic_);
    }
    if (!change.server) {
        ctx_.notify();
        co_return;
    }
    const auto accepted = acceptedServerAddress(*change.server);
    if (!accepted) {
        // The theme and language above are applied: show them even though the address fails.
        ctx_.notify();
        throw ApiException(workspace_text::badServerAddress(), 400);
    }
    // The sign-out must finish while the old base is still set: it sends its logout there and
    // builds the names of the stored token and the signed-out flag from it.
    co_await ctx_.signIn->signOut();
    if (!stamp.current(Scope::Alive))
        co_return;
    // Ends the sign-in once more, so that work begun during the wait cannot apply its result to
    // the new server.
    ctx_.endSignIn();
    ctx_.api().setBase(*accepted);
    prefs.setValue(kServer, *accepted);
    ctx_.signIn->reloadAuthOptions();
    ctx_.notify();
}

void WorkspaceSettings::setArabic(bool arabic) {
    // Stored even when the language stays the same: this turns a language taken from the system
    // into a fixed choice that survives a later change of the system's language.
    ctx_.preferences().setValue(kArabic, arabic);
    if (arabic_ == arabic)
        return;
    arabic_ = arabic;
    ctx_.notify();
}

void WorkspaceSettings::setDark(bool dark) {
    ctx_.preferences().setValue(kDark, dark);
    dark_ = dark;
    followSystemTheme_ = false;
    ctx_.notify();
}

void WorkspaceSettings::setFollowSystemTheme() {
    // Removing the key, rather than storing a value, is what makes load() follow the system next
    // time.
    ctx_.preferences().remove(kDark);
    followSystemTheme_ = true;
    ctx_.notify();
}

void WorkspaceSettings::setTouchpadMode(bool on) {
    touchpadMode_ = on;
    ctx_.preferences().setValue(kTouchpad, on);
}

void WorkspaceSettings::setSessionFit(bool landscape, bool fill) {
    (landscape ? fillLandscape_ : fillPortrait_) = fill;
    ctx_.preferences().setValue(landscape ? kFillLandscape : kFillPortrait, fill);
}

void WorkspaceSettings::setAutoRemoteKeyboard(bool on) {
    autoRemoteKeyboard_ = on;
    ctx_.preferences().setValue(kAutoKeyboard, on);
}

}  // namespace kelvo::app
