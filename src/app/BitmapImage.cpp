/*
 * Wraps a TBitmap's pixels in a QImage. Each image gets a heap-allocated owner, either a TBitmap
 * copy or the moved TBuffer, which the image's cleanup function deletes. The image takes the owner
 * only after it has been built non-null. Until then the unique_ptr still frees it, so it is
 * deleted exactly once.
 */
#include "app/BitmapImage.h"

#include <memory>
#include <utility>

namespace kd {

QImage ToQImage(const TBitmap& bitmap)
{
    if (!bitmap.HasPixels() || bitmap.Bits() == nullptr)
        return QImage();
    const bool indexed = bitmap.PixelFormat() == TBitmap::Format::Indexed8;
    // The copy shares the pixels and lives until the image lets them go.
    auto keeper = std::make_unique<TBitmap>(bitmap);
    // The stride comes from RowBytes, so rows padded beyond width times 3 are read correctly.
    QImage image(keeper->Bits(), int(bitmap.Width()), int(bitmap.Height()), qsizetype(bitmap.RowBytes()),
                 indexed ? QImage::Format_Indexed8 : QImage::Format_BGR888,
                 [](void* info) { delete static_cast<TBitmap*>(info); }, keeper.get());
    if (image.isNull())
        throw EOutOfMemory();
    // From here on only the cleanup function deletes the copy.
    keeper.release();
    if (indexed) {
        QList<QRgb> colours;
        colours.reserve(256);
        // The top byte is forced to 0xFF, so every palette colour is fully opaque whatever the
        // palette stores there.
        for (uint32_t c : bitmap.Palette())
            colours.push_back(c | 0xFF000000u);
        image.setColorTable(colours);
    }
    return image;
}

QImage ToTransparentQImage(const TBitmap& bitmap)
{
    TBuffer argb = bitmap.TransparentArgb();
    if (argb.data() == nullptr)
        return QImage();
    auto owner = std::make_unique<TBuffer>(std::move(argb));
    // The TBuffer is tightly packed: 4 bytes per pixel, with no row padding.
    QImage image(owner->data(), int(bitmap.Width()), int(bitmap.Height()), qsizetype(bitmap.Width()) * 4,
                 QImage::Format_ARGB32, [](void* info) { delete static_cast<TBuffer*>(info); }, owner.get());
    if (image.isNull())
        throw EOutOfMemory();
    owner.release();
    return image;
}

} // namespace kd
