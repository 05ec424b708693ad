// The Extract dialog as Windows runs it: DialogBox on dialog resource 200
// with EXTRACTDLGPROC, in the main thread, driven from a second thread the
// way a user drives it: clicks on the buttons, keys, double clicks in the
// list. The driver reads the list with LB_GETCOUNT and LB_GETTEXT, finds each
// message box among the dialog thread's windows, reads its text and presses
// its OK button.
//
// A driver step posts its input to the dialog thread, then waits until that
// thread has taken every message posted before a marker of its own: the
// input has then been handled, or a message box of it is up.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cdf_builder.h"
#include "resource.h"
#include "varnow.h"
#include "win_check.h"
#include "win_files.h"
#include "win_ui.h"

using cdftest::BuildArchive;
using cdftest::PackFiles;
using wincheck::Check;
using wincheck::CheckEq;
using wincheck::ClassOf;
using wincheck::TextOf;
using Files = std::map<std::string, std::string>;

namespace {

constexpr DWORD kPatience = 10000; // ms to wait for the dialog thread
constexpr UINT kMarker = WM_APP + 1;

DWORD g_dialogThread;
std::atomic<LPARAM> g_markerTaken{0};
HANDLE g_dialogEnded; // set once DialogBox has returned

// Sees every message the dialog thread takes from its queue, in whichever
// modal loop; notes the markers.
LRESULT CALLBACK WatchQueue(int code, WPARAM removed, LPARAM message) {
    const MSG *msg = reinterpret_cast<const MSG *>(message);
    if (code == HC_ACTION && removed == PM_REMOVE && msg->message == kMarker) {
        g_markerTaken = msg->lParam;
    }
    return CallNextHookEx(nullptr, code, removed, message);
}

[[noreturn]] void GiveUp(const char *what) {
    std::fprintf(stderr, "[%s] giving up: %s\n", wincheck::g_context.c_str(), what);
    std::fflush(stderr);
    ExitProcess(1);
}

// The dialog windows (class #32770) of the dialog thread: the Extract dialog,
// which holds the list, and any message box.
std::vector<HWND> DialogWindows() {
    std::vector<HWND> found;
    EnumThreadWindows(
        g_dialogThread,
        [](HWND window, LPARAM list) {
            if (ClassOf(window) == "#32770") {
                reinterpret_cast<std::vector<HWND> *>(list)->push_back(window);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

HWND FindExtractDialog() {
    for (HWND window : DialogWindows()) {
        if (GetDlgItem(window, IDC_ENTRY_LIST) != nullptr) {
            return window;
        }
    }
    return nullptr;
}

HWND FindMessageBox() {
    for (HWND window : DialogWindows()) {
        if (GetDlgItem(window, IDC_ENTRY_LIST) == nullptr) {
            return window;
        }
    }
    return nullptr;
}

// What a message box showed.
struct Box {
    std::string caption;
    std::string text;
    bool stopIcon = false;
    std::vector<int> buttons;    // ids of its buttons
    bool dialogVisible = false;  // the Extract dialog, while the box was up
    bool dialogEnabled = false;
};

Box ReadBox(HWND box, HWND dialog) {
    Box read;
    read.caption = TextOf(box);
    read.dialogVisible = IsWindowVisible(dialog) != FALSE;
    read.dialogEnabled = IsWindowEnabled(dialog) != FALSE;
    HICON stop = LoadIcon(nullptr, IDI_HAND);
    for (HWND child = GetWindow(box, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
        std::string kind = ClassOf(child);
        LONG style = GetWindowLongA(child, GWL_STYLE);
        if (kind == "Button") {
            read.buttons.push_back(GetDlgCtrlID(child));
        } else if (kind == "Static" && (style & SS_TYPEMASK) == SS_ICON) {
            read.stopIcon =
                reinterpret_cast<HICON>(SendMessageA(child, STM_GETICON, 0, 0)) == stop;
        } else if (kind == "Static") {
            read.text = TextOf(child);
        }
    }
    return read;
}

// One run of the dialog, as the driver sees it.
class Driver {
public:
    // Waits for the dialog window, which exists before WM_INITDIALOG.
    Driver() {
        for (DWORD waited = 0; (dialog_ = FindExtractDialog()) == nullptr; waited += 10) {
            if (waited > kPatience) {
                GiveUp("no Extract dialog");
            }
            Sleep(10);
        }
        list_ = GetDlgItem(dialog_, IDC_ENTRY_LIST);
    }

    HWND dialog() const { return dialog_; }
    HWND list() const { return list_; }

    // Waits until the dialog thread has handled everything posted so far;
    // answers each message box on the way with OK and returns what they
    // showed.
    std::vector<Box> Settle() {
        std::vector<Box> boxes;
        for (;;) {
            LPARAM marker = ++markers_;
            if (!PostMessageA(dialog_, kMarker, 0, marker)) {
                GiveUp("the dialog is gone");
            }
            for (DWORD waited = 0; g_markerTaken != marker; waited += 5) {
                if (waited > kPatience) {
                    GiveUp("the dialog thread takes no messages");
                }
                Sleep(5);
            }
            HWND box = FindMessageBox();
            if (box == nullptr) {
                return boxes;
            }
            boxes.push_back(ReadBox(box, dialog_));
            if (boxes.size() > 5) {
                GiveUp("message boxes keep coming");
            }
            PostMessageA(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
            for (DWORD waited = 0; IsWindow(box); waited += 5) {
                if (waited > kPatience) {
                    GiveUp("the message box stays");
                }
                Sleep(5);
            }
        }
    }

    std::vector<Box> Click(int id) {
        PostMessageA(GetDlgItem(dialog_, id), BM_CLICK, 0, 0);
        return Settle();
    }

    std::vector<Box> Command(WPARAM wParam) {
        PostMessageA(dialog_, WM_COMMAND, wParam, 0);
        return Settle();
    }

    // A key pressed and released on the control that has the focus.
    std::vector<Box> Key(WPARAM key) {
        HWND target = Focus();
        PostMessageA(target, WM_KEYDOWN, key, 1);
        PostMessageA(target, WM_KEYUP, key, 0xC0000001);
        return Settle();
    }

    // Alt held with a letter: the access key of a button.
    std::vector<Box> AltKey(char letter) {
        PostMessageA(Focus(), WM_SYSCHAR, static_cast<WPARAM>(letter), 1 << 29);
        return Settle();
    }

    std::vector<Box> DoubleClick(int item) {
        RECT box;
        SendMessageA(list_, LB_GETITEMRECT, static_cast<WPARAM>(item),
                     reinterpret_cast<LPARAM>(&box));
        LPARAM at = MAKELPARAM(box.left + 5, (box.top + box.bottom) / 2);
        PostMessageA(list_, WM_LBUTTONDOWN, MK_LBUTTON, at);
        PostMessageA(list_, WM_LBUTTONUP, 0, at);
        PostMessageA(list_, WM_LBUTTONDBLCLK, MK_LBUTTON, at);
        PostMessageA(list_, WM_LBUTTONUP, 0, at);
        return Settle();
    }

    std::vector<Box> FocusList() {
        PostMessageA(dialog_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(list_), TRUE);
        return Settle();
    }

    void Select(int item) {
        SendMessageA(list_, LB_SETCURSEL, static_cast<WPARAM>(item), 0);
    }

    int Selected() const {
        return static_cast<int>(SendMessageA(list_, LB_GETCURSEL, 0, 0));
    }

    // The list's items in the list's order.
    std::vector<std::string> Items() const {
        std::vector<std::string> items;
        LRESULT count = SendMessageA(list_, LB_GETCOUNT, 0, 0);
        for (LRESULT i = 0; i < count; ++i) {
            char text[256] = {};
            LRESULT length = SendMessageA(list_, LB_GETTEXTLEN, static_cast<WPARAM>(i), 0);
            if (length >= 0 && length < static_cast<LRESULT>(sizeof text)) {
                SendMessageA(list_, LB_GETTEXT, static_cast<WPARAM>(i),
                             reinterpret_cast<LPARAM>(text));
            }
            items.push_back(text);
        }
        return items;
    }

    int IndexOf(const std::string &item) const {
        std::vector<std::string> items = Items();
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i] == item) {
                return static_cast<int>(i);
            }
        }
        GiveUp(("no list item " + item).c_str());
    }

    HWND Focus() const {
        GUITHREADINFO info = {};
        info.cbSize = sizeof info;
        GetGUIThreadInfo(g_dialogThread, &info);
        return info.hwndFocus;
    }

    // Posts the input that should end the dialog and waits until it has.
    void End(UINT message, WPARAM wParam, HWND target = nullptr) {
        PostMessageA(target != nullptr ? target : dialog_, message, wParam, 0);
        if (WaitForSingleObject(g_dialogEnded, kPatience) != WAIT_OBJECT_0) {
            GiveUp("the dialog does not end");
        }
    }

private:
    HWND dialog_ = nullptr;
    HWND list_ = nullptr;
    LPARAM markers_ = 0;
};

// One scenario: an archive (or none), the folders that stand in the work
// folder before, and the steps of the driver.
struct Scenario {
    const char *name;
    bool archiveExists;
    std::string archive;
    std::vector<std::string> folders;
    void (*drive)(Driver &, const std::string &work);
    INT_PTR result; // what DialogBox must return
};

const std::string kBinary("\x00\x0A\x0D\x1A\xFF", 5);

void CheckNoBoxes(const std::vector<Box> &boxes, const char *after) {
    CheckEq(boxes.size(), std::size_t{0}, after);
}

void CheckOneFailureBox(const std::vector<Box> &boxes, const char *text) {
    if (!CheckEq(boxes.size(), std::size_t{1}, "message boxes")) {
        return;
    }
    const Box &box = boxes[0];
    CheckEq(box.text, text, "message box text");
    CheckEq(box.caption, "Error", "message box caption");
    Check(box.stopIcon, "message box shows the stop icon");
    CheckEq(box.buttons, std::vector<int>{IDOK}, "message box buttons");
}

// The box comes before the dialog shows; then an empty list whose commands
// do nothing; Close ends the dialog with 0.
void ArchiveThatCannotBeOpened(Driver &driver, const std::string &work) {
    std::vector<Box> boxes = driver.Settle();
    CheckOneFailureBox(boxes, "Couldn't open file\nfor input!!!\n");
    if (!boxes.empty()) {
        Check(!boxes[0].dialogVisible, "the dialog is hidden behind the first box");
    }
    Check(IsWindowVisible(driver.dialog()) != FALSE, "the dialog shows afterwards");
    CheckEq(driver.Items(), std::vector<std::string>{}, "list");
    CheckNoBoxes(driver.Click(IDC_EXTRACT), "Extract");
    CheckNoBoxes(driver.Click(IDC_EXTRACT_ALL), "Extract All");
    CheckEq(wincheck::FilesIn(work), Files{}, "files");
    driver.End(WM_COMMAND, IDC_CLOSE);
}

// No message, an empty list; focus starts at Extract and Tab moves through
// the four buttons and the list, in the template's order; the window
// menu's Close ends the dialog with 0.
void ArchiveWithoutEntries(Driver &driver, const std::string &work) {
    CheckNoBoxes(driver.Settle(), "start");
    CheckEq(driver.Items(), std::vector<std::string>{}, "list");
    HWND extract = GetDlgItem(driver.dialog(), IDC_EXTRACT);
    Check(driver.Focus() == extract, "Extract has the focus at the start");
    std::vector<int> order;
    for (int step = 0; step < 5; ++step) {
        CheckNoBoxes(driver.Key(VK_TAB), "Tab");
        order.push_back(GetDlgCtrlID(driver.Focus()));
    }
    CheckEq(order,
            std::vector<int>{IDC_EXTRACT_ALL, IDC_CLOSE, IDC_EXIT, IDC_ENTRY_LIST, IDC_EXTRACT},
            "focus after each Tab");
    CheckNoBoxes(driver.Key(VK_RETURN), "Enter in an empty list");
    CheckNoBoxes(driver.Click(IDC_EXTRACT_ALL), "Extract All");
    CheckEq(wincheck::FilesIn(work), Files{}, "files");
    driver.End(WM_SYSCOMMAND, SC_CLOSE);
}

// The list sorted; a double click and Enter in the list extract the item
// they are on; Extract of the selected item, by button, by a command whose
// high word is not 0, and again over a longer file; Extract All by its
// access key; Escape ends the dialog with 0.
void ListAndExtract(Driver &driver, const std::string &work) {
    CheckNoBoxes(driver.Settle(), "start");
    CheckEq(driver.Items(),
            std::vector<std::string>{"alpha.bin", "bravo", "Mike", "ZULU.TXT"}, "list");
    CheckNoBoxes(driver.Click(IDC_EXTRACT), "Extract with nothing selected");
    CheckEq(wincheck::FilesIn(work), Files{}, "files after Extract with nothing selected");

    CheckNoBoxes(driver.DoubleClick(driver.IndexOf("Mike")), "double click");
    CheckEq(driver.Selected(), driver.IndexOf("Mike"), "selected after the double click");
    CheckEq(wincheck::FilesIn(work), Files{{"Mike", ""}}, "files after the double click");
    driver.Select(driver.IndexOf("bravo"));
    CheckNoBoxes(driver.FocusList(), "focus to the list");
    Check(driver.Focus() == driver.list(), "the list has the focus");
    CheckNoBoxes(driver.Key(VK_RETURN), "Enter in the list");
    Check(IsWindow(driver.dialog()) != FALSE, "the dialog stays after Enter");
    CheckEq(wincheck::FilesIn(work), Files{{"Mike", ""}, {"bravo", "bravo data"}},
            "files after Enter in the list");
    DeleteFileA((work + "\\Mike").c_str());
    DeleteFileA((work + "\\bravo").c_str());

    driver.Select(driver.IndexOf("alpha.bin"));
    CheckNoBoxes(driver.Click(IDC_EXTRACT), "Extract");
    CheckEq(wincheck::FilesIn(work), Files{{"alpha.bin", kBinary}}, "files after Extract");

    std::string alpha = work + "\\alpha.bin";
    Check(cdftest::WriteBytes(alpha, std::string(100, 'x')), "longer file written");
    CheckNoBoxes(driver.Click(IDC_EXTRACT), "Extract again");
    CheckEq(wincheck::FilesIn(work), Files{{"alpha.bin", kBinary}}, "files after Extract again");

    // The id is the low word; the high word carries the kind of source.
    DeleteFileA(alpha.c_str());
    CheckNoBoxes(driver.Command(MAKEWPARAM(IDC_EXTRACT, 1)), "Extract command");
    CheckEq(wincheck::FilesIn(work), Files{{"alpha.bin", kBinary}},
            "files after the Extract command");

    CheckNoBoxes(driver.AltKey('a'), "Alt+A");
    CheckEq(wincheck::FilesIn(work),
            Files{{"ZULU.TXT", "zulu\r\n"}, {"alpha.bin", kBinary}, {"Mike", ""},
                  {"bravo", "bravo data"}},
            "files after Extract All");
    driver.End(WM_KEYDOWN, VK_ESCAPE, driver.Focus());
}

// The keyboard alone: Tab from Extract to the list, an arrow key selects,
// Alt+X extracts; Tab back to the list, another arrow and Enter extract
// the next item; Alt+A extracts all, Escape closes.
void KeyboardAlone(Driver &driver, const std::string &work) {
    CheckNoBoxes(driver.Settle(), "start");
    for (int step = 0; step < 4; ++step) {
        CheckNoBoxes(driver.Key(VK_TAB), "Tab");
    }
    Check(driver.Focus() == driver.list(), "four Tabs reach the list");
    CheckNoBoxes(driver.Key(VK_DOWN), "Down");
    int first = driver.Selected();
    if (!Check(first >= 0 && first < 3, "Down selects an item")) {
        return driver.End(WM_COMMAND, IDC_CLOSE);
    }
    std::vector<std::string> items = driver.Items();
    std::map<std::string, std::string> data = {
        {"alpha.bin", kBinary}, {"bravo", "bravo data"}, {"Mike", ""}, {"ZULU.TXT", "zulu\r\n"}};
    CheckNoBoxes(driver.AltKey('x'), "Alt+X");
    std::string name = items[static_cast<std::size_t>(first)];
    CheckEq(wincheck::FilesIn(work), Files{{name, data[name]}}, "files after Alt+X");
    // An access key moves the focus to its button, as on any dialog.
    Check(driver.Focus() == GetDlgItem(driver.dialog(), IDC_EXTRACT), "Alt+X focuses Extract");
    for (int step = 0; step < 4; ++step) {
        CheckNoBoxes(driver.Key(VK_TAB), "Tab back to the list");
    }
    CheckEq(driver.Selected(), first, "the list keeps its selection");
    CheckNoBoxes(driver.Key(VK_DOWN), "Down again");
    CheckEq(driver.Selected(), first + 1, "Down moves to the next item");
    CheckNoBoxes(driver.Key(VK_RETURN), "Enter");
    std::string next = items[static_cast<std::size_t>(first + 1)];
    CheckEq(wincheck::FilesIn(work), Files{{name, data[name]}, {next, data[next]}},
            "files after Enter");
    CheckNoBoxes(driver.AltKey('a'), "Alt+A");
    CheckEq(wincheck::FilesIn(work), Files(data.begin(), data.end()), "files after Alt+A");
    driver.End(WM_KEYDOWN, VK_ESCAPE, driver.Focus());
}

// Extract All in directory order, stopping at the entry whose file cannot be
// made: one message, the list stays, the later entry is not written, and the
// commands do nothing more. Exit still ends the dialog, with 1.
void ExtractAllStopsAtAFailure(Driver &driver, const std::string &work) {
    CheckNoBoxes(driver.Settle(), "start");
    std::vector<std::string> list = {"alpha.bin", "Blocked", "Mike", "ZULU.TXT"};
    CheckEq(driver.Items(), list, "list");
    std::vector<Box> boxes = driver.Click(IDC_EXTRACT_ALL);
    CheckOneFailureBox(boxes, "Couldn't open file\nfor output!!!\n");
    if (!boxes.empty()) {
        Check(!boxes[0].dialogEnabled, "the dialog takes no input while the box is up");
    }
    Files written = {{"ZULU.TXT", "zulu\r\n"},
                     {"alpha.bin", kBinary},
                     {"Blocked", wincheck::kNotRegular}};
    CheckEq(wincheck::FilesIn(work), written, "files after Extract All");
    CheckEq(driver.Items(), list, "list after the failure");
    CheckNoBoxes(driver.Click(IDC_EXTRACT_ALL), "Extract All after the failure");
    driver.Select(driver.IndexOf("Mike"));
    CheckNoBoxes(driver.Click(IDC_EXTRACT), "Extract after the failure");
    CheckEq(wincheck::FilesIn(work), written, "files after the later commands");
    driver.End(WM_COMMAND, IDC_EXIT);
}

// Two entries whose names differ in case: both listed; Extract on either
// writes the first one's data under its stored name. (Extract All would
// write both into one file: Windows file names ignore case.) Exit as a
// command with a high word ends the dialog with 1.
void NamesThatDifferInCase(Driver &driver, const std::string &work) {
    CheckNoBoxes(driver.Settle(), "start");
    std::vector<std::string> items = driver.Items();
    CheckEq(items.size(), std::size_t{2}, "list items");
    for (const char *item : {"ALPHA.BIN", "Alpha.bin"}) {
        driver.Select(driver.IndexOf(item));
        CheckNoBoxes(driver.Click(IDC_EXTRACT), item);
        CheckEq(wincheck::FilesIn(work), Files{{"Alpha.bin", "first"}}, item);
    }
    driver.End(WM_COMMAND, MAKEWPARAM(IDC_EXIT, 1));
}

const std::string kFour = PackFiles(
    {{"ZULU.TXT", "zulu\r\n"}, {"alpha.bin", kBinary}, {"Mike", ""}, {"bravo", "bravo data"}});

const Scenario kScenarios[] = {
    {"archive that cannot be opened", false, "", {}, ArchiveThatCannotBeOpened, 0},
    {"archive without entries", true, BuildArchive({{"_x", 100, 0, ""}}), {},
     ArchiveWithoutEntries, 0},
    {"list and extract", true, kFour, {}, ListAndExtract, 0},
    {"keyboard alone", true, kFour, {}, KeyboardAlone, 0},
    {"Extract All stops at a failure", true,
     PackFiles({{"ZULU.TXT", "zulu\r\n"}, {"alpha.bin", kBinary}, {"Blocked", "b"},
                {"Mike", "m"}}),
     {"Blocked"}, ExtractAllStopsAtAFailure, 1},
    {"names that differ in case", true,
     PackFiles({{"Alpha.bin", "first"}, {"ALPHA.BIN", "second"}}), {},
     NamesThatDifferInCase, 1},
};

const Scenario *g_scenario;
std::string g_work;

DWORD WINAPI Drive(void *) {
    Driver driver;
    g_scenario->drive(driver, g_work);
    return 0;
}

void Run(const Scenario &scenario) {
    wincheck::g_context = scenario.name;
    wincheck::ScratchDir dir;
    std::string archive = dir / "A.CDF";
    g_work = dir / "work";
    CreateDirectoryA(g_work.c_str(), nullptr);
    for (const std::string &folder : scenario.folders) {
        CreateDirectoryA((g_work + "\\" + folder).c_str(), nullptr);
    }
    if (scenario.archiveExists && !cdftest::WriteBytes(archive, scenario.archive)) {
        GiveUp("cannot write the archive");
    }
    // The dialog extracts into the working directory.
    SetCurrentDirectoryA(g_work.c_str());
    std::snprintf(g_archivePath, sizeof g_archivePath, "%s", archive.c_str());

    g_scenario = &scenario;
    ResetEvent(g_dialogEnded);
    HANDLE driver = CreateThread(nullptr, 0, Drive, nullptr, 0, nullptr);
    INT_PTR result = DialogBoxA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_EXTRACT),
                                nullptr, EXTRACTDLGPROC);
    SetEvent(g_dialogEnded);
    if (WaitForSingleObject(driver, kPatience) != WAIT_OBJECT_0) {
        GiveUp("the driver does not finish");
    }
    CloseHandle(driver);
    CheckEq(result, scenario.result, "DialogBox result");
    SetCurrentDirectoryA(dir.path().c_str());
}

} // namespace

int main() {
    g_dialogThread = GetCurrentThreadId();
    g_dialogEnded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HHOOK hook = SetWindowsHookExA(WH_GETMESSAGE, WatchQueue, nullptr, g_dialogThread);
    if (hook == nullptr) {
        GiveUp("no message hook");
    }
    for (const Scenario &scenario : kScenarios) {
        Run(scenario);
    }
    wincheck::g_context.clear();
    UnhookWindowsHookEx(hook);
    return wincheck::Finish("varnow_dialog_test");
}
