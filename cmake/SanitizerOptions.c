/* Linked into every program built with the address sanitizer. The desktop
 * program on a real display reaches the session bus through the toolkit, and
 * the bus library keeps buffers for the life of the process that it never
 * hands back: a leak report for them says nothing about this code, and would
 * fail every run on a display. The web engine and the font library keep
 * theirs the same way once a page was shown. Only allocations made inside
 * those libraries are passed over. */
const char* __lsan_default_suppressions(void);

const char* __lsan_default_suppressions(void)
{
    return "leak:libdbus-1.so\n"
           "leak:libQt6WebEngineCore.so\n"
           "leak:libfontconfig.so\n";
}
