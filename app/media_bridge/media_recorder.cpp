/*
 * Records a track to a file through two native calls that are tied together by a random recorder
 * id. start() sets started_ only after the native side has answered, and stop() refuses to call it
 * before then.
 */
#include "app/media_bridge/media_recorder.h"

#include <random>

#include "app/media_bridge/web_rtc.h"
#include "toolkit/errors.h"

namespace kelvo::app {

namespace {

std::mt19937& generator() {
    static std::mt19937 engine{std::random_device{}()};
    return engine;
}

}  // namespace

// Both bounds are inclusive, so the largest id still fits a signed 32-bit integer.
MediaRecorderNative::MediaRecorderNative()
    : recorder_id_(std::uniform_int_distribution<qint64>(0, 2147483646)(generator())) {}

QCoro::Task<> MediaRecorderNative::start(QString path, MediaStreamTrackPtr videoTrack) {
    auto token = lifetime_.token();
    const QString method = QString::fromLatin1("startRecordToFile");
    const QVariantMap arguments{
        {QString::fromLatin1("path"), path},
        {QString::fromLatin1("videoTrackId"), videoTrack->id()},
        {QString::fromLatin1("recorderId"), recorder_id_},
        {QString::fromLatin1("peerConnectionId"), videoTrack->peerConnectionId()}};
    co_await WebRTC::invokeMethod(method, arguments);
    // The recorder may be destroyed during the wait; started_ must not be written then. A failed
    // call throws above and also leaves it unset.
    if (!token)
        co_return;
    started_ = true;
}

QCoro::Task<QVariant> MediaRecorderNative::stop() {
    auto token = lifetime_.token();
    if (!started_)
        throw Refusal(QString::fromLatin1("Media recorder not started!"));
    const QString method = QString::fromLatin1("stopRecordToFile");
    const QVariantMap arguments{
        {QString::fromLatin1("recorderId"), recorder_id_},
        {QString::fromLatin1("albumName"), album_name_ ? QVariant(*album_name_) : QVariant()}};
    const QVariant answer = co_await WebRTC::invokeMethod(method, arguments);
    // A recorder destroyed meanwhile gives an invalid variant instead of the answer.
    if (!token)
        co_return QVariant();
    co_return answer;
}

}  // namespace kelvo::app
