#pragma once

// Under X11 Qt gives each of its windows a colormap of its own, which only
// a window manager ever installs. The screen shows those windows all the
// same (a TrueColor visual's colours are fixed), but a reader of the screen
// that follows each window's colormap, as xwd does and the reports made
// with it, reads a window standing over another window of the same
// uninstalled colormap as black: the header's menu and the language list
// over the main window came out as black boxes. Every window of the
// program that uses the screen's own visual takes the screen's default
// colormap instead, which is always installed.
//
// Main thread only.

namespace Zembrin {

// Watches the application's windows from now on (and sets those that exist
// already). Does nothing off X11 and when called again.
void useScreenColormaps();

} // namespace Zembrin
