// Message boxes of the platform's own (the file-open dialog's), placed as
// MessageBox places the program's.
#ifndef CDF_WINAPI_CENTRED_BOX_H
#define CDF_WINAPI_CENTRED_BOX_H

class QString;
class QWidget;

namespace winapi {

// Shows a modal warning box with one OK button over `owner`, centred.
void ShowWarning(QWidget *owner, const QString &title, const QString &text);

} // namespace winapi

#endif
