// The method table of "VelmoWebRTC.Method": one row per name, in the order the dispatcher tests
// them, each naming its handler. The README's table is this one (a test keeps them equal).
#include <QMetaObject>

#include "native/media_bridge/capture/local_media.h"
#include "native/media_bridge/crypto/cryptor_methods.h"
#include "native/media_bridge/media_bridge_plugin.h"

namespace kelvo::native {

namespace {

// Status text for rows that do what their name promises. The dispatcher doesn't read a status: it
// only reaches the table printed by methodTableMarkdown(), so changing one alters the README row
// and not how a call is answered. Rows with a limit spell it out in their own literal instead, as
// "setCodecPreferences" does.
constexpr const char* kBuilt = "built";
// Shared by the rows from "startLocalRecording" to "setMicrophoneMuted". Mind the near twins:
// "setMicrophoneMute" is a built row with its own handler, while "setMicrophoneMuted" and
// "setMicrophoneMuteMode" carry this text.
constexpr const char* kNoAdm =
    "no audio device module: answers as an idle one (recording off, no bypass, not muted)";

using P = MediaBridgePlugin;

}  // namespace

// The vector is built on the first call and stays unchanged until the program ends, which lets
// handle() keep pointers to its rows. It sits inside a member function because the handlers are
// private. Where several names share a handler, as "createOffer" and "createAnswer" do, the
// handler can tell them apart by the method in its BridgeCall. Some handlers are named differently
// from their method because the member of that name has another signature: "startRecordToFile"
// points at startRecording, since startRecordToFile() takes a MethodCall. A row's place sets its
// number in the Markdown, not which handler a call gets.
const std::vector<MethodRow>& MediaBridgePlugin::methodTable() {
    // clang-format off
    static const std::vector<MethodRow> rows = {
        {"initialize",                         true,  kBuilt, &P::initializeCall},
        {"createPeerConnection",               true,  kBuilt, &P::createPeerConnection},
        {"getUserMedia",                       true,  kBuilt, &P::localMediaCall},
        {"getDisplayMedia",                    true,  kBuilt, &P::displayMedia},
        {"requestCapturePermission",           false, "X11 grants capture: always true", &P::requestCapturePermission},
        {"createLocalMediaStream",             true,  kBuilt, &P::localMediaCall},
        {"getSources",                         false, kBuilt, &P::localMediaCall},
        {"selectAudioInput",                   false, kBuilt, &P::localMediaCall},
        {"selectAudioOutput",                  false, kBuilt, &P::localMediaCall},
        {"mediaStreamGetTracks",               false, kBuilt, &P::mediaStreamGetTracks},
        {"createOffer",                        true,  kBuilt, &P::createOfferOrAnswer},
        {"createAnswer",                       true,  kBuilt, &P::createOfferOrAnswer},
        {"addStream",                          false, "built: one sender per track of the stream", &P::addOrRemoveStream},
        {"removeStream",                       false, "built: removes the senders naming the stream", &P::addOrRemoveStream},
        {"captureFrame",                       true,  kBuilt, &P::frameCapture},
        {"setLocalDescription",                true,  kBuilt, &P::setDescription},
        {"setRemoteDescription",               true,  kBuilt, &P::setDescription},
        {"sendDtmf",                           false, "no DTMF sender on this engine: fails as not supported", &P::sendDtmf},
        {"addCandidate",                       true,  kBuilt, &P::addCandidate},
        {"getStats",                           true,  kBuilt, &P::getStats},
        {"createDataChannel",                  true,  kBuilt, &P::createDataChannel},
        {"dataChannelSend",                    true,  kBuilt, &P::dataChannelSend},
        {"dataChannelGetBufferedAmount",       false, kBuilt, &P::dataChannelGetBufferedAmount},
        {"dataChannelClose",                   true,  kBuilt, &P::dataChannelClose},
        {"streamDispose",                      true,  kBuilt, &P::streamDispose},
        {"mediaStreamTrackSetEnable",          true,  kBuilt, &P::mediaStreamTrackSetEnable},
        {"mediaStreamAddTrack",                true,  kBuilt, &P::mediaStreamAddOrRemoveTrack},
        {"mediaStreamRemoveTrack",             false, kBuilt, &P::mediaStreamAddOrRemoveTrack},
        {"trackDispose",                       true,  kBuilt, &P::trackDispose},
        {"restartIce",                         false, kBuilt, &P::restartIce},
        {"peerConnectionClose",                true,  kBuilt, &P::peerConnectionClose},
        {"peerConnectionDispose",              false, kBuilt, &P::peerConnectionDispose},
        {"createVideoRenderer",                true,  kBuilt, &P::createVideoRenderer},
        {"videoRendererDispose",               true,  kBuilt, &P::videoRendererDispose},
        {"videoRendererSetSrcObject",          true,  kBuilt, &P::videoRendererSetSrcObject},
        {"videoPlatformViewRendererSetSrcObject", false, kBuilt, &P::platformViewCall},
        {"videoPlatformViewRendererDispose",   false, kBuilt, &P::platformViewCall},
        {"mediaStreamTrackHasTorch",           false, kBuilt, &P::localMediaCall},
        {"mediaStreamTrackSetTorch",           false, kBuilt, &P::localMediaCall},
        {"mediaStreamTrackSetZoom",            false, kBuilt, &P::localMediaCall},
        {"mediaStreamTrackSetFocusMode",       false, kBuilt, &P::localMediaCall},
        {"mediaStreamTrackSetFocusPoint",      false, kBuilt, &P::localMediaCall},
        {"mediaStreamTrackSetExposureMode",    false, kBuilt, &P::localMediaCall},
        {"mediaStreamTrackSetExposurePoint",   false, kBuilt, &P::localMediaCall},
        {"mediaStreamTrackSwitchCamera",       false, kBuilt, &P::localMediaCall},
        {"setVolume",                          false, kBuilt, &P::setVolume},
        {"setMicrophoneMute",                  true,  kBuilt, &P::setMicrophoneMute},
        {"getLocalDescription",                false, kBuilt, &P::getDescription},
        {"getRemoteDescription",               false, kBuilt, &P::getDescription},
        {"setConfiguration",                   true,  kBuilt, &P::setConfiguration},
        {"addTrack",                           true,  kBuilt, &P::addTrack},
        {"removeTrack",                        false, kBuilt, &P::removeTrackOrSetParameters},
        {"addTransceiver",                     false, kBuilt, &P::addTransceiver},
        {"rtpTransceiverSetDirection",         false, kBuilt, &P::transceiverCall},
        {"rtpTransceiverGetCurrentDirection",  false, kBuilt, &P::transceiverCall},
        {"rtpTransceiverGetDirection",         false, kBuilt, &P::transceiverCall},
        {"rtpTransceiverStop",                 false, "the engine cannot stop one: inactive for good, reported \"stopped\"", &P::transceiverCall},
        {"rtpSenderSetParameters",             true,  "built: one encoding; priorities and degradation kept, not applied", &P::removeTrackOrSetParameters},
        {"rtpSenderReplaceTrack",              true,  kBuilt, &P::senderTrackOrStreams},
        {"rtpSenderSetTrack",                  false, kBuilt, &P::senderTrackOrStreams},
        {"rtpSenderSetStreams",                false, kBuilt, &P::senderTrackOrStreams},
        {"getSenders",                         true,  kBuilt, &P::senderLists},
        {"getReceivers",                       false, kBuilt, &P::senderLists},
        {"getTransceivers",                    false, kBuilt, &P::senderLists},
        {"getDesktopSources",                  true,  kBuilt, &P::desktopSources},
        {"updateDesktopSources",               false, kBuilt, &P::desktopSources},
        {"getDesktopSourceThumbnail",          false, kBuilt, &P::getDesktopSourceThumbnail},
        {"setCodecPreferences",                false, "built: H.264 or VP8, before the first negotiation", &P::setCodecPreferences},
        {"getRtpReceiverCapabilities",         false, kBuilt, &P::rtpCapabilities},
        {"getRtpSenderCapabilities",           false, kBuilt, &P::rtpCapabilities},
        {"getSignalingState",                  false, kBuilt, &P::connectionStateCall},
        {"getIceGatheringState",               false, kBuilt, &P::connectionStateCall},
        {"getIceConnectionState",              false, kBuilt, &P::connectionStateCall},
        {"getConnectionState",                 false, kBuilt, &P::connectionStateCall},
        {"setLogSeverity",                     false, kBuilt, &P::setLogSeverity},
        {"startRecordToFile",                  true,  kBuilt, &P::startRecording},
        {"stopRecordToFile",                   true,  kBuilt, &P::stopRecordToFile},
        {"startLocalRecording",                false, kNoAdm, &P::deviceModuleNoop},
        {"stopLocalRecording",                 false, kNoAdm, &P::deviceModuleNoop},
        {"isVoiceProcessingEnabled",           false, kNoAdm, &P::deviceModuleFlag},
        {"isVoiceProcessingBypassed",          false, kNoAdm, &P::deviceModuleFlag},
        {"setIsVoiceProcessingBypassed",       false, kNoAdm, &P::deviceModuleNoop},
        {"getMicrophoneMuteMode",              false, kNoAdm, &P::getMicrophoneMuteMode},
        {"setMicrophoneMuteMode",              false, kNoAdm, &P::setMicrophoneMuteMode},
        {"isMicrophoneMuted",                  false, kNoAdm, &P::deviceModuleFlag},
        {"setMicrophoneMuted",                 false, kNoAdm, &P::setMicrophoneMuted},
        {"frameCryptorFactoryCreateFrameCryptor", false, kBuilt, &P::frameCryptorCall},
        {"frameCryptorSetKeyIndex",            false, kBuilt, &P::frameCryptorCall},
        {"frameCryptorGetKeyIndex",            false, kBuilt, &P::frameCryptorCall},
        {"frameCryptorSetEnabled",             false, kBuilt, &P::frameCryptorCall},
        {"frameCryptorGetEnabled",             false, kBuilt, &P::frameCryptorCall},
        {"frameCryptorDispose",                false, kBuilt, &P::frameCryptorCall},
        {"frameCryptorFactoryCreateKeyProvider", false, kBuilt, &P::frameCryptorCall},
        {"keyProviderSetSharedKey",            false, kBuilt, &P::frameCryptorCall},
        {"keyProviderRatchetSharedKey",        false, kBuilt, &P::frameCryptorCall},
        {"keyProviderExportSharedKey",         false, kBuilt, &P::frameCryptorCall},
        {"keyProviderSetKey",                  false, kBuilt, &P::frameCryptorCall},
        {"keyProviderRatchetKey",              false, kBuilt, &P::frameCryptorCall},
        {"keyProviderExportKey",               false, kBuilt, &P::frameCryptorCall},
        {"keyProviderSetSifTrailer",           false, kBuilt, &P::frameCryptorCall},
        {"keyProviderDispose",                 false, kBuilt, &P::frameCryptorCall},
        {"createDataPacketCryptor",            false, kBuilt, &P::dataPacketCryptorCall},
        {"dataPacketCryptorEncrypt",           false, kBuilt, &P::dataPacketCryptorCall},
        {"dataPacketCryptorDecrypt",           false, kBuilt, &P::dataPacketCryptorCall},
        {"dataPacketCryptorDispose",           false, kBuilt, &P::dataPacketCryptorCall},
    };
    // clang-format on
    return rows;
}

// Builds the text afresh on each call from the same rows that handle() dispatches on, so a name
// that is answered is also listed.
QString MediaBridgePlugin::methodTableMarkdown() {
    // The header and the separator line each have four columns, and the row format below must keep
    // the same four or the Markdown table breaks.
    QString out = QStringLiteral("| # | method | App | status |\n|---|---|---|---|\n");
    // Raised before use, so the first row is number 1. Numbers follow position: a row inserted in
    // the middle shifts the number of every row after it, and the README has to follow.
    int n = 0;
    // The number goes in first and takes %1, then the three texts fill %2 to %4 in a single pass,
    // so a percent sign in a status is not taken for a placeholder. The first row comes out as 1,
    // "initialize", yes, built; the fifth, "requestCapturePermission", has an empty App cell
    // because its flag is false. A pipe inside a status is escaped, as it would otherwise end the
    // cell early.
    for (const MethodRow& row : methodTable())
        out += QStringLiteral("| %1 | \"%2\" | %3 | %4 |\n")
                   .arg(++n)
                   .arg(QString::fromLatin1(row.name), row.app ? QStringLiteral("yes") : QString(),
                        QString::fromUtf8(row.status).replace(u'|', QStringLiteral("\\|")));
    // The text ends with a newline after the last row, which counts when it is compared with the
    // README character by character.
    return out;
}

// Picks the handler by name and leaves the answer to it; only an unknown name is answered here.
// The handler gets the result by reference to this function's own copy, and the BridgeCall is a
// local too, so a handler that answers later must copy what it still needs before it returns.
void MediaBridgePlugin::handle(const MethodCall& call, MethodResult result) {
    // Built once, on the first call, and shared by all instances. It holds pointers to rows rather
    // than copies, which is sound because the table's vector is never changed or destroyed before
    // the program ends.
    static const std::map<QString, const MethodRow*> byName = [] {
        std::map<QString, const MethodRow*> index;
        // emplace keeps the entry that is already there, so if a name were listed twice the
        // earlier row would answer and the later one would still be printed in the Markdown.
        for (const MethodRow& row : methodTable())
            index.emplace(QString::fromLatin1(row.name), &row);
        return index;
    }();
    // The match is exact and case-sensitive: "createoffer" does not find "createOffer".
    const auto row = byName.find(call.method);
    if (row == byName.end()) {
        // Answers and returns at once, so that a name outside the table gets its one reply and no
        // handler runs.
        result.notImplemented();
        return;
    }
    // Arguments that are not a map turn into an empty one, so handlers see missing keys rather
    // than a failed conversion.
    const QVariantMap args = call.arguments.toMap();
    // The values must follow the field order of BridgeCall. The id is read as text: a missing key
    // gives an empty string, and a number 7 would arrive as "7". The method and arguments are
    // copies, while the call stays a reference to the caller's object.
    const Call in{call, call.method, args,
                  args.value(QStringLiteral("peerConnectionId")).toString()};
    (this->*(row->second->handler))(in, result);
}

// Hands on the original call, not the BridgeCall, so local_media_ works from the method name and
// the raw arguments. It must be set before the first call arrives. A new name needs a row in the
// table as well as support there, because the row only routes it.
void MediaBridgePlugin::localMediaCall(const Call& in, const MethodResult& result) {
    local_media_->handle(in.call, result);
}

// The returned bool is dropped: the table has already chosen this route, and no other handler is
// tried afterwards.
void MediaBridgePlugin::platformViewCall(const Call& in, const MethodResult& result) {
    handlePlatformViewCall(in.call, result);
}

// Takes the "keyProvider..." names as well as the "frameCryptor..." ones, so both reach the same
// entry point of cryptors_.
void MediaBridgePlugin::frameCryptorCall(const Call& in, const MethodResult& result) {
    cryptors_->handleFrameCryptorMethodCall(in.call, result);
}

// Uses the same cryptors_ object as frameCryptorCall() but a separate entry point, so a
// "dataPacketCryptor..." row pointed at the other handler would reach the wrong method.
void MediaBridgePlugin::dataPacketCryptorCall(const Call& in, const MethodResult& result) {
    cryptors_->handleDataPacketCryptorMethodCall(in.call, result);
}

}  // namespace kelvo::native
