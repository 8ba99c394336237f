#pragma once

#include <QMatrix4x4>
#include <QRectF>
#include <QSGGeometryNode>
#include <QSGMaterial>
#include <memory>

#include "toolkit/texture_registry.h"

class QQuickWindow;
class QSGTexture;

namespace kelvo {

// The matrix that takes (Y, U, V, 1), each sampled as 0 ... 1, to RGB: BT.601 or BT.709
// coefficients, limited (16-235 / 16-240) or full range.
QMatrix4x4 yuvToRgbMatrix(bool bt709, bool fullRange);

// Draws an I420 picture as three single-channel textures converted to RGB by a shader in the
// scene graph, for scene graphs that run shaders (not the software one). The node keeps the
// picture it shows, so the planes it was made from stay valid until their upload is done.
class YuvVideoNode : public QSGGeometryNode {
public:
    YuvVideoNode();
    ~YuvVideoNode() override;

    // Takes a new picture: its planes become the textures (made by `window`).
    void setPicture(QQuickWindow* window, YuvPicture picture);
    void setRect(const QRectF& rect);
    void setFiltering(bool linear);
    QSize pictureSize() const { return QSize(picture_.width, picture_.height); }

private:
    YuvPicture picture_;
    QSGGeometry geometry_;
    QRectF rect_;
};

}  // namespace kelvo
