/*
 * Translates physical keys between three namings through one constant table: HID keyboard-page
 * usages, Linux evdev KEY_* codes and XKB key names. Both lookups scan the table linearly from the
 * top and return the first row that matches, so row order decides ties; usages 0x31 and 0x32 share
 * KEY_BACKSLASH, and a reverse lookup of KEY_BACKSLASH lands on the 0x31 row. The functions read
 * only the table and need no setup or call order.
 */
#include "kova_hid_keys.h"

#include <linux/input-event-codes.h>

namespace {

// One row of the table. The evdev code and the name sit in the same row as the usage, so both
// lookup directions read the same data. name points at a string literal, so a returned pointer
// stays valid for the whole process.
struct physical_key {
    uint16_t usage;  // HID keyboard page
    int evdev;       // KEY_*
    const char* name;  // XKB key name in evdev keycode sets
};

// The keyboard page as the kernel's HID driver maps it: main block, function
// and navigation keys, keypad, and the eight modifiers.
constexpr physical_key kKeys[] = {
    {0x04, KEY_A, "AC01"},          {0x05, KEY_B, "AB05"},         {0x06, KEY_C, "AB03"},
    {0x07, KEY_D, "AC03"},          {0x08, KEY_E, "AD03"},         {0x09, KEY_F, "AC04"},
    {0x0A, KEY_G, "AC05"},          {0x0B, KEY_H, "AC06"},         {0x0C, KEY_I, "AD08"},
    {0x0D, KEY_J, "AC07"},          {0x0E, KEY_K, "AC08"},         {0x0F, KEY_L, "AC09"},
    {0x10, KEY_M, "AB07"},          {0x11, KEY_N, "AB06"},         {0x12, KEY_O, "AD09"},
    {0x13, KEY_P, "AD10"},          {0x14, KEY_Q, "AD01"},         {0x15, KEY_R, "AD04"},
    {0x16, KEY_S, "AC02"},          {0x17, KEY_T, "AD05"},         {0x18, KEY_U, "AD07"},
    {0x19, KEY_V, "AB04"},          {0x1A, KEY_W, "AD02"},         {0x1B, KEY_X, "AB02"},
    {0x1C, KEY_Y, "AD06"},          {0x1D, KEY_Z, "AB01"},         {0x1E, KEY_1, "AE01"},
    {0x1F, KEY_2, "AE02"},          {0x20, KEY_3, "AE03"},         {0x21, KEY_4, "AE04"},
    {0x22, KEY_5, "AE05"},          {0x23, KEY_6, "AE06"},         {0x24, KEY_7, "AE07"},
    {0x25, KEY_8, "AE08"},          {0x26, KEY_9, "AE09"},         {0x27, KEY_0, "AE10"},
    {0x28, KEY_ENTER, "RTRN"},      {0x29, KEY_ESC, "ESC"},        {0x2A, KEY_BACKSPACE, "BKSP"},
    {0x2B, KEY_TAB, "TAB"},         {0x2C, KEY_SPACE, "SPCE"},     {0x2D, KEY_MINUS, "AE11"},
    {0x2E, KEY_EQUAL, "AE12"},      {0x2F, KEY_LEFTBRACE, "AD11"}, {0x30, KEY_RIGHTBRACE, "AD12"},
    {0x31, KEY_BACKSLASH, "BKSL"},  {0x32, KEY_BACKSLASH, "BKSL"},  // the ISO key beside Return
    {0x33, KEY_SEMICOLON, "AC10"},  {0x34, KEY_APOSTROPHE, "AC11"}, {0x35, KEY_GRAVE, "TLDE"},
    {0x36, KEY_COMMA, "AB08"},      {0x37, KEY_DOT, "AB09"},       {0x38, KEY_SLASH, "AB10"},
    {0x39, KEY_CAPSLOCK, "CAPS"},   {0x3A, KEY_F1, "FK01"},        {0x3B, KEY_F2, "FK02"},
    {0x3C, KEY_F3, "FK03"},         {0x3D, KEY_F4, "FK04"},        {0x3E, KEY_F5, "FK05"},
    {0x3F, KEY_F6, "FK06"},         {0x40, KEY_F7, "FK07"},        {0x41, KEY_F8, "FK08"},
    {0x42, KEY_F9, "FK09"},         {0x43, KEY_F10, "FK10"},       {0x44, KEY_F11, "FK11"},
    {0x45, KEY_F12, "FK12"},        {0x46, KEY_SYSRQ, "PRSC"},     {0x47, KEY_SCROLLLOCK, "SCLK"},
    {0x48, KEY_PAUSE, "PAUS"},      {0x49, KEY_INSERT, "INS"},     {0x4A, KEY_HOME, "HOME"},
    {0x4B, KEY_PAGEUP, "PGUP"},     {0x4C, KEY_DELETE, "DELE"},    {0x4D, KEY_END, "END"},
    {0x4E, KEY_PAGEDOWN, "PGDN"},   {0x4F, KEY_RIGHT, "RGHT"},     {0x50, KEY_LEFT, "LEFT"},
    {0x51, KEY_DOWN, "DOWN"},       {0x52, KEY_UP, "UP"},          {0x53, KEY_NUMLOCK, "NMLK"},
    {0x54, KEY_KPSLASH, "KPDV"},    {0x55, KEY_KPASTERISK, "KPMU"}, {0x56, KEY_KPMINUS, "KPSU"},
    {0x57, KEY_KPPLUS, "KPAD"},     {0x58, KEY_KPENTER, "KPEN"},   {0x59, KEY_KP1, "KP1"},
    {0x5A, KEY_KP2, "KP2"},         {0x5B, KEY_KP3, "KP3"},        {0x5C, KEY_KP4, "KP4"},
    {0x5D, KEY_KP5, "KP5"},         {0x5E, KEY_KP6, "KP6"},        {0x5F, KEY_KP7, "KP7"},
    {0x60, KEY_KP8, "KP8"},         {0x61, KEY_KP9, "KP9"},        {0x62, KEY_KP0, "KP0"},
    {0x63, KEY_KPDOT, "KPDL"},      {0x64, KEY_102ND, "LSGT"},     {0x65, KEY_COMPOSE, "COMP"},
    {0x66, KEY_POWER, "POWR"},      {0x67, KEY_KPEQUAL, "KPEQ"},
    {0xE0, KEY_LEFTCTRL, "LCTL"},   {0xE1, KEY_LEFTSHIFT, "LFSH"}, {0xE2, KEY_LEFTALT, "LALT"},
    {0xE3, KEY_LEFTMETA, "LWIN"},   {0xE4, KEY_RIGHTCTRL, "RCTL"}, {0xE5, KEY_RIGHTSHIFT, "RTSH"},
    {0xE6, KEY_RIGHTALT, "RALT"},   {0xE7, KEY_RIGHTMETA, "RWIN"},
};

}  // namespace

// Returns the evdev code of the first row whose usage matches: 0x04 gives KEY_A. A usage the table
// lacks, such as any value from 0x68 to 0xDF, gives 0, and no row holds 0, so callers can treat 0
// as no key.
int kova_evdev_key_for_hid_usage(uint16_t usage) {
    for (const physical_key& key : kKeys)
        if (key.usage == usage) return key.evdev;
    return 0;
}

// Reverse lookup, where the first row with this evdev code wins; both backslash rows carry "BKSL",
// so the duplicate gives the same answer either way. A code outside the table, including 0 from a
// failed forward lookup, returns null rather than an empty string.
const char* kova_xkb_name_for_evdev_key(int evdev) {
    for (const physical_key& key : kKeys)
        if (key.evdev == evdev) return key.name;
    return nullptr;
}
