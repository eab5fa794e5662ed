#pragma once
// What a PC keyboard and the DOS console deliver for a key typed into the window.
#include <SDL2/SDL_keyboard.h>
#include <SDL2/SDL_scancode.h>

#include <cstddef>
#include <cstdint>

namespace desktop {

// The set-1 make code the keyboard sends for a key (the last byte of it for the keys that send
// E0 first: arrows, Insert, Delete, Home, End, Page Up/Down, keypad Enter and slash, right Ctrl
// and Alt). 0 for a key the PC keyboard does not have.
uint8_t set1_make_code(SDL_Scancode scancode);

// The console bytes of a key that types no text: Enter 13, Esc 27, Backspace 8, Tab 9, Ctrl with a
// letter 1..26, and the extended keys (arrows, Home, End, Page Up/Down, Insert, Delete, F1..F12)
// as 0 followed by their scan code. Keys that type text give none here; their characters come
// with the text input. Returns the number of bytes written to `out` (0..2).
size_t console_bytes_for_key(SDL_Scancode scancode, uint16_t modifiers, uint8_t out[2]);

// A character of text input as the byte DOS would deliver: ASCII as itself, other characters as
// their code page 437 byte, 0 for a character that code page does not have.
uint8_t console_byte_for_code_point(uint32_t code_point);

}  // namespace desktop
