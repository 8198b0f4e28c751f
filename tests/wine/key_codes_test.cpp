// Which console input events the Windows key test counts as a key press.
// Built for Windows and run under Wine; exits non-zero on a wrong answer.
#include <cstdio>

#include "keys.h"

namespace {

// Builds one console input record for each table row, asks CountsAsKey about it and compares the
// answer with the row's. Wrong answers are printed and counted, and the total decides the exit
// status. A mouse event is checked separately, since the table describes key events only.
constexpr DWORD kNone = 0;
constexpr DWORD kShift = SHIFT_PRESSED;
constexpr DWORD kCtrl = LEFT_CTRL_PRESSED;
constexpr DWORD kAlt = LEFT_ALT_PRESSED;
// Windows sets this flag for the separate cursor keys but not for the keypad's, which share their
// virtual key codes. It is all that tells an arrow or Page Down from its keypad twin.
constexpr DWORD kEnhanced = ENHANCED_KEY;

struct Case {
    const char* what;
    WORD vk;
    // Zero when the event carries no character; the key code and state must then decide.
    char character;
    DWORD state;
    bool down;
    bool counts;
};

// Without a character, the modifiers matter. Keypad Home counts alone or with Ctrl, but not with
// Shift or Alt; Ctrl+Shift counts, Alt+Ctrl does not. On Windows, Alt with keypad digits composes
// a character, so those presses are not keys of their own. Similar rows differ in one field, so
// keep both when changing one.
const Case kCases[] = {
    {"a letter", 'A', 'a', kNone, true, true},
    {"its release", 'A', 'a', kNone, false, false},
    {"Enter", VK_RETURN, '\r', kNone, true, true},
    {"Escape", VK_ESCAPE, 27, kNone, true, true},
    // As Wine gives them: the code without the character.
    {"Escape without its character", VK_ESCAPE, 0, kNone, true, true},
    {"its release", VK_ESCAPE, 0, kNone, false, false},
    {"Tab without its character", VK_TAB, 0, kNone, true, true},
    {"Enter without its character", VK_RETURN, 0, kNone, true, true},
    {"Backspace without its character", VK_BACK, 0, kNone, true, true},
    {"Shift alone", VK_SHIFT, 0, kShift, true, false},
    {"Ctrl alone", VK_CONTROL, 0, kCtrl, true, false},
    {"Alt alone", VK_MENU, 0, kAlt, true, false},
    {"Caps Lock", VK_CAPITAL, 0, kNone, true, false},
    {"Num Lock", VK_NUMLOCK, 0, kEnhanced, true, false},
    {"Scroll Lock", VK_SCROLL, 0, kNone, true, false},
    {"Windows key", VK_LWIN, 0, kEnhanced, true, false},
    {"menu key", VK_APPS, 0, kEnhanced, true, false},
    {"F1", VK_F1, 0, kNone, true, true},
    {"Shift+F12", VK_F12, 0, kShift, true, true},
    {"Alt+F4", VK_F4, 0, kAlt, true, true},
    {"arrow up", VK_UP, 0, kEnhanced, true, true},
    {"Shift+Delete", VK_DELETE, 0, kEnhanced | kShift, true, true},
    {"Alt+Page Down", VK_NEXT, 0, kEnhanced | kAlt, true, true},
    {"keypad Home", VK_HOME, 0, kNone, true, true},
    {"Ctrl+keypad Home", VK_HOME, 0, kCtrl, true, true},
    {"Shift+keypad Home", VK_HOME, 0, kShift, true, false},
    {"Alt+keypad Home", VK_HOME, 0, kAlt, true, false},
    {"Ctrl+Shift+keypad End", VK_END, 0, kCtrl | kShift, true, true},
    {"Alt+Ctrl+keypad End", VK_END, 0, kAlt | kCtrl, true, false},
    {"Alt+keypad Enter", VK_RETURN, 0, kEnhanced | kAlt, true, true},
    {"Ctrl+keypad slash", VK_DIVIDE, 0, kEnhanced | kCtrl, true, true},
    {"Alt+Q", 'Q', 0, kAlt, true, true},
    {"Alt+keypad 1", VK_NUMPAD1, 0, kAlt, true, false},
    {"Ctrl+Shift+Q", 'Q', 0, kCtrl | kShift, true, false},
};

INPUT_RECORD KeyEvent(const Case& c)
{
    // Zeroed first, so that fields not set below, such as the scan code, hold no leftovers.
    INPUT_RECORD record{};
    record.EventType = KEY_EVENT;
    record.Event.KeyEvent.bKeyDown = c.down;
    record.Event.KeyEvent.wRepeatCount = 1;
    record.Event.KeyEvent.wVirtualKeyCode = c.vk;
    record.Event.KeyEvent.uChar.AsciiChar = c.character;
    record.Event.KeyEvent.dwControlKeyState = c.state;
    return record;
}

}  // namespace

int main()
{
    int wrong = 0;
    for (const Case& c : kCases) {
        if (CountsAsKey(KeyEvent(c)) != c.counts) {
            // Prints the wrong answer that was given, not the expected one: a row that should
            // count is reported as "not counted".
            printf("%s: %s\n", c.what, c.counts ? "not counted" : "counted");
            ++wrong;
        }
    }
    INPUT_RECORD mouse{};
    mouse.EventType = MOUSE_EVENT;
    if (CountsAsKey(mouse)) {
        printf("a mouse event: counted\n");
        ++wrong;
    }
    printf("%d wrong\n", wrong);
    // Returns 1 and not the total, because a Unix parent sees only the low eight bits of an exit
    // status and 256 would look like success.
    return wrong == 0 ? 0 : 1;
}
