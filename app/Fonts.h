#pragma once
// The fixed-pitch font of the image, report and detail views and of printed reports:
// Courier New where it is installed, otherwise the system's fixed-pitch font.
#include <QFont>

namespace crvu::app {

QFont FixedPitchFont();

}  // namespace crvu::app
