#include <vel/platform/x11/X11Keys.h>

#include <X11/X.h>
#include <X11/keysym.h>

namespace vel::platform::x11 {

namespace {

struct KeyRow {
    uint32_t keysym;
    int code;
};

constexpr KeyRow kKeys[] = {
        {XK_Shift_L, 0x38}, {XK_Shift_R, 0x3C}, {XK_Control_L, 0x3B}, {XK_Control_R, 0x3E}, {XK_Alt_L, 0x3A},
        {XK_Alt_R, 0x3D},   {XK_Super_L, 0x37}, {XK_Super_R, 0x36},   {XK_Caps_Lock, 0x39}, {XK_Escape, 0x35},
        {XK_Tab, 0x30},     {XK_space, 0x31},   {XK_Return, 0x24},    {XK_BackSpace, 0x33}, {XK_Delete, 0x75},
        {XK_Home, 0x73},    {XK_End, 0x77},     {XK_Prior, 0x74},     {XK_Next, 0x79},      {XK_Left, 0x7B},
        {XK_Right, 0x7C},   {XK_Down, 0x7D},    {XK_Up, 0x7E},        {XK_F1, 0x7A},        {XK_F2, 0x78},
        {XK_F3, 0x63},      {XK_F4, 0x76},      {XK_F5, 0x60},        {XK_F6, 0x61},        {XK_F7, 0x62},
        {XK_F8, 0x64},      {XK_F9, 0x65},      {XK_F10, 0x6D},       {XK_F11, 0x67},       {XK_F12, 0x6F},
        {XK_a, 0x00},       {XK_b, 0x0B},       {XK_c, 0x08},         {XK_d, 0x02},         {XK_e, 0x0E},
        {XK_f, 0x03},       {XK_g, 0x05},       {XK_h, 0x04},         {XK_i, 0x22},         {XK_j, 0x26},
        {XK_k, 0x28},       {XK_l, 0x25},       {XK_m, 0x2E},         {XK_n, 0x2D},         {XK_o, 0x1F},
        {XK_p, 0x23},       {XK_q, 0x0C},       {XK_r, 0x0F},         {XK_s, 0x01},         {XK_t, 0x11},
        {XK_u, 0x20},       {XK_v, 0x09},       {XK_w, 0x0D},         {XK_x, 0x07},         {XK_y, 0x10},
        {XK_z, 0x06},       {XK_0, 0x1D},       {XK_1, 0x12},         {XK_2, 0x13},         {XK_3, 0x14},
        {XK_4, 0x15},       {XK_5, 0x17},       {XK_6, 0x16},         {XK_7, 0x1A},         {XK_8, 0x1C},
        {XK_9, 0x19},
};

}  // namespace

int virtualKeyForKeysym(uint32_t keysym) {
    if (keysym >= XK_A && keysym <= XK_Z) keysym += XK_a - XK_A;
    for (const KeyRow& row : kKeys) {
        if (row.keysym == keysym) return row.code;
    }
    return -1;
}

uint32_t keysymForVirtualKey(int code) {
    for (const KeyRow& row : kKeys) {
        if (row.code == code) return row.keysym;
    }
    return 0;
}

uint32_t modifierBitsForState(unsigned state) {
    uint32_t bits = 0;
    if ((state & LockMask) != 0) bits |= 0x10000;
    if ((state & ShiftMask) != 0) bits |= 0x20000;
    if ((state & ControlMask) != 0) bits |= 0x40000;
    if ((state & Mod1Mask) != 0) bits |= 0x80000;
    if ((state & Mod4Mask) != 0) bits |= 0x100000;
    return bits;
}

}  // namespace vel::platform::x11
