// The Extract dialog: a sorted list of the archive's entry names and the
// commands Extract, Extract All, Close and Exit.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#if defined(_WIN32)
#include <algorithm>
#include <string>
#include <vector>
#endif

#include "cdf_archive.h"
#include "cdf_process.h"
#include "resource.h"
#include "varnow.h"
#include "window_look.h"
#if defined(_WIN32)
#include "windows_names.h"
#endif

namespace {

// Dialog state. It must outlive each message, and every start of the
// dialog sets it afresh.
std::FILE *g_archive;        // open from the start until Close, Exit or an output failure
std::uint32_t g_entryCount;  // what the scan found; 0 without an archive
CdfEntry g_currentEntry;     // the entry being extracted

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
    MessageBoxOver(dialog, text, nullptr, MB_ICONSTOP);
}

void CloseArchive() {
    if (g_archive != nullptr) {
        std::fclose(g_archive);
        g_archive = nullptr;
    }
}

#if defined(_WIN32)
// One name on its way into the list: its text, and its sort key in the
// list's own collation (the user's locale, ignoring case), so that the
// names can be put in the list's order before they go in.
struct PendingItem {
    std::string key;
    char text[kItemSize];
};

// What the scan's visitor fills. Adding 100,000 names to a sorted list
// box in directory order took 9.3 s under Wine, nearly all of it spent
// moving the items behind each new one; added in the list's order with
// redrawing off, each lands at the end (see bench/README.md).
struct Filling {
    HWND dialog;
    std::vector<PendingItem> items = {};
};

std::string SortKey(const char *text) {
    wchar_t wide[kItemSize];
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, wide, static_cast<int>(kItemSize)) == 0) {
        return text;
    }
    const DWORD flags = LCMAP_SORTKEY | NORM_IGNORECASE;
    int size = LCMapStringW(LOCALE_USER_DEFAULT, flags, wide, -1, nullptr, 0);
    std::string key(static_cast<std::size_t>(std::max(size, 0)), '\0');
    if (size <= 0 || LCMapStringW(LOCALE_USER_DEFAULT, flags, wide, -1,
                                  reinterpret_cast<LPWSTR>(key.data()), size) == 0) {
        return text;
    }
    return key;
}

void AddToList(const CdfEntry &entry, void *context) {
    auto *filling = static_cast<Filling *>(context);
    PendingItem &item = filling->items.emplace_back();
    StoredNameToText(entry.name, item.text);
    item.key = SortKey(item.text);
}

// Adds the gathered names in the list's order; the list still sorts them,
// so an order that differs somewhere only costs time.
void FillList(Filling &filling) {
    std::stable_sort(filling.items.begin(), filling.items.end(),
                     [](const PendingItem &a, const PendingItem &b) { return a.key < b.key; });
    HWND list = GetDlgItem(filling.dialog, IDC_ENTRY_LIST);
    SendMessage(list, LB_INITSTORAGE, filling.items.size(),
                static_cast<LPARAM>(filling.items.size() * kItemSize));
    SendMessage(list, WM_SETREDRAW, FALSE, 0);
    for (const PendingItem &item : filling.items) {
        SendMessage(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item.text));
    }
    SendMessage(list, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(list, nullptr, TRUE);
}

#else
// Our list box keeps its items in a tree: any order of arrival is as fast.
struct Filling {
    HWND dialog;
};

void AddToList(const CdfEntry &entry, void *context) {
    SendDlgItemMessage(static_cast<Filling *>(context)->dialog, IDC_ENTRY_LIST, LB_ADDSTRING,
                       0, reinterpret_cast<LPARAM>(entry.name));
}

void FillList(Filling &) {}
#endif

void StartDialog(HWND dialog) {
    ShowProgramIcon(dialog);
    g_entryCount = 0;
    g_archive = OpenArchive(g_archivePath);
    if (g_archive == nullptr) {
        ShowFailure(dialog, kArchiveInputFailure);
        return;
    }
    HCURSOR previous = SetCursor(LoadCursor(nullptr, IDC_WAIT));
    Filling filling{dialog};
    g_entryCount = ScanDirectory(g_archive, AddToList, &filling);
    FillList(filling);
    SetCursor(previous);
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

#if defined(_WIN32)
void UseReplacementFolder(bool) {}
#else
// While Extract All runs, files it replaces go through a private folder of
// the command's thread inside the working directory, as cdf and varno
// replace them: in a large folder that changes one name there per file
// rather than three (100,000 replacements of 64-byte files on ext4: 6.5 s
// beside their targets, 4.6 s so). The folder goes when the command ends,
// before any message, so that none of ours stays beside the user's files
// while the program lives on.
void UseReplacementFolder(bool on) { cdf_platform_io::UsePrivateFolders(on); }
#endif

// Every entry in directory order, stopping at the first that cannot be
// written; false then. The archive file is looked at once for the run, and
// small entries are read a block at a time.
bool ExtractEach() {
    CdfArchiveFile file;
    for (std::uint32_t index = 0; index < g_entryCount; ++index) {
        ReadEntry(g_archive, index, g_currentEntry);
        if (ExtractEntryWithProgress(g_archive, g_currentEntry, kCdfReplaceExisting, nullptr,
                                     nullptr, file) != kCdfExtracted) {
            return false;
        }
    }
    return true;
}

void ExtractAll(HWND dialog) {
    UseReplacementFolder(true);
    bool done = ExtractEach();
    UseReplacementFolder(false);
    if (!done) {
        FailOutput(dialog);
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
        // No button is a default one, so the dialog manager sends IDOK for
        // Enter only while the list has the focus: it extracts the
        // selected entry, as a double click on it does.
        case IDOK:
            RunExtraction(dialog, ExtractSelected);
            return TRUE;
        case IDC_ENTRY_LIST:
            if (HIWORD(wParam) == LBN_DBLCLK) {
                RunExtraction(dialog, ExtractSelected);
                return TRUE;
            }
            return FALSE;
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
