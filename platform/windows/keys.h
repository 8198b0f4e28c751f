#pragma once

#include "platform.h"

// Whether a console input event is a key press that ends the run: a key
// going down that carries a character, or an extended key code for the
// modifiers held with it. Releases, modifiers and lock keys alone, mouse and
// window events never count.
bool CountsAsKey(const INPUT_RECORD& record);
