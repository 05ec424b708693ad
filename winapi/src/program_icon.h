// The program's icon on every window of the program.
#ifndef CDF_WINAPI_PROGRAM_ICON_H
#define CDF_WINAPI_PROGRAM_ICON_H

namespace winapi {

// Sets the program's icon resource 1 (Qt resources under :/icons/1, one
// image per size) on the application, once, so that the dialogs, the
// file-open dialog and the message boxes all carry it rather than Qt's
// own; and names the program's desktop entry, through which a desktop
// finds the icon installed in the icon theme. A program without the
// resource keeps Qt's icon.
void UseProgramIcon();

} // namespace winapi

#endif
