#pragma once
// Where the program's pictures meet the window's: a QImage over a TBitmap's
// own buffer, which it keeps alive for as long as the QImage lives.
#include <QImage>

#include "platform/Bitmap.h"

namespace kd {

// The picture as it is held: a BGR888 image over the same pixels (no copy),
// or an Indexed8 one with the picture's 256 colours. Null without pixels.
QImage ToQImage(const TBitmap& bitmap);

// The picture as shown with "transparent" on (TBitmap::TransparentArgb), as
// an ARGB32 image. Null without pixels. Throws EOutOfMemory.
QImage ToTransparentQImage(const TBitmap& bitmap);

} // namespace kd
