// The firmware update, confirmation, result and recovery pages as data:
// which texts, links, icons, buttons and boxes each state shows, and what
// their buttons and links ask of the delegate.

#include "src/GUI/Zembrin2/FirmwarePages.h"

#include "Desktop/FirmwarePagesHostStandIn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/GUI/Zembrin2/Localization.h"
#include "src/GUI/Zembrin2/Synchronization.h"

namespace tests_Desktop_test_desktop_firmware_pages {
using namespace Zembrin;

namespace {

// A device with release notes and one without.
const char* const kWithNotes = "Vaskel Quillon";
const char* const kWithoutNotes = "Vaskel Veko";

// The pages' host answers as each case says.
using RecordingHost = DesktopTest::RecordingFirmwareHost;

// Collects every run that carries a link as "link text", in run order, so a test can look for a
// link target with find() whatever text the run shows; runs without a link are skipped and a text
// with no links gives an empty vector.
std::vector<std::string> links(const CustomTextView& view)
{
    std::vector<std::string> found;
    for (const auto& run : view.runs())
        if (run.link)
            found.push_back(*run.link + " " + run.text);
    return found;
}

// Each test gets a new fixture, with the page texts loaded and a record for the device that has
// release notes, version "2.4.1" and 3 stored moves. Loops below change this one record in place,
// so a field that a case does not set keeps the value from the case before it.
class FirmwarePagesTest : public ::testing::Test {
protected:
    FirmwarePagesTest()
    {
        texts.loadText(DesktopTest::kFirmwarePageTexts);
        record.deviceName = kWithNotes;
        record.firmwareVersion = "2.4.1";
        record.storedMoveCount = 3;
    }
    Localization texts;
    RecordingHost host;
    Synchronization record;
};

} // namespace

// Checks one intro page per case. Only the device, version, forced flag and the host's
// application-update answer vary. Everything else the page shows (icon, "Required:" note,
// "Continue" button, no progress bar) is checked to stay the same.
TEST_F(FirmwarePagesTest, UpdatePageIntroductionByCase)
{
    // forced is the argument to showFirmwareUpdateIntro. noteShown is whether the "Required:" note
    // beside the button shows. notice is the application-update text, and an empty notice means
    // its border stays hidden.
    struct Case {
        const char* name;
        const char* device;
        const char* version;
        bool forced;
        bool appUpdate;
        std::string text;
        std::vector<std::string> links;
        bool noteShown;
        bool buttonEnabled;
        std::string notice;
    };
    // Every intro text has this middle part. The "What's new" line follows it only for the device
    // with release notes, and no newline comes after that line.
    const std::string keep = "\nKeep it in.\nTakes a while.\n";
    const std::string notes = "What's new";
    // With version "" the " - to x" part disappears but the space after the name stays, giving
    // "Update Vaskel Quillon \nKeep it in...". A forced intro differs from a normal one only by
    // hiding the note, and a waiting application update only disables the button and adds the
    // notice.
    const Case cases[] = {
        {"after a sync", kWithNotes, "2.4.1", false, false, "Update Vaskel Quillon - to 2.4.1" + keep + notes,
         {"VaskelQuillon_ReleaseNotes.html"}, true, true, ""},
        {"forced from the menu", kWithNotes, "2.4.1", true, false, "Update Vaskel Quillon - to 2.4.1" + keep + notes,
         {"VaskelQuillon_ReleaseNotes.html"}, false, true, ""},
        {"no version known", kWithNotes, "", false, false, "Update Vaskel Quillon " + keep + notes,
         {"VaskelQuillon_ReleaseNotes.html"}, true, true, ""},
        {"no release notes", kWithoutNotes, "1.0", false, false, "Update Vaskel Veko - to 1.0" + keep, {}, true, true,
         ""},
        {"application update waiting", kWithNotes, "2.4.1", false, true,
         "Update Vaskel Quillon - to 2.4.1" + keep + notes, {"VaskelQuillon_ReleaseNotes.html"}, true, false,
         "New app for Vaskel Quillon.\nUpdate now"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host per case keeps appUpdate and the recorded calls from carrying over between
        // cases.
        RecordingHost caseHost;
        caseHost.appUpdate = c.appUpdate;
        FirmwareUpdateView view(texts, caseHost);
        record.deviceName = c.device;
        record.firmwareVersion = c.version;
        // The intro is chosen first and the record is applied by the refresh that follows. The
        // expectations below hold after that refresh.
        view.showFirmwareUpdateIntro(c.forced);
        view.updateView(&record);

        EXPECT_EQ(view.updateText().text(), c.text);
        std::vector<std::string> found = links(view.updateText());
        // This is an ASSERT so the indexed loop below never reads past the end of c.links when the
        // counts differ.
        ASSERT_EQ(found.size(), c.links.size());
        for (std::size_t i = 0; i < found.size(); ++i)
            EXPECT_NE(found[i].find(c.links[i]), std::string::npos) << found[i];
        EXPECT_EQ(view.updateText().statusIconName(), "icon_notok");
        EXPECT_FALSE(view.updateText().centerIcon());
        EXPECT_EQ(view.buttonInfoText().text(), "Required:");
        EXPECT_EQ(view.buttonInfoText().runs().front().alignment, TextAlignment::Right);
        EXPECT_EQ(view.buttonInfoTextVisible(), c.noteShown);
        EXPECT_EQ(view.updateButton().title, "Continue");
        EXPECT_TRUE(view.updateButton().visible);
        EXPECT_EQ(view.updateButton().enabled, c.buttonEnabled);
        EXPECT_FALSE(view.progressBarVisible());
        EXPECT_EQ(view.updateZembrinText().text(), c.notice);
        // The border is tied to the notice: it shows exactly when the notice text is non-empty.
        EXPECT_EQ(view.updateZembrinBorderVisible(), !c.notice.empty());
    }
}

// Uses the fixture host with an application update waiting, to show that starting the update drops
// the notice the intro showed.
TEST_F(FirmwarePagesTest, UpdatePageProgressNeverShowsTheApplicationNotice)
{
    host.appUpdate = true;
    FirmwareUpdateView view(texts, host);
    view.showFirmwareUpdateIntro(false);
    view.updateView(&record);
    // Precondition: the intro really showed the notice, so its absence later comes from the
    // progress state.
    ASSERT_TRUE(view.updateZembrinBorderVisible());

    // Start, then progress at 45, then a refresh. The page leaves the intro, hides the button and
    // the note, and shows a progress bar at 45.
    view.showFirmwareUpdateStarted();
    view.showFirmwareUpdateProgress(45);
    view.updateView(&record);
    EXPECT_FALSE(view.showsIntro());
    EXPECT_TRUE(view.updateZembrinText().text().empty());
    EXPECT_FALSE(view.updateZembrinBorderVisible());
    EXPECT_TRUE(view.progressBarVisible());
    EXPECT_EQ(view.progressBar().progressPercent(), 45);
    EXPECT_EQ(view.progressBar().barColorName(), "greenProgressBar");
    EXPECT_FALSE(view.updateButton().visible);
    EXPECT_FALSE(view.buttonInfoTextVisible());
    // While updating, the text loses the trailing newline and the release-notes line, so no link
    // remains.
    EXPECT_EQ(view.updateText().text(), "Update Vaskel Quillon - to 2.4.1\nKeep it in.\nTakes a while.");
    EXPECT_TRUE(links(view.updateText()).empty());

    // A refresh without a record keeps the device and version.
    view.updateView(nullptr);
    // The null refresh kept the name and version taken from the record two refreshes earlier.
    EXPECT_EQ(view.deviceName(), kWithNotes);
    EXPECT_EQ(view.fwVersion(), "2.4.1");
    EXPECT_EQ(view.updateText().text(), "Update Vaskel Quillon - to 2.4.1\nKeep it in.\nTakes a while.");
}

// Each click is recorded by the host in order. A forced intro asks for "update forced", a normal
// one for "update", and the "zb_update" link for the application update.
TEST_F(FirmwarePagesTest, UpdatePageButtonAndLinks)
{
    FirmwareUpdateView view(texts, host);
    view.showFirmwareUpdateIntro(true);
    view.updateView(&record);
    view.updateClicked();
    // No refresh happens between switching the intro and clicking, yet the second click already
    // asks for a normal update.
    view.showFirmwareUpdateIntro(false);
    view.updateClicked();
    EXPECT_TRUE(view.clickedOnLink("zb_update"));
    // Web addresses and other links are not handled here and return false.
    EXPECT_FALSE(view.clickedOnLink("http://example.invalid/notes.html"));
    EXPECT_FALSE(view.clickedOnLink("sgee"));
    // Exactly three calls, so the two links the page returned false for asked nothing of the host.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"update forced", "update", "application update"}));
}

// The confirmation page shown before an update without saving: its texts, fonts and two buttons,
// and what each button asks of the host.
TEST_F(FirmwarePagesTest, ConfirmationPage)
{
    UpdateWithoutSavingView view(texts, host);
    view.updateView(&record);
    EXPECT_EQ(view.infoText().text(), "Not saved.");
    EXPECT_EQ(view.infoText().statusIconName(), "icon_notok");
    EXPECT_EQ(view.infoText().fontSize(), ColorsAndFonts::mediumFontSize());
    EXPECT_EQ(view.noteText().text(), "Takes a while.");
    EXPECT_EQ(view.noteText().fontSize(), ColorsAndFonts::tinyFontSize());
    EXPECT_EQ(view.noteText().runs().front().color, (Color{147, 149, 152}));
    EXPECT_EQ(view.backButton().title, "Back");
    EXPECT_EQ(view.continueButton().title, "Continue");
    // Back asks for "connect page" and Continue asks for "update", recorded in click order.
    view.backClicked();
    view.continueClicked();
    EXPECT_EQ(host.calls, (std::vector<std::string>{"connect page", "update"}));
}

TEST_F(FirmwarePagesTest, FailurePage)
{
    // The failure page is built without a host, so nothing on it can call the delegate; only texts
    // and the border are checked.
    FirmwareUpdateFailedView view(texts);
    view.updateView(&record);
    EXPECT_EQ(view.versionText().text(), "Update Vaskel Quillon - to 2.4.1");
    // The failure line is wrapped in newlines so it stands apart, in the big font with the not-ok
    // icon.
    EXPECT_EQ(view.failedText().text(), "\nFailed.\n");
    EXPECT_EQ(view.failedText().fontSize(), ColorsAndFonts::bigFontSize());
    EXPECT_EQ(view.failedText().statusIconName(), "icon_notok");
    EXPECT_EQ(view.infoText().text(), "Reconnect Vaskel Quillon.\n\nThen Vaskel Quillon again.");
    EXPECT_EQ(view.infoText().fontSize(), ColorsAndFonts::smallFontSize());
    EXPECT_EQ(view.border().bgColor(), 1);

    // Without a version only the first line; without a record the last values.
    record.firmwareVersion.clear();
    view.updateView(&record);
    EXPECT_EQ(view.versionText().text(), "Update Vaskel Quillon");
    // A null refresh keeps the text and device name from the last record.
    view.updateView(nullptr);
    EXPECT_EQ(view.versionText().text(), "Update Vaskel Quillon");
    EXPECT_EQ(view.deviceName(), kWithNotes);
}

// The success page per case: whether settings were lost or will be restored later, whether release
// notes exist, and how many moves the sync after the update stored.
TEST_F(FirmwarePagesTest, SuccessPageByCase)
{
    struct Case {
        const char* device;
        bool syncFailed;
        bool restorePending;
        std::string text;
        bool link;
        // The default of 3 lets the cases that don't vary the count leave it out.
        int moves = 3;
    };
    // The count lines are "\n\n\n" plus the count, and 1 takes the singular form. With 0 both the
    // newlines and the count disappear, leaving "Done. " or "Done. What's new". Without notes, the
    // space after "Done." stays.
    const Case cases[] = {
        {kWithNotes, false, false, "Done. What's new\n\n\n3 moves stored.\n", true},
        {kWithNotes, true, false, "Done. Settings lost. What's new\n\n\n3 moves stored.\n", true},
        {kWithoutNotes, false, false, "Done. \n\n\n3 moves stored.\n", false},
        // The firmware is in, the settings are not yet.
        {kWithNotes, false, true, "Done. Settings at next connection. What's new\n\n\n3 moves stored.\n", true},
        {kWithoutNotes, false, false, "Done. \n\n\n1 move stored.\n", false, 1},
        // The sync after the update stored nothing (a belt keeps no moves):
        // no count to tell.
        {kWithoutNotes, false, false, "Done. ", false, 0},
        {kWithNotes, false, false, "Done. What's new", true, 0},
    };
    for (const Case& c : cases) {
        // The cases have no name, so the expected text identifies a failing case.
        SCOPED_TRACE(c.text);
        FirmwareUpdateSucceededView view(texts);
        // All four fields are set on every case, so no setting leaks from the case before. The
        // version still comes from the fixture.
        record.storedMoveCount = c.moves;
        record.deviceName = c.device;
        record.syncFailed = c.syncFailed;
        record.firmwareSettingsRestorePending = c.restorePending;
        view.updateView(&record);
        EXPECT_EQ(view.infoText().text(), c.text);
        // Exactly one link, the release notes, and only for the device that has notes.
        EXPECT_EQ(links(view.infoText()).size(), c.link ? 1u : 0u);
        EXPECT_EQ(view.infoText().statusIconName(), "icon_ok");
        EXPECT_FALSE(view.infoText().centerIcon());
        // A refresh without a record keeps what the last record said.
        view.updateView(nullptr);
        EXPECT_EQ(view.infoText().text(), c.text);
        EXPECT_EQ(view.syncFailed(), c.syncFailed);
    }
}

namespace {

// A snapshot of which boxes of the recovery page show: the application-update box, the
// firmware-update box and the recovery box, plus the recovery text.
struct RecoveryState {
    bool appBox;
    bool firmwareBox;
    bool recoveryBox;
    std::string recoveryText;
};

RecoveryState stateOf(const DeviceRecoveryView& view)
{
    return {view.updateZembrinBoxVisible(), view.firmwareUpdateBoxVisible(), view.recoveryBoxVisible(),
            view.recoveryRequiredText().text()};
}

// Compares field by field so a failure names the box that differs rather than the whole struct.
void expectState(const DeviceRecoveryView& view, const RecoveryState& expected)
{
    const RecoveryState got = stateOf(view);
    EXPECT_EQ(got.appBox, expected.appBox);
    EXPECT_EQ(got.firmwareBox, expected.firmwareBox);
    EXPECT_EQ(got.recoveryBox, expected.recoveryBox);
    EXPECT_EQ(got.recoveryText, expected.recoveryText);
}

// What the main window does for a reported step.
void report(DeviceRecoveryView& view, int step, const Synchronization& record)
{
    // The page is put back to its intro before every step, as it is when the main window reports a
    // step. The step then takes effect only at the refresh that follows.
    view.showIntro(true);
    view.setDeviceRecoveryStep(step);
    view.updateView(&record);
}

} // namespace

// Walks the steps in turn on one page: Reset shows no box, ForcedFirmware offers the update,
// ContactCenter shows only the contact text, and steps 0 and 9 leave the last state alone.
TEST_F(FirmwarePagesTest, RecoveryOfferResetAndContact)
{
    DeviceRecoveryView view(texts, host);
    report(view, DeviceRecoveryView::Reset, record);
    expectState(view, {false, false, false, ""});
    // The Reset step made the page ask the host for a recovery check, and it made no other call.
    EXPECT_EQ(host.calls, std::vector<std::string>{"recovery check"});

    report(view, DeviceRecoveryView::ForcedFirmware, record);
    expectState(view, {false, true, true, "Recovery available."});
    // The button note names the device but not the version, though the record has one.
    EXPECT_EQ(view.firmwareUpdateButtonInfoText().text(), "Update Vaskel Quillon \n\nRecovery needed.");
    EXPECT_TRUE(view.firmwareUpdateButton().visible);
    EXPECT_TRUE(view.firmwareUpdateButton().enabled);
    EXPECT_EQ(view.firmwareUpdateButton().title, "Continue");
    EXPECT_FALSE(view.progressBarVisible());

    report(view, DeviceRecoveryView::ContactCenter, record);
    expectState(view, {false, false, true, "Call us."});

    // Step 0 and unknown steps change nothing.
    for (int step : {0, 9}) {
        report(view, step, record);
        expectState(view, {false, false, true, "Call us."});
    }
}

// For each case, a forced update is started from the recovery offer and runs to its end. The case
// then decides whether the next ForcedFirmware report shows the contact box or the offer again,
// from whether the host says the update ended in failure.
TEST_F(FirmwarePagesTest, RecoveryAfterAnUpdateStartedHere)
{
    struct Case {
        const char* name;
        bool updateShowedFailure; // the update ended with 1, 3, 4, 5 or 6
        RecoveryState after;
    };
    const Case cases[] = {
        {"ended with 0: contact box", false, {false, false, true, "Call us."}},
        {"ended with 5: the offer again", true, {false, true, true, "Recovery available."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host per case, so the recorded calls start empty and each case sets its own
        // failure answer.
        RecordingHost caseHost;
        DeviceRecoveryView view(texts, caseHost);
        report(view, DeviceRecoveryView::ForcedFirmware, record);
        // The click asks for a forced update, sets the "started here" mark and disables the button
        // against a second click.
        view.firmwareUpdateClicked();
        EXPECT_EQ(caseHost.calls, std::vector<std::string>{"update forced"});
        EXPECT_TRUE(view.getFirmwareUpdateProcessStartedInAppDelegate());
        EXPECT_FALSE(view.firmwareUpdateButton().enabled);

        // The update runs: its progress on this page.
        view.showFirmwareUpdateStarted();
        view.showFirmwareUpdateProgress(30);
        view.updateView(&record);
        EXPECT_TRUE(view.progressBarVisible());
        EXPECT_EQ(view.progressBar().progressPercent(), 30);
        EXPECT_FALSE(view.firmwareUpdateButton().visible);
        EXPECT_FALSE(view.firmwareUpdateButtonInfoVisible());

        // Its finish is taken for this page's once, and the check that
        // follows still counts it.
        EXPECT_TRUE(view.takeFirmwareUpdateStartedHere());
        EXPECT_FALSE(view.takeFirmwareUpdateStartedHere());
        // The host's answer is set before the next report, which is where the page reads it.
        caseHost.updateShowedFailure = c.updateShowedFailure;
        report(view, DeviceRecoveryView::ForcedFirmware, record);
        expectState(view, c.after);
        // The report read the result but did not set the mark again.
        EXPECT_FALSE(view.takeFirmwareUpdateStartedHere());
    }
}

// Shows that ForcedFirmwareNoRestore clears the mark, so a later ForcedFirmware report offers the
// update again.
TEST_F(FirmwarePagesTest, RecoveryStartedHereMarkEndsWithAnotherStep)
{
    DeviceRecoveryView view(texts, host);
    report(view, DeviceRecoveryView::ForcedFirmware, record);
    view.firmwareUpdateClicked();
    // FORCED_FIRMWARE_NO_RESTORE clears the mark first, so it never shows
    // the contact box for the update started here.
    report(view, DeviceRecoveryView::ForcedFirmwareNoRestore, record);
    // The mark is gone right after that step's report.
    EXPECT_FALSE(view.getFirmwareUpdateProcessStartedInAppDelegate());
    expectState(view, {false, true, true, "Recovery available."});

    // Without an update started here the offer, whatever the last result.
    report(view, DeviceRecoveryView::ForcedFirmware, record);
    expectState(view, {false, true, true, "Recovery available."});
}

// With an application update waiting, every step shows only the application box, and the recovery
// step is not acted on.
TEST_F(FirmwarePagesTest, RecoveryAsksForTheApplicationUpdateFirst)
{
    host.appUpdate = true;
    DeviceRecoveryView view(texts, host);
    // The same view gets three steps in a row. Each one still ends in the application box alone.
    for (int step : {DeviceRecoveryView::Reset, DeviceRecoveryView::ForcedFirmware, DeviceRecoveryView::ContactCenter}) {
        report(view, step, record);
        expectState(view, {true, false, false, ""});
        EXPECT_EQ(view.updateZembrinText().text(), "New app for Vaskel Quillon.\nUpdate now");
        EXPECT_EQ(view.zembrinUpdateText().text(), "\nKeep it in.");
    }
    // The step is not looked at: no recovery check was started.
    EXPECT_TRUE(host.calls.empty());
    // The "zb_update" link is handled and is the only call the host records in this test.
    EXPECT_TRUE(view.clickedOnLink("zb_update"));
    EXPECT_EQ(host.calls, std::vector<std::string>{"application update"});

    // Without a record the device name is empty.
    view.updateView(nullptr);
    // The page was never given a record with a name, so the null refresh leaves it empty.
    EXPECT_EQ(view.deviceName(), "");
}
} // namespace tests_Desktop_test_desktop_firmware_pages
