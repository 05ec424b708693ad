// The Extract dialog: a sorted list of the archive's entry names and the
// commands Extract, Extract All, Close and Exit.
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "cdf_archive.h"
#include "resource.h"
#include "varnow.h"
#if defined(_WIN32)
#include "windows_names.h"
#endif

namespace {

// Dialog state. It must outlive each message, and every start of the
// dialog sets it afresh.
std::FILE *g_archive;        // open from the start until Close, Exit or an output failure
std::uint32_t g_entryCount;  // what the scan found; 0 without an archive
CdfEntry g_currentEntry;     // the entry being extracted

const char kInputFailure[] = "Couldn't open file\nfor input!!!\n";
const char kOutputFailure[] = "Couldn't open file\nfor output!!!\n";

// Room for an item of the list: a stored name, or on Windows the text it
// shows as (its bytes read as Windows-1252), terminating zero included.
#if defined(_WIN32)
constexpr std::size_t kItemSize = kCdfNameTextSize;
#else
constexpr std::size_t kItemSize = sizeof g_currentEntry.name;
#endif

// The boxes are owned by the dialog, so it takes no command while one is
// shown and no command runs inside another.
void ShowFailure(HWND dialog, const char *text) {
    MessageBox(dialog, text, nullptr, MB_ICONSTOP);
}

void CloseArchive() {
    if (g_archive != nullptr) {
        std::fclose(g_archive);
        g_archive = nullptr;
    }
}

void AddToList(const CdfEntry &entry, void *dialog) {
#if defined(_WIN32)
    char text[kItemSize];
    StoredNameToText(entry.name, text);
#else
    const char *text = entry.name;
#endif
    SendDlgItemMessage(static_cast<HWND>(dialog), IDC_ENTRY_LIST, LB_ADDSTRING,
                       0, reinterpret_cast<LPARAM>(text));
}

void StartDialog(HWND dialog) {
    g_entryCount = 0;
    g_archive = OpenArchive(g_archivePath);
    if (g_archive == nullptr) {
        ShowFailure(dialog, kInputFailure);
        return;
    }
    g_entryCount = ScanDirectory(g_archive, AddToList, dialog);
}

// An output failure: report it and close the archive. Later commands find
// no archive and do nothing.
void FailOutput(HWND dialog) {
    ShowFailure(dialog, kOutputFailure);
    CloseArchive();
}

void ExtractSelected(HWND dialog) {
    LRESULT selected =
        SendDlgItemMessage(dialog, IDC_ENTRY_LIST, LB_GETCURSEL, 0, 0);
    if (selected == LB_ERR) {
        return;
    }
    // Items are names of at most 13 bytes (or their text); anything longer
    // is no entry.
    char text[kItemSize];
    LRESULT length = SendDlgItemMessage(dialog, IDC_ENTRY_LIST, LB_GETTEXTLEN,
                                        static_cast<WPARAM>(selected), 0);
    if (length == LB_ERR || length >= static_cast<LRESULT>(sizeof text)) {
        return;
    }
    SendDlgItemMessage(dialog, IDC_ENTRY_LIST, LB_GETTEXT,
                       static_cast<WPARAM>(selected),
                       reinterpret_cast<LPARAM>(text));
#if defined(_WIN32)
    TextToStoredName(text);
#endif
    if (!FindEntry(g_archive, g_entryCount, text, g_currentEntry)) {
        return;
    }
    if (!ExtractEntry(g_archive, g_currentEntry)) {
        FailOutput(dialog);
    }
}

void ExtractAll(HWND dialog) {
    for (std::uint32_t index = 0; index < g_entryCount; ++index) {
        ReadEntry(g_archive, index, g_currentEntry);
        if (!ExtractEntry(g_archive, g_currentEntry)) {
            FailOutput(dialog);
            return;
        }
    }
}

// Runs an extraction command under the busy cursor. Without an open
// archive (it could not be opened, or an output failure closed it) there
// is nothing to extract from.
void RunExtraction(HWND dialog, void (*command)(HWND)) {
    if (g_archive == nullptr) {
        return;
    }
    HCURSOR previous = SetCursor(LoadCursor(nullptr, IDC_WAIT));
    command(dialog);
    SetCursor(previous);
}

void EndWith(HWND dialog, INT_PTR result) {
    CloseArchive();
    EndDialog(dialog, result);
}

} // namespace

extern "C" INT_PTR CALLBACK EXTRACTDLGPROC(HWND dialog, UINT message,
                                          WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG:
        StartDialog(dialog);
        return TRUE;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_EXTRACT:
            RunExtraction(dialog, ExtractSelected);
            return TRUE;
        case IDC_EXTRACT_ALL:
            RunExtraction(dialog, ExtractAll);
            return TRUE;
        case IDC_CLOSE:
        case IDCANCEL:
            EndWith(dialog, 0);
            return TRUE;
        case IDC_EXIT:
            EndWith(dialog, 1);
            return TRUE;
        default:
            return FALSE;
        }
    default:
        return FALSE;
    }
}
