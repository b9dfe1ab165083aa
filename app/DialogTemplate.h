// The dialog templates: every control of the three dialogs as constant data
// (id, kind, text, position and size in dialog units, initial visibility,
// typing limit), in tab order, and the groups of main-dialog controls that are
// enabled and disabled together. TemplateLayout turns a table into widgets.
#pragma once

#include <cstdint>
#include <span>

namespace j45x::app {

enum class CtlKind : uint8_t {
    PushButton,
    DefPushButton,
    Edit,
    PasswordEdit,
    CheckBox,
    DropList,
    Static,
    CenteredStatic,
    GroupBox,
    Bitmap,
    Icon,
    Progress,
    RichEdit,
};

// Labels and frames nobody addresses share this id.
inline constexpr int kNoId = -1;

struct CtlTemplate {
    int iId;
    CtlKind kind;
    const char* pszText;
    int16_t x, y, cx, cy;  // dialog units; a drop list's cy includes its open list
    bool bVisible;
    uint8_t ucTypingLimit;  // characters the operator may type; 0: no limit
};

struct DialogTemplate {
    int iTemplateId;
    const char* pszCaption;  // the template's caption; the dialog may replace it
    int16_t cx, cy;          // dialog units
    const char* pszFont;
    int iPointSize;
    std::span<const CtlTemplate> controls;
};

const DialogTemplate& MainDialogTemplate();
const DialogTemplate& AboutDialogTemplate();
const DialogTemplate& LoginDialogTemplate();

// The control groups of the main dialog, each in the order its operation
// walks it. All contains the option group, which contains the driving group.
std::span<const int> OptionControlIds();
std::span<const int> DrivingControlIds();
std::span<const int> LoopBackControlIds();
std::span<const int> AllControlIds();

// Main dialog control ids.
namespace idc {
inline constexpr int kStart = 1, kCancel = 2, kGenerate = 3, kLoopBack = 4, kRefresh = 6;
inline constexpr int kMainProgress = 1000, kLog = 1002, kFwPath = 1003, kIniPath = 1004;
inline constexpr int kNewStatic = 1008, kUpdateToStatic = 1010;
inline constexpr int kLoadFw = 1036, kLoadIni = 1040, kSubsysEnable = 1041, kTwoLed = 1042;
inline constexpr int kSpeedEnable0 = 1043, kSsid = 1044, kSvid = 1045, kSaveIni = 1046, kSpeed0 = 1047;
inline constexpr int kFwInfo = 1048, kFwUpdateEnable = 1069, kLoopBackEnable = 1070, kTopBitmap = 1072;
inline constexpr int kLbPort0 = 1073, kLbPort1 = 1074, kLbGen1 = 1075, kLbGen2 = 1076, kLbGen3 = 1077;
inline constexpr int kLbAutoScan = 1078, kTestMode = 1079, kSetPort0 = 1080;
inline constexpr int kDrivingEnable = 1083, kDrive0Gen1 = 1084, kDrive0Gen2 = 1085, kDrive0Gen3 = 1086;
inline constexpr int kDrivingPort0 = 1087, kDrivingPort1 = 1088, kSetPort1 = 1089, kSetModePort0 = 1090;
inline constexpr int kDrive1Gen1 = 1091, kDrive1Gen2 = 1092, kDrive1Gen3 = 1093;
inline constexpr int kSetGen0 = 1094, kSetGen1 = 1097, kSetPattern0 = 1098, kSetPattern1 = 1099;
inline constexpr int kSetModePort1 = 1102, kUnlock = 1103, kSsc = 1104, kSubclass = 1105;
inline constexpr int kRemovable0 = 1106, kSubclassEnable = 1107, kRemovable1 = 1108;
inline constexpr int kManualSetting = 1109, kUserAddr = 1110, kUserValue = 1111, kBackDoor = 1112;
inline constexpr int kReadReg = 1113, kFwCheckEnable = 1114, kSpeed1 = 1116, kSpeedEnable1 = 1118;
}  // namespace idc

// The controls of the four status rows, by column.
struct StatusRowIds {
    int iBusLabel, iBus, iDeviceLabel, iDevice, iFunctionLabel, iFunction, iLinkLabel, iLink;
    int iRowLabel, iFlashPart, iProgress, iIcon;
};
inline constexpr StatusRowIds kStatusRows[4] = {
    {1011, 1012, 1013, 1014, 1015, 1016, 1061, 1065, 1009, 1007, 1033, 1037},
    {1017, 1018, 1019, 1020, 1021, 1022, 1062, 1066, 1024, 1023, 1034, 1038},
    {1027, 1030, 1028, 1031, 1029, 1032, 1063, 1067, 1026, 1025, 1035, 1039},
    {1051, 1054, 1052, 1055, 1053, 1056, 1064, 1068, 1058, 1057, 1059, 1060},
};

// About box and login dialog ids.
inline constexpr int kAboutVersionLine = 1104, kAboutFixedLine = 1105, kAboutOk = 1106;
inline constexpr int kLoginLabel = 1091, kLoginPassword = 1090, kLoginOk = 1, kLoginCancel = 2;

}  // namespace j45x::app
