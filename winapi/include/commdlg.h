// Our stand-in for the file-open dialog of the Windows common dialogs: a
// dialog of plain Qt widgets (winapi/src/open_file.cpp).
#ifndef CDF_WINAPI_COMMDLG_H
#define CDF_WINAPI_COMMDLG_H

#include <windows.h>

typedef UINT_PTR(CALLBACK *LPOFNHOOKPROC)(HWND, UINT, WPARAM, LPARAM);

// The request for one run of the file-open dialog.
typedef struct tagOFN {
    DWORD lStructSize;          // sizeof(OPENFILENAME)
    HWND hwndOwner;             // owner window, or null
    HINSTANCE hInstance;        // not used
    LPCSTR lpstrFilter;         // pairs of description and pattern, then a zero
    LPSTR lpstrCustomFilter;    // not used
    DWORD nMaxCustFilter;       // not used
    DWORD nFilterIndex;         // 1-based pair shown first
    LPSTR lpstrFile;            // initial file name in, chosen full path out
    DWORD nMaxFile;             // size of lpstrFile in bytes
    LPSTR lpstrFileTitle;       // chosen file name without folder, or null
    DWORD nMaxFileTitle;        // size of lpstrFileTitle in bytes
    LPCSTR lpstrInitialDir;     // folder to open in; null: the working directory
    LPCSTR lpstrTitle;          // caption; null: "Open"
    DWORD Flags;                // OFN_*
    WORD nFileOffset;           // out: offset of the file name in lpstrFile
    WORD nFileExtension;        // out: offset of the extension in lpstrFile
    LPCSTR lpstrDefExt;         // appended to a typed name without extension
    LPARAM lCustData;           // not used
    LPOFNHOOKPROC lpfnHook;     // not supported
    LPCSTR lpTemplateName;      // not supported
} OPENFILENAME, *LPOPENFILENAME;

#define OFN_READONLY 0x00000001
#define OFN_HIDEREADONLY 0x00000004
#define OFN_NOCHANGEDIR 0x00000008
#define OFN_PATHMUSTEXIST 0x00000800
#define OFN_FILEMUSTEXIST 0x00001000

// Results of CommDlgExtendedError.
#define CDERR_STRUCTSIZE 0x0001
#define CDERR_INITIALIZATION 0x0002
#define FNERR_BUFFERTOOSMALL 0x3003

// Shows the file-open dialog. Nonzero when the user chose a file, whose full
// path (local 8-bit encoding) then stands zero-terminated in lpstrFile; zero
// when the user cancelled. A path that does not fit in nMaxFile bytes is
// refused inside the dialog, which stays open. Unless
// OFN_NOCHANGEDIR is set, a choice makes the chosen file's folder the working
// directory.
BOOL GetOpenFileName(LPOPENFILENAME request);

// Why the last GetOpenFileName returned zero: 0 for a cancel. Tests only.
DWORD CommDlgExtendedError();

#endif
