// Commands run beside the GUI thread. A dialog procedure's command may take
// long (an extraction of gigabytes is one call that reports nothing until it
// returns), yet the dialog must repaint meanwhile and take no input. So the
// dialog manager runs each command on a thread of its own; the GUI thread
// waits for it and serves the platform calls that the command makes (every
// function of windows.h and commdlg.h hands itself to the GUI thread), and
// once the command has run for a moment it runs its event loop too, with
// the input to the busy dialog dropped.
#ifndef CDF_WINAPI_GUI_THREAD_H
#define CDF_WINAPI_GUI_THREAD_H

#include <chrono>
#include <functional>

class QWidget;

namespace winapi {

// Runs `call` on the GUI thread and returns once it has run: at once on
// the GUI thread, else through the command in progress. Called from a thread
// that runs no command of the platform's, it does nothing and returns false.
bool OnGuiThread(const std::function<void()> &call);

// Runs `command` on a thread of its own and returns when it has ended. For
// the first `quiet` the GUI thread only serves the command's calls, so that a
// short command acts as if it ran in place; after that it also runs its
// event loop (the windows repaint). Every input event for the window of
// `busy` (keys, buttons, the window's Close) that arrives while the command
// runs is dropped, also those still waiting when it ends. Called on the GUI
// thread only, one command at a time.
void RunCommand(const std::function<void()> &command, QWidget *busy,
                std::chrono::milliseconds quiet);

} // namespace winapi

#endif
