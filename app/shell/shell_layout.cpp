/*
 * Derives the frame's geometry from width and height alone: at 1080 by 500 the rail is 224 wide,
 * without the maker's mark.
 */
#include "app/shell/shell_layout.h"

namespace kelvo::app {

ShellLayout ShellLayout::of(double width, double height) {
    ShellLayout l;
    l.rail = width >= kRailFrom;
    l.extended = width >= kExtendedFrom;
    l.railWidth = !l.rail ? 0 : l.extended ? kExtendedRailWidth : kRailWidth;
    l.narrow = width < kNarrowBelow;
    l.makerMark = l.extended && height >= kMakerMarkFrom;
    l.nameBesideAvatar = width >= kExtendedFrom;
    return l;
}

}  // namespace kelvo::app
