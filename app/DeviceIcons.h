#pragma once
// The program's pictures, drawn at start-up so that the tool carries no image
// files: the image list of the device tree and configuration list, and the
// picture of the unit shown by the about box and as the window icon.
#include <QIcon>
#include <QList>
#include <QPixmap>

namespace crvu::app {

inline constexpr int kImageListSize = 9;  // icons 0..8; 0 is the catalogue root
inline constexpr int kImageListIconSize = 16;

// Nine 16 by 16 icons, index i for a catalogue imageIndex of i.
QList<QIcon> MakeImageList();

// The icon for a catalogue imageIndex, or a null icon when it has none.
QIcon ImageListIcon(const QList<QIcon>& imageList, int imageIndex);

// The KV550/M drawn at the given size, with a transparent background.
QPixmap DrawProgramPicture(int width, int height);

// The program's window icon: the picture of the unit on a square.
QIcon ProgramIcon();

}  // namespace crvu::app
