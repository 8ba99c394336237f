#pragma once

#include <QString>

// The session's own texts: the status texts the screens translate, and the sentences a session
// stores as its error. Each is written here once and used by name everywhere else.
namespace kelvo::app::session_text {

// Status texts, in the order a session meets them. No other text is ever stored as a status.
inline const QString kPreparing = QStringLiteral("Preparing");
inline const QString kWaitingForCustomer = QStringLiteral("Waiting for the customer");
inline const QString kWaitingForYourAnswer = QStringLiteral("Waiting for your answer");
inline const QString kWaitingForRequest = QStringLiteral("Waiting for a request");
inline const QString kWaitingForApproval = QStringLiteral("Waiting for approval");
inline const QString kWaitingForHostToShare = QStringLiteral("Waiting for the host to share");
inline const QString kApprovalRequested = QStringLiteral("Approval requested");
inline const QString kWaitingForTheirAnswer = QStringLiteral("Waiting for their answer");
inline const QString kChooseScreen = QStringLiteral("Choose a screen to share");
inline const QString kConnecting = QStringLiteral("Connecting");
inline const QString kConnected = QStringLiteral("Connected");
inline const QString kReconnecting = QStringLiteral("Reconnecting");
inline const QString kEnded = QStringLiteral("Ended");
inline const QString kDenied = QStringLiteral("Denied");
inline const QString kExpired = QStringLiteral("Expired");
inline const QString kInterrupted = QStringLiteral("Interrupted");

inline bool isStatus(const QString& s) {
    for (const QString* t :
         {&kPreparing, &kWaitingForCustomer, &kWaitingForYourAnswer, &kWaitingForRequest,
          &kWaitingForApproval, &kWaitingForHostToShare, &kApprovalRequested,
          &kWaitingForTheirAnswer, &kChooseScreen, &kConnecting, &kConnected, &kReconnecting,
          &kEnded, &kDenied, &kExpired, &kInterrupted})
        if (*t == s)
            return true;
    return false;
}

inline bool isTerminal(const QString& s) {
    return s == kEnded || s == kDenied || s == kExpired || s == kInterrupted;
}

// Sentences.
inline const QString kSessionHasEnded = QStringLiteral("This session has ended.");
inline const QString kLostWhileSettingUp =
    QStringLiteral("Connection lost while setting up the remote session.");
inline const QString kConnectionLost =
    QStringLiteral("Connection lost. End this session and request a fresh invitation.");
inline const QString kSessionRequestFailed = QStringLiteral("Session request failed.");
inline const QString kCheckNotFinished = QStringLiteral("The security check has not finished yet.");
inline const QString kCodesDidNotMatch = QStringLiteral("The security codes did not match.");
inline const QString kHelperChanged = QStringLiteral("The helper changed during the session.");
inline const QString kViewOnlyGrant = QStringLiteral("This unattended grant is view-only.");
inline const QString kCompareCodeFirst =
    QStringLiteral("Compare the security code before allowing control.");
inline const QString kChatNeedsConfirmedCode =
    QStringLiteral("Messages can be sent once you confirm the security code.");
inline const QString kConnectFirst =
    QStringLiteral("Choose a display that supports control and connect first.");
inline const QString kEnableAccessibility =
    QStringLiteral("Enable accessibility access for Kelvo in your device settings first.");

// The build this client reports to the server on a host's first frame.
inline const QString kClientBuild = QStringLiteral("0.2.4+25");
inline const QString kAgentProtocol = QStringLiteral("kelvo-agent/1");

// Close codes after which a socket is never resumed.
inline constexpr int kCloseForbidden = 4403;
inline constexpr int kClosePolicy = 1008;
inline constexpr int kCloseGone = 4001;
inline const QString kServiceEndedReason = QStringLiteral("Session ended");

}  // namespace kelvo::app::session_text
