#pragma once

// Include in exactly one source file of each program that runs Qt's event
// loop. Qt is not built with the thread sanitizer, and its mutexes are futex
// calls the sanitizer does not see: the accesses of Qt's own event queue,
// which those mutexes guard, would look unguarded. The same holds for Qt
// Network's HTTP thread, for Qt Gui's painter, which hands parts of a large
// fill or image conversion to pooled threads, and for GLib, whose main loop
// Qt's event dispatcher runs on. Races in our code are still reported, unless one of those
// libraries is on their stack.

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libQt6Core.so\n"
           "race:libQt6Network.so\n"
           "race:libQt6Gui.so\n"
           "race:libglib-2.0.so\n";
}
#endif
