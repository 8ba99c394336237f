/*
 * Draws a YUV picture in the Qt scene graph by wrapping its planes as three grayscale textures and
 * converting them to RGB in a shader. setPicture() fills the material with textures and a colour
 * matrix, setRect() changes only the geometry, and each marks just its own part dirty. When the
 * node is rendered, the shader object copies the matrices and opacity into the uniform buffer and
 * binds one plane to each sampler.
 */
#include "app/media_bridge/yuv_video_node.h"

#include <QImage>
#include <QQuickWindow>
#include <QSGMaterialShader>
#include <QSGTexture>
#include <cstring>

namespace kelvo {

QMatrix4x4 yuvToRgbMatrix(bool bt709, bool fullRange) {
    // Kr and Kb of the two standards; the rest follows from them.
    const float kr = bt709 ? 0.2126f : 0.299f;
    const float kb = bt709 ? 0.0722f : 0.114f;
    const float kg = 1.0f - kr - kb;
    // For BT.601, kg is 0.587, which gives rv 1.402, bu 1.772, gu about -0.344 and gv about
    // -0.714.
    const float rv = 2.0f * (1.0f - kr);
    const float bu = 2.0f * (1.0f - kb);
    const float gu = -bu * kb / kg;
    const float gv = -rv * kr / kg;
    const QMatrix4x4 coefficients(1, 0, rv, 0,   //
                                  1, gu, gv, 0,  //
                                  1, bu, 0, 0,   //
                                  0, 0, 0, 1);
    // Samples to Y in 0 ... 1 and U, V in -0.5 ... 0.5.
    const float ys = fullRange ? 1.0f : 255.0f / 219.0f;
    // The offset is applied after the gain, so it is scaled too. In limited range a sample of 16
    // gives 16/219 - 16/219 = 0, and 235 gives 219/219 = 1.
    const float yo = fullRange ? 0.0f : -16.0f / 255.0f * ys;
    const float cs = fullRange ? 1.0f : 255.0f / 224.0f;
    // A chroma sample of 128 lands on zero in both ranges; in limited range 240 gives 112/224 =
    // 0.5.
    const float co = -128.0f / 255.0f * cs;
    const QMatrix4x4 range(ys, 0, 0, yo,  //
                           0, cs, 0, co,  //
                           0, 0, cs, co,  //
                           0, 0, 0, 1);
    // The right-hand matrix acts first: samples are brought into range, then mixed into RGB.
    return coefficients * range;
}

namespace {

class YuvMaterial : public QSGMaterial {
public:
    YuvMaterial() { setFlag(Blending, false); }
    // The material owns its textures, and the node owns the material, so the textures go when the
    // node does.
    ~YuvMaterial() override {
        for (QSGTexture* t : planes)
            delete t;
    }
    // One static type for all instances tells the renderer that they can share a shader.
    QSGMaterialType* type() const override {
        static QSGMaterialType kind;
        return &kind;
    }
    QSGMaterialShader* createShader(QSGRendererInterface::RenderMode) const override;
    // Zero means the renderer may treat two materials as the same. Colour and filter are left out:
    // a texture belongs to one material, so two materials that hold textures already differ here.
    int compare(const QSGMaterial* other) const override {
        const auto* o = static_cast<const YuvMaterial*>(other);
        for (int i = 0; i < 3; ++i)
            if (planes[i] != o->planes[i])
                return planes[i] < o->planes[i] ? -1 : 1;
        return 0;
    }

    QSGTexture* planes[3] = {nullptr, nullptr, nullptr};
    QMatrix4x4 colour;
    bool linear = true;
};

class YuvShader : public QSGMaterialShader {
public:
    YuvShader() {
        setShaderFileName(VertexStage, QStringLiteral(":/kelvo/media/shaders/yuv_video.vert.qsb"));
        setShaderFileName(FragmentStage,
                          QStringLiteral(":/kelvo/media/shaders/yuv_video.frag.qsb"));
    }
    bool updateUniformData(RenderState& state, QSGMaterial* material, QSGMaterial*) override {
        QByteArray* buffer = state.uniformData();
        // The layout is 64 bytes of position matrix, 64 of colour matrix and 4 of opacity: 132 in
        // total.
        if (buffer->size() < 132)
            return false;
        if (state.isMatrixDirty()) {
            const QMatrix4x4 m = state.combinedMatrix();
            std::memcpy(buffer->data(), m.constData(), 64);
        }
        const auto* yuv = static_cast<YuvMaterial*>(material);
        std::memcpy(buffer->data() + 64, yuv->colour.constData(), 64);
        const float opacity = state.opacity();
        std::memcpy(buffer->data() + 128, &opacity, 4);
        return true;
    }
    void updateSampledImage(RenderState& state, int binding, QSGTexture** texture,
                            QSGMaterial* material, QSGMaterial*) override {
        auto* yuv = static_cast<YuvMaterial*>(material);
        if (binding < 1 || binding > 3)
            return;
        // Bindings 1, 2 and 3 select planes 0, 1 and 2, that is Y, U and V.
        QSGTexture* t = yuv->planes[binding - 1];
        if (!t)
            return;
        t->setFiltering(yuv->linear ? QSGTexture::Linear : QSGTexture::Nearest);
        // Queues a pending upload into this frame's batch; without it the texture would be bound
        // with no pixels.
        t->commitTextureOperations(state.rhi(), state.resourceUpdateBatch());
        *texture = t;
    }
};

QSGMaterialShader* YuvMaterial::createShader(QSGRendererInterface::RenderMode) const {
    return new YuvShader;
}

}  // namespace

// The geometry is a member and must not be flagged as owned by the node, while the material is on
// the heap and is.
YuvVideoNode::YuvVideoNode() : geometry_(QSGGeometry::defaultAttributes_TexturedPoint2D(), 4) {
    setGeometry(&geometry_);
    auto* material = new YuvMaterial;
    setMaterial(material);
    setFlag(OwnsMaterial, true);
}

YuvVideoNode::~YuvVideoNode() = default;

void YuvVideoNode::setPicture(QQuickWindow* window, YuvPicture picture) {
    auto* material = static_cast<YuvMaterial*>(this->material());
    // Chroma has half the size, rounded up so an odd edge keeps its sample: a 5x3 picture has 3x2
    // chroma planes.
    const int cw = (picture.width + 1) / 2;
    const int ch = (picture.height + 1) / 2;
    const QSize sizes[3] = {QSize(picture.width, picture.height), QSize(cw, ch), QSize(cw, ch)};
    for (int i = 0; i < 3; ++i) {
        // A view of the plane, no copy: the node keeps the picture until the next one.
        const QImage plane(picture.plane[i], sizes[i].width(), sizes[i].height(), picture.stride[i],
                           QImage::Format_Grayscale8);
        delete material->planes[i];
        material->planes[i] = window->createTextureFromImage(plane);
    }
    material->colour = yuvToRgbMatrix(picture.bt709, picture.fullRange);
    // The old picture is released only here, after the textures that viewed its planes have been
    // deleted.
    picture_ = std::move(picture);
    markDirty(DirtyMaterial);
}

void YuvVideoNode::setRect(const QRectF& rect) {
    if (rect == rect_)
        return;
    rect_ = rect;
    QSGGeometry::updateTexturedRectGeometry(&geometry_, rect, QRectF(0, 0, 1, 1));
    markDirty(DirtyGeometry);
}

void YuvVideoNode::setFiltering(bool linear) {
    auto* material = static_cast<YuvMaterial*>(this->material());
    if (material->linear == linear)
        return;
    material->linear = linear;
    markDirty(DirtyMaterial);
}

}  // namespace kelvo
