/* Resource numbers in mixed notation: IDC_GO is 32, just below IDC_ITEMS. */
#define IDD_FIRST 300
#define IDC_GO 0x20
#define IDC_ITEMS 33
#define NOT_AN_ID some text
