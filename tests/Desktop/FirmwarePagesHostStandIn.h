/*
 * Fixtures placed behind the firmware pages in tests. An English localization covers only the
 * texts those pages look up. A host records each request the pages make and answers their
 * questions from fields the test sets. A test loads kFirmwarePageTexts into its localization,
 * builds the pages over a RecordingFirmwareHost, and then checks the calls list.
 */
#pragma once

// What the firmware pages' tests put behind the pages, on their own and in
// the Qt window: the few texts the pages show, and a host that records what
// the pages ask of it and answers as the test says.

#include "src/GUI/Zembrin2/FirmwarePages.h"

#include <string>
#include <vector>

namespace DesktopTest {

// A raw string literal, so the XML needs no escaping. It holds a single English language whose
// entries carry the keys the pages show.
inline const char* const kFirmwarePageTexts = R"(<?xml version="1.0" encoding="UTF-8"?>
<Localization>
  <Language name="English" ascii_name="English" pv_name="en-US">
    <ESW_ZEMBRIN_UPDATE_NOTIFICATION>New app for {0}.</ESW_ZEMBRIN_UPDATE_NOTIFICATION>
    <UPDATE_NOW>Update now</UPDATE_NOW>
    <FWUPDATE_VERSION>Update {0}</FWUPDATE_VERSION>
    <FW_VERSION>to {0}</FW_VERSION>
    <FWUPDATE_WHATS_NEW>What's new</FWUPDATE_WHATS_NEW>
    <TRANSFER_INFO_DONT_REMOVE_DEVICE>Keep it in.</TRANSFER_INFO_DONT_REMOVE_DEVICE>
    <CONNECT_UPDATE_AVAILABLE_NOTE>Takes a while.</CONNECT_UPDATE_AVAILABLE_NOTE>
    <UPDATEWITHOUTSAVE_BUTTON_CONTINUE>Continue</UPDATEWITHOUTSAVE_BUTTON_CONTINUE>
    <UPDATEWITHOUTSAVE_BUTTON_BACK>Back</UPDATEWITHOUTSAVE_BUTTON_BACK>
    <UPDATEWITHOUTSAVE_WARNING>Not saved.</UPDATEWITHOUTSAVE_WARNING>
    <FW_UPDATE_MANDATORY>Required</FW_UPDATE_MANDATORY>
    <FW_UPDATE_FAILED>Failed.</FW_UPDATE_FAILED>
    <FW_UPDATE_FAILED_TEXT1>Reconnect {0}.</FW_UPDATE_FAILED_TEXT1>
    <FW_UPDATE_FAILED_TEXT2>Then {0} again.</FW_UPDATE_FAILED_TEXT2>
    <FW_UPDATE_COMPLETED>Done.</FW_UPDATE_COMPLETED>
    <FW_UPDATE_RESTORE_FAILED>Settings lost.</FW_UPDATE_RESTORE_FAILED>
    <FW_UPDATE_SETTINGS_RESTORED_LATER>Settings at next connection.</FW_UPDATE_SETTINGS_RESTORED_LATER>
    <INFO_N_MOVES_STORED>{0} moves stored.</INFO_N_MOVES_STORED>
    <INFO_ONE_MOVE_STORED>{0} move stored.</INFO_ONE_MOVE_STORED>
    <FW_RECOVERY_AVAILABLE_NOTE>Recovery available.</FW_RECOVERY_AVAILABLE_NOTE>
    <FW_RECOVERY_NEEDED>Recovery needed.</FW_RECOVERY_NEEDED>
    <FW_RECOVERY_FAILED>Call us.</FW_RECOVERY_FAILED>
  </Language>
</Localization>
)";

// Each action appends a short fixed word to calls and starts nothing. Each query returns a field
// at once, so a test sets the fields before the page asks.
class RecordingFirmwareHost : public Zembrin::FirmwarePagesHost {
public:
    // Distinct entries let a test tell a forced start from a plain one.
    void startFirmwareUpdate(bool force) override { calls.push_back(force ? "update forced" : "update"); }
    void showEmailAddressView() override { calls.push_back("connect page"); }
    // Returns updateShowedFailure exactly as the test set it and records nothing.
    bool getFirmwareUpdatedSuccesfully() override { return updateShowedFailure; }
    void deviceRecovery() override { calls.push_back("recovery check"); }
    // Defaults to false, so no application update is offered unless the test turns it on.
    bool applicationUpdateAvailable() override { return appUpdate; }
    void startApplicationUpdate() override { calls.push_back("application update"); }

    // Requests in the order the pages made them; never cleared by this class.
    std::vector<std::string> calls;
    bool appUpdate = false;
    bool updateShowedFailure = false;
};

} // namespace DesktopTest
