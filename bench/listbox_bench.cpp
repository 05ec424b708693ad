// Filling the Extract dialog's sorted list: n entry names in random order
// through LB_ADDSTRING, in the real dialog of template 200 on the offscreen
// platform. FillList times the filling alone (manual time, measured inside
// WM_INITDIALOG); FillAndShow times the whole dialog: made, filled, shown
// and painted once, then ended.
#include <windows.h>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QListView>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "winapi_qt.h"

namespace {

constexpr int kTemplate = 200;
constexpr int kList = 105;

// n distinct 8.3 names in random order, as a large archive might hold.
std::vector<std::string> RandomNames(std::size_t n) {
    std::mt19937 random(12345);
    const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::vector<std::string> names;
    names.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string name;
        for (int c = 0; c < 8; ++c) {
            name += kChars[random() % 36];
        }
        char suffix[8];
        std::snprintf(suffix, sizeof suffix, ".%03zu", i % 1000);
        names.push_back(name + suffix);
    }
    return names;
}

const std::vector<std::string> *g_names;
qint64 g_fillNanoseconds;
bool g_show;

// Ends the dialog once the list has been painted.
class EndAfterPaint : public QObject {
public:
    EndAfterPaint(HWND dialog, QObject *parent) : QObject(parent), dialog_(dialog) {}
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint && !ended_) {
            ended_ = true;
            QTimer::singleShot(0, [dialog = dialog_] { EndDialog(dialog, 0); });
        }
        return false;
    }

private:
    HWND dialog_;
    bool ended_ = false;
};

INT_PTR CALLBACK FillProc(HWND dialog, UINT message, WPARAM, LPARAM) {
    if (message != WM_INITDIALOG) {
        return FALSE;
    }
    QElapsedTimer timer;
    timer.start();
    for (const std::string &name : *g_names) {
        SendDlgItemMessage(dialog, kList, LB_ADDSTRING, 0,
                           reinterpret_cast<LPARAM>(name.c_str()));
    }
    g_fillNanoseconds = timer.nsecsElapsed();
    if (SendDlgItemMessage(dialog, kList, LB_GETCOUNT, 0, 0) !=
        static_cast<LRESULT>(g_names->size())) {
        std::abort();
    }
    if (!g_show) {
        EndDialog(dialog, 0);
        return TRUE;
    }
    auto *list = static_cast<QListView *>(winapi::WidgetOf(GetDlgItem(dialog, kList)));
    list->viewport()->installEventFilter(new EndAfterPaint(dialog, list));
    return TRUE;
}

void FillList(benchmark::State &state) {
    std::vector<std::string> names = RandomNames(static_cast<std::size_t>(state.range(0)));
    g_names = &names;
    g_show = false;
    for (auto _ : state) {
        DialogBox(nullptr, MAKEINTRESOURCE(kTemplate), nullptr, FillProc);
        state.SetIterationTime(static_cast<double>(g_fillNanoseconds) / 1e9);
    }
    state.SetComplexityN(state.range(0));
}

void FillAndShow(benchmark::State &state) {
    std::vector<std::string> names = RandomNames(static_cast<std::size_t>(state.range(0)));
    g_names = &names;
    g_show = true;
    for (auto _ : state) {
        DialogBox(nullptr, MAKEINTRESOURCE(kTemplate), nullptr, FillProc);
    }
    state.SetComplexityN(state.range(0));
}

BENCHMARK(FillList)
    ->Arg(1000)->Arg(3000)->Arg(10000)->Arg(30000)->Arg(100000)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Complexity(benchmark::oNLogN);
BENCHMARK(FillAndShow)
    ->Arg(1000)->Arg(10000)->Arg(100000)
    ->Unit(benchmark::kMillisecond)->Complexity(benchmark::oNLogN);

} // namespace

int main(int argc, char **argv) {
    // Runs without a display unless told otherwise.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
