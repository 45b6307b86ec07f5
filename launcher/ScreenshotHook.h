// Debug aid for documenting and checking the launcher on a display without a
// user: when ZELFWUPD_SCREENSHOT_DIR names a directory, what the screen shows
// of the dialog and of the message box is saved there as "dialog.png" and
// "message.png", and the message box is then confirmed so the run ends by
// itself. Without the variable nothing changes.
#pragma once

// Call once after the application object exists.
void InstallScreenshotHook();
