// Our stand-in for the pieces of the Windows USER interface that varnow uses:
// types, message and style numbers, dialogs, list boxes, message boxes and
// cursors. The implementation (winapi/src) runs them over Qt 6 Widgets.
//
// What is marked "tests only" is there for the tests and benchmarks of
// the platform (they select list items, count them, look at controls); the
// program's own code does not use it.
//
// Numbers are those of the Windows API; the list box messages have the
// Windows 3.1 numbers (WM_USER + n). Strings are narrow: text given to the
// dialogs and message boxes is in the local 8-bit encoding, except list box
// items: a list box keeps each item's bytes and gives them back exactly as
// they were added, and shows them as UTF-8 when they are valid UTF-8, else
// as Windows-1252, with control characters as visible symbols.
//
// Every function may be called from a command of a dialog procedure, which
// the dialog manager runs beside the GUI thread (winapi/src/gui_thread.h).
#ifndef CDF_WINAPI_WINDOWS_H
#define CDF_WINAPI_WINDOWS_H

#include <cstdint>

// Basic types.
typedef int BOOL;
typedef unsigned char BYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
typedef unsigned int UINT;
typedef long LONG;
typedef char *LPSTR;
typedef const char *LPCSTR;
typedef std::intptr_t INT_PTR;
typedef std::uintptr_t UINT_PTR;
typedef std::intptr_t LONG_PTR;
typedef std::uintptr_t ULONG_PTR;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;

#define TRUE 1
#define FALSE 0

// Calling conventions mean nothing on this platform.
#define WINAPI
#define CALLBACK

// Handles: distinct pointer types that only the platform looks into.
struct HWND__;
struct HINSTANCE__;
struct HCURSOR__;
typedef HWND__ *HWND;
typedef HINSTANCE__ *HINSTANCE;
typedef HCURSOR__ *HCURSOR;

typedef INT_PTR(CALLBACK *DLGPROC)(HWND, UINT, WPARAM, LPARAM);

typedef struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT, *LPRECT;

typedef ULONG_PTR DWORD_PTR;

#define LOWORD(l) (static_cast<WORD>(static_cast<DWORD_PTR>(l) & 0xFFFF))
#define HIWORD(l) (static_cast<WORD>((static_cast<DWORD_PTR>(l) >> 16) & 0xFFFF))
#define MAKEWPARAM(low, high)                                                  \
    (static_cast<WPARAM>(static_cast<DWORD>(static_cast<WORD>(low)) |          \
                         static_cast<DWORD>(static_cast<WORD>(high)) << 16))

// A resource or cursor number in place of a name.
#define MAKEINTRESOURCE(i) (reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define IS_INTRESOURCE(p) ((reinterpret_cast<ULONG_PTR>(p) >> 16) == 0)

// Messages.
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_USER 0x0400

// Command ids that the dialog manager sends.
#define IDOK 1
#define IDCANCEL 2

// Window styles.
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_DLGFRAME 0x00400000L
#define WS_VSCROLL 0x00200000L
#define WS_HSCROLL 0x00100000L
#define WS_SYSMENU 0x00080000L
#define WS_GROUP 0x00020000L
#define WS_TABSTOP 0x00010000L
#define WS_MINIMIZEBOX 0x00020000L
#define WS_MAXIMIZEBOX 0x00010000L

// Dialog styles.
#define DS_MODALFRAME 0x80L
#define DS_SETFONT 0x40L
#define DS_CENTER 0x0800L

// Push buttons and their notification.
#define BS_PUSHBUTTON 0x0L
#define BS_DEFPUSHBUTTON 0x1L
#define BN_CLICKED 0

// List boxes: styles, messages, results and notifications.
#define LBS_NOTIFY 0x0001L
#define LBS_SORT 0x0002L
#define LBS_NOINTEGRALHEIGHT 0x0100L
#define LB_ADDSTRING (WM_USER + 1)
#define LB_SETCURSEL (WM_USER + 7) // tests only
#define LB_GETCURSEL (WM_USER + 9)
#define LB_GETTEXT (WM_USER + 10)
#define LB_GETTEXTLEN (WM_USER + 11)
#define LB_GETCOUNT (WM_USER + 12) // tests only
#define LB_OKAY 0
#define LB_ERR (-1)
#define LB_ERRSPACE (-2)
#define LBN_SELCHANGE 1
#define LBN_DBLCLK 2

// Message boxes: one OK button, and the icons.
#define MB_OK 0x0000L
#define MB_ICONHAND 0x0010L
#define MB_ICONQUESTION 0x0020L
#define MB_ICONEXCLAMATION 0x0030L
#define MB_ICONASTERISK 0x0040L
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONINFORMATION MB_ICONASTERISK

// Show flag handed to WinMain.
#define SW_SHOWDEFAULT 10

// Cursors of the system.
#define IDC_ARROW MAKEINTRESOURCE(32512)
#define IDC_WAIT MAKEINTRESOURCE(32514)

// Entry point of the program, which it defines; main calls it.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine,
                   int show);

// Runs the modal dialog of template `name` with procedure `procedure` and
// returns the value given to EndDialog, or -1 when the dialog cannot be made.
INT_PTR DialogBox(HINSTANCE instance, LPCSTR name, HWND owner,
                  DLGPROC procedure);

// Ends the dialog once its procedure returns; DialogBox returns `result`.
BOOL EndDialog(HWND dialog, INT_PTR result);

// The control `id` of a dialog, or null. Tests only.
HWND GetDlgItem(HWND dialog, int id);

// Sends a message to the control `id` of a dialog; 0 when there is none.
LRESULT SendDlgItemMessage(HWND dialog, int id, UINT message, WPARAM wParam,
                           LPARAM lParam);

// Shows a modal message box and returns the id of the button pressed (IDOK),
// or 0 when the box cannot be shown. A null caption shows "Error".
int MessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

// Cursors: LoadCursor takes null and a system cursor number; SetCursor shows
// a cursor over the program's windows and returns the one shown before.
HCURSOR LoadCursor(HINSTANCE instance, LPCSTR name);
HCURSOR SetCursor(HCURSOR cursor);
HCURSOR GetCursor(); // tests only

// Makes `path` the working directory; FALSE when it cannot.
BOOL SetCurrentDirectoryA(LPCSTR path);
// Writes the working directory's full path into `buffer` of `size` bytes
// and returns its length; when it does not fit, returns the size it needs
// (its zero counted), and 0 on failure. The path is the one that
// SetCurrentDirectoryA was given last, as long as it still leads to the
// working directory (through symbolic links, say); otherwise the
// directory's real path.
DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer);

#endif
