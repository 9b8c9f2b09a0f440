// The console's last word on a firmware update comes from the engine's
// result, never from how far the progress went.

#include "tools/ConsoleFirmwareReport.h"

#include <gtest/gtest.h>


namespace tests_Desktop_test_desktop_console_firmware {
TEST(ConsoleFirmwareReport, SaysWhetherTheSettingsWentBack)
{
    struct Case {
        int result;
        const char* text;
    };
    const Case cases[] = {
        {0, "firmware update: completed, settings restored"},
        {9, "firmware update: the firmware is updated, but the settings are not restored (the device did not take "
            "them all back); they are restored at the device's next connection"},
        // A failure before the firmware went in: its result line says it.
        {7, ""},
        {5, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        EXPECT_EQ(Console::firmwareFinishText(c.result), c.text);
    }
}
} // namespace tests_Desktop_test_desktop_console_firmware

