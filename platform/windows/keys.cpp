// Which console input events count as a key press.
#include "keys.h"

namespace {

bool IsModifierOrLock(WORD vk)
{
    switch (vk) {
    case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_CAPITAL: case VK_NUMLOCK:
    case VK_SCROLL: case VK_LWIN: case VK_RWIN: case VK_APPS:
        return true;
    default:
        return false;
    }
}

// Keys that carry a character on Windows but may come without one: Wine
// gives Escape as virtual key 27 with character 0, and may give Tab, Enter
// and Backspace the same way. They count by their code.
bool IsCharacterKey(WORD vk)
{
    switch (vk) {
    case VK_ESCAPE: case VK_TAB: case VK_RETURN: case VK_BACK:
        return true;
    default:
        return false;
    }
}

bool IsCursorOrEditKey(WORD vk)
{
    switch (vk) {
    case VK_LEFT: case VK_RIGHT: case VK_UP: case VK_DOWN: case VK_HOME: case VK_END:
    case VK_PRIOR: case VK_NEXT: case VK_INSERT: case VK_DELETE:
        return true;
    default:
        return false;
    }
}

// Whether the key, with the modifiers held, has an extended key code: the
// keys that carry no character but still end the run.
bool HasExtendedCode(const KEY_EVENT_RECORD& key)
{
    WORD vk = key.wVirtualKeyCode;
    DWORD state = key.dwControlKeyState;
    bool enhanced = (state & ENHANCED_KEY) != 0;
    bool alt = (state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) != 0;
    bool ctrl = (state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) != 0;
    bool shift = (state & SHIFT_PRESSED) != 0;

    if (IsModifierOrLock(vk))
        return false;
    if (vk >= VK_F1 && vk <= VK_F12)
        return true;
    if (IsCursorOrEditKey(vk) && enhanced)
        return true;
    if ((vk == VK_RETURN && enhanced) || vk == VK_DIVIDE)
        return true;
    // The keypad's cursor and editing keys (Num Lock off): Alt is looked at
    // first, then Ctrl, then Shift.
    if (IsCursorOrEditKey(vk))
        return !alt && (ctrl || !shift);
    // Alt with a keypad digit composes a character instead.
    if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD9)
        return false;
    return alt;
}

}  // namespace

bool CountsAsKey(const INPUT_RECORD& record)
{
    if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown)
        return false;
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    return key.uChar.AsciiChar != 0 || IsCharacterKey(key.wVirtualKeyCode) || HasExtendedCode(key);
}

