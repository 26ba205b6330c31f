#pragma once

#include <QQuickImageProvider>

namespace korvel {

// Pictures drawn at build time (korvel_prerender_picture) and shipped as raw pixels, for the
// first frame: showing one decodes nothing and loads none of Qt's image format plug-ins. Qt Quick
// asks for them as "image://korvel/<name>". Each is drawn at a few widths: a request for a width
// gets the narrowest drawing at least that wide (an Image whose sourceSize matches what it shows
// then scales nothing), any other request the widest; an Image scales it as it would a picture file.
class PrerenderedPictures : public QQuickImageProvider
{
public:
    static constexpr const char *providerId = "korvel";

    PrerenderedPictures();

    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;

    // The drawing of `name` for `forWidth` (as above; 0: the widest), stored as
    // :/prerendered/<name>_<width>.argb; a null image when there is none or it is damaged.
    static QImage picture(const QString &name, int forWidth = 0);
};

} // namespace korvel
