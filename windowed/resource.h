// Ids of the Extract dialog and its controls, shared by the resource script
// and the code.
#ifndef VARNOW_RESOURCE_H
#define VARNOW_RESOURCE_H

#define IDD_EXTRACT 200

#define IDC_EXTRACT 101
#define IDC_EXTRACT_ALL 102
#define IDC_CLOSE 103
#define IDC_EXIT 104
#define IDC_ENTRY_LIST 105

#endif
