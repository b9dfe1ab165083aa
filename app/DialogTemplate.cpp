/*
 * The layouts of the three dialogs are held here as read-only tables, together with the id lists
 * that say which main-dialog controls are switched as a group. The accessors at the end hand out
 * references and spans to this static data, so callers copy nothing and may keep them for the
 * whole run. The same numeric ids appear in the tables, in the group lists and in the header's
 * named constants and status rows, and nothing checks that they agree, so an id has to be changed
 * in all of these places together.
 */
#include "app/DialogTemplate.h"

namespace j45x::app {

namespace {

using enum CtlKind;

// Main dialog, template 102. Positions of the addressed controls are the
// operators' template; sizes, and the places of the unnamed labels, complete it.
constexpr CtlTemplate kMainControls[] = {
    // top strip
    {1046, PushButton, "Save ini", 7, 10, 50, 14, true, 0},
    {1040, PushButton, "Load ini", 60, 10, 50, 14, true, 0},
    {1004, Edit, "", 116, 10, 218, 14, true, 0},
    {1103, PushButton, "UnLock", 339, 10, 64, 14, true, 0},
    {1072, Bitmap, "", 527, 7, 96, 18, true, 0},
    // firmware and option area
    {kNoId, GroupBox, "", 23, 26, 319, 157, true, 0},
    {1069, CheckBox, "FW Update Enable", 25, 28, 74, 10, true, 0},
    {1114, CheckBox, "FW Check Enable", 185, 28, 70, 10, true, 0},
    {1036, PushButton, "Load FW", 30, 41, 46, 14, true, 0},
    {1003, Edit, "", 81, 41, 176, 14, true, 0},
    {1104, CheckBox, "SATA SSC", 263, 40, 50, 10, true, 0},
    {1042, CheckBox, "2 LEDs", 264, 53, 44, 10, true, 0},
    {kNoId, GroupBox, "", 27, 57, 70, 45, true, 0},
    {1041, CheckBox, "SubSystem Enable", 31, 58, 64, 10, true, 0},
    {kNoId, Static, "SSID", 31, 71, 20, 8, true, 0},
    {1044, Edit, "", 53, 69, 36, 12, true, 4},
    {kNoId, Static, "SVID", 31, 88, 20, 8, true, 0},
    {1045, Edit, "", 54, 86, 36, 12, true, 4},
    {1082, GroupBox, "", 100, 57, 155, 82, true, 0},
    {1083, CheckBox, "SATA Driving Enable", 106, 58, 80, 10, true, 0},
    {kNoId, Static, "Gen 1", 143, 69, 22, 8, true, 0},
    {kNoId, Static, "Gen 2", 183, 69, 22, 8, true, 0},
    {kNoId, Static, "Gen 3", 228, 69, 22, 8, true, 0},
    {1050, GroupBox, "", 106, 78, 145, 26, true, 0},
    {1087, CheckBox, "Port 0", 109, 76, 34, 10, true, 0},
    {kNoId, Static, "0x", 131, 90, 10, 8, true, 0},
    {1084, Edit, "", 141, 88, 22, 12, true, 2},
    {kNoId, Static, "0x", 171, 90, 10, 8, true, 0},
    {1085, Edit, "", 181, 88, 22, 12, true, 2},
    {kNoId, Static, "0x", 216, 90, 10, 8, true, 0},
    {1086, Edit, "", 226, 88, 22, 12, true, 2},
    {1081, GroupBox, "", 106, 106, 145, 27, true, 0},
    {1088, CheckBox, "Port 1", 112, 106, 34, 10, true, 0},
    {kNoId, Static, "0x", 130, 117, 10, 8, true, 0},
    {1091, Edit, "", 140, 115, 22, 12, true, 2},
    {kNoId, Static, "0x", 172, 117, 10, 8, true, 0},
    {1092, Edit, "", 182, 115, 22, 12, true, 2},
    {kNoId, Static, "0x", 216, 117, 10, 8, true, 0},
    {1093, Edit, "", 226, 115, 22, 12, true, 2},
    {kNoId, GroupBox, "Removable", 260, 65, 66, 40, true, 0},
    {1106, CheckBox, "Port 0", 271, 78, 40, 10, true, 0},
    {1108, CheckBox, "Port 1", 271, 92, 40, 10, true, 0},
    {kNoId, GroupBox, "", 265, 109, 70, 33, true, 0},
    {1107, CheckBox, "SubClass", 270, 108, 44, 10, true, 0},
    {1105, DropList, "", 274, 124, 56, 60, true, 0},
    {kNoId, GroupBox, "", 27, 104, 70, 33, true, 0},
    {1043, CheckBox, "SATA Speed", 31, 104, 50, 10, true, 0},
    {1049, Static, "Port 0", 37, 114, 30, 8, true, 0},
    {1047, DropList, "", 29, 123, 64, 60, true, 0},
    {kNoId, GroupBox, "", 28, 139, 69, 38, true, 0},
    {1118, CheckBox, "SATA Speed", 29, 142, 50, 10, true, 0},
    {1117, Static, "Port 1", 37, 151, 30, 8, true, 0},
    {1116, DropList, "", 29, 159, 64, 60, true, 0},
    {kNoId, GroupBox, "", 100, 144, 238, 33, true, 0},
    {1109, CheckBox, "Manual Setting", 104, 145, 62, 10, true, 0},
    {kNoId, Static, "Address", 105, 158, 28, 8, true, 0},
    {1110, Edit, "", 135, 156, 30, 12, true, 4},
    {kNoId, Static, "Value", 168, 158, 20, 8, true, 0},
    {1111, Edit, "", 189, 156, 28, 12, true, 4},
    {1112, CheckBox, "BackDoor Enable", 220, 157, 66, 10, true, 0},
    {1113, PushButton, "Read Reg", 291, 156, 44, 14, true, 0},
    // loopback area
    {kNoId, GroupBox, "", 345, 28, 127, 146, true, 0},
    {1070, CheckBox, "LoopBack Test Enable", 344, 28, 84, 10, true, 0},
    {kNoId, GroupBox, "Port", 352, 40, 112, 38, true, 0},
    {1073, CheckBox, "Port 0", 378, 49, 40, 10, true, 0},
    {1074, CheckBox, "Port 1", 378, 62, 40, 10, true, 0},
    {kNoId, GroupBox, "Gen", 352, 80, 112, 40, true, 0},
    {1078, CheckBox, "Auto Scan", 359, 90, 46, 10, true, 0},
    {1075, CheckBox, "Gen 1", 410, 90, 40, 10, true, 0},
    {1076, CheckBox, "Gen 2", 359, 107, 40, 10, true, 0},
    {1077, CheckBox, "Gen 3", 410, 108, 40, 10, true, 0},
    {1071, Static, "Test Mode", 363, 125, 38, 8, true, 0},
    {1079, DropList, "", 403, 122, 62, 60, true, 0},
    // set mode area
    {kNoId, GroupBox, "Set Mode", 476, 28, 144, 144, true, 0},
    {1090, CheckBox, "Port 0", 489, 40, 40, 10, true, 0},
    {1095, Static, "SATA Gen", 487, 54, 36, 8, true, 0},
    {1094, DropList, "", 527, 52, 42, 60, true, 0},
    {1100, Static, "Set Mode", 487, 70, 36, 8, true, 0},
    {1098, DropList, "", 527, 69, 42, 60, true, 0},
    {1080, PushButton, "Set", 573, 60, 40, 14, true, 0},
    {1102, CheckBox, "Port 1", 488, 89, 40, 10, true, 0},
    {1096, Static, "SATA Gen", 486, 103, 36, 8, true, 0},
    {1097, DropList, "", 523, 101, 46, 60, true, 0},
    {1101, Static, "Set Mode", 487, 119, 36, 8, true, 0},
    {1099, DropList, "", 523, 116, 46, 60, true, 0},
    {1089, PushButton, "Set", 573, 108, 40, 14, true, 0},
    // status area: PCI location and flash part per controller
    {kNoId, GroupBox, "J45X Info", 20, 181, 317, 95, true, 0},
    {kNoId, GroupBox, "Option ROM", 343, 181, 279, 94, true, 0},
    {1011, Static, "Bus:", 41, 194, 27, 8, true, 0},
    {1012, Static, "", 70, 194, 24, 8, true, 0},
    {1013, Static, "Device:", 98, 194, 30, 8, true, 0},
    {1014, Static, "", 129, 194, 24, 8, true, 0},
    {1015, Static, "Function:", 161, 194, 35, 8, true, 0},
    {1016, Static, "", 197, 194, 22, 8, true, 0},
    {1061, Static, "PCIE Gen:", 222, 194, 38, 8, true, 0},
    {1065, Static, "", 262, 194, 30, 8, true, 0},
    {1009, Static, "J45X 1:", 360, 194, 28, 8, true, 0},
    {1007, Static, "", 389, 194, 86, 8, true, 0},
    {1033, Progress, "", 477, 194, 115, 7, false, 0},
    {1037, Icon, "", 596, 189, 20, 20, true, 0},
    {1017, Static, "Bus:", 41, 213, 27, 8, true, 0},
    {1018, Static, "", 70, 213, 24, 8, true, 0},
    {1019, Static, "Device:", 98, 213, 30, 8, true, 0},
    {1020, Static, "", 129, 213, 24, 8, true, 0},
    {1021, Static, "Function:", 161, 213, 35, 8, true, 0},
    {1022, Static, "", 197, 213, 22, 8, true, 0},
    {1062, Static, "PCIE Gen:", 222, 213, 38, 8, true, 0},
    {1066, Static, "", 262, 213, 30, 8, true, 0},
    {1024, Static, "J45X 2:", 360, 213, 28, 8, true, 0},
    {1023, Static, "", 389, 213, 86, 8, true, 0},
    {1034, Progress, "", 477, 213, 115, 7, false, 0},
    {1038, Icon, "", 596, 208, 20, 20, true, 0},
    {1027, Static, "Bus:", 41, 234, 27, 8, true, 0},
    {1030, Static, "", 70, 234, 24, 8, true, 0},
    {1028, Static, "Device:", 98, 234, 30, 8, true, 0},
    {1031, Static, "", 129, 234, 24, 8, true, 0},
    {1029, Static, "Function:", 161, 234, 35, 8, true, 0},
    {1032, Static, "", 197, 234, 22, 8, true, 0},
    {1063, Static, "PCIE Gen:", 222, 234, 38, 8, true, 0},
    {1067, Static, "", 262, 234, 30, 8, true, 0},
    {1026, Static, "J45X 3:", 360, 234, 28, 8, true, 0},
    {1025, Static, "", 389, 234, 86, 8, true, 0},
    {1035, Progress, "", 477, 234, 115, 7, false, 0},
    {1039, Icon, "", 596, 229, 20, 20, true, 0},
    {1051, Static, "Bus:", 41, 253, 27, 8, true, 0},
    {1054, Static, "", 70, 253, 24, 8, true, 0},
    {1052, Static, "Device:", 98, 253, 30, 8, true, 0},
    {1055, Static, "", 129, 253, 24, 8, true, 0},
    {1053, Static, "Function:", 161, 253, 35, 8, true, 0},
    {1056, Static, "", 197, 253, 22, 8, true, 0},
    {1064, Static, "PCIE Gen:", 222, 253, 38, 8, true, 0},
    {1068, Static, "", 262, 253, 30, 8, true, 0},
    {1058, Static, "J45X 4:", 360, 253, 28, 8, true, 0},
    {1057, Static, "", 389, 253, 86, 8, true, 0},
    {1059, Progress, "", 477, 253, 115, 7, false, 0},
    {1060, Icon, "", 596, 248, 20, 20, true, 0},
    // message log and overall progress
    {1002, RichEdit, "", 21, 283, 606, 90, true, 0},
    {1000, Progress, "", 25, 385, 602, 11, true, 0},
    // bottom row
    {6, PushButton, "Refresh", 19, 406, 50, 14, true, 0},
    {3, DefPushButton, "Generate", 83, 406, 50, 14, true, 0},
    {1048, PushButton, "Firmware Info", 143, 407, 54, 14, true, 0},
    {1008, Static, "new", 191, 409, 200, 8, false, 0},
    {1010, Static, "Update to:", 397, 409, 30, 8, false, 0},
    {4, DefPushButton, "LoopBack", 429, 406, 50, 14, false, 0},
    {2, PushButton, "Cancel", 435, 406, 50, 14, false, 0},
    {1, DefPushButton, "Start", 577, 406, 50, 14, true, 0},
};

// Ids are unique only within one dialog: 1104, 1105 and 1106 are two text lines and the button
// here, but SATA SSC, the subclass list and a removable box in the main dialog. The texts of these
// three are placeholders that CAboutDlg::OnInitDialog replaces, so a change to the visible wording
// belongs there.
constexpr CtlTemplate kAboutControls[] = {
    {kNoId, Icon, "", 14, 14, 21, 20, true, 0},
    {1104, Static, "ZELJ45FWUpdate, Version 1.0", 42, 14, 160, 8, true, 0},
    {1105, Static, "J45x PCIe SATA controller production tool", 42, 26, 160, 8, true, 0},
    {1106, DefPushButton, "OK", 159, 41, 50, 14, true, 0},
};

// 1090 and 1091 also occur in the main dialog with other meanings, so they must be looked up
// through the login dialog's own layout. The password edit lets the operator type at most 7
// characters, so an unlock password longer than that could not be typed in. Label and button texts
// are set again by CLoginDlg::OnInitDialog.
constexpr CtlTemplate kLoginControls[] = {
    {1091, CenteredStatic, "Password", 20, 44, 70, 12, true, 0},
    {1090, PasswordEdit, "", 99, 44, 100, 14, true, 7},
    {1, DefPushButton, "OK", 57, 69, 50, 16, true, 0},
    {2, PushButton, "Cancel", 122, 67, 50, 16, true, 0},
};

// The size has to enclose the controls: the bottom row ends at 406 + 14 = 420 of 427 units, and
// the message log at 21 + 606 = 627 of 634. A control placed further down or to the right needs
// larger numbers here.
constexpr DialogTemplate kMain{102, "ZELJ45MPTool", 634, 427, "MS Shell Dlg", 8, kMainControls};
// The caption is replaced by "About MPTool" before the box opens. Its lowest control, the button,
// ends at 41 + 14 = 55 of 62 units.
constexpr DialogTemplate kAbout{100, "About ZELJ45FWUpdate", 216, 62, "MS Shell Dlg", 8, kAboutControls};
// The caption becomes "Login" before opening. A dialog unit is by definition a fraction of the
// font's character size, so positions at 12 points cannot be compared with those of the two
// 8-point templates.
constexpr DialogTemplate kLogin{135, "Dialog", 230, 110, "Microsoft Sans Serif", 12, kLoginControls};

// Macros are used because one constexpr array cannot be spliced into the initialiser of another.
// Nesting them keeps the driving ids inside the option ids and those inside the full list, so an
// id added here reaches all three arrays. The lists have no trailing comma; the place of use
// supplies it.
#define J45X_DRIVING_IDS 1087, 1088, 1084, 1085, 1086, 1091, 1092, 1093
// Two neighbours of the register fields are left out, the Manual Setting box (1109) and the Read
// Reg button (1113), so walking this group does not touch them although 1110, 1111 and 1112 are in
// it.
#define J45X_OPTION_IDS                                                                                     \
    1036, 1048, 1003, 1041, 1045, 1044, 1043, 1047, 1118, 1116, 1042, 1104, 1083, J45X_DRIVING_IDS, 1106, \
        1108, 1107, 1105, 1112, 1110, 1111
// The seven choices of a loopback test. The box that enables the test (1070) is not among them, so
// the choices can be disabled while that box stays usable; the full list adds it separately.
#define J45X_LOOPBACK_IDS 1073, 1074, 1075, 1076, 1077, 1078, 1079

// The two port boxes come first, then Gen 1 to Gen 3 of port 0 (1084 to 1086) and of port 1 (1091
// to 1093). The enabling box 1083 belongs to the option group only, so switching this group off
// leaves it available for switching the group on again.
constexpr int kDriving[] = {J45X_DRIVING_IDS};
constexpr int kOption[] = {J45X_OPTION_IDS};
constexpr int kLoopBack[] = {J45X_LOOPBACK_IDS};
// 51 distinct ids: 4 for the ini and firmware boxes, 28 options, the loopback box with its 7
// choices, 8 for set mode, and Generate, Refresh and Start. UnLock (1103), Cancel (2), LoopBack
// (4), Manual Setting and Read Reg are absent, so disabling everything in this list leaves those
// five as they were.
constexpr int kAll[] = {1040, 1046, 1069, 1114, J45X_OPTION_IDS, 1070, J45X_LOOPBACK_IDS,
                        1090, 1102, 1094, 1098, 1080, 1097, 1099, 1089, 3, 6, 1};

#undef J45X_DRIVING_IDS
#undef J45X_OPTION_IDS
#undef J45X_LOOPBACK_IDS

}  // namespace

const DialogTemplate& MainDialogTemplate() { return kMain; }
const DialogTemplate& AboutDialogTemplate() { return kAbout; }
const DialogTemplate& LoginDialogTemplate() { return kLogin; }

// Converting the array to a span takes its length along, so a list can grow without any change to
// the accessors.
std::span<const int> OptionControlIds() { return kOption; }
std::span<const int> DrivingControlIds() { return kDriving; }
std::span<const int> LoopBackControlIds() { return kLoopBack; }
// A walk over this list also passes through the option, driving and loopback ids, so a state set
// earlier for one of those groups is overwritten; a group that should differ has to be set
// afterwards.
std::span<const int> AllControlIds() { return kAll; }

}  // namespace j45x::app
