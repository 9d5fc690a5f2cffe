#pragma once

// The game's rendering window as the API mode names it. So far the least forms: the window is
// only recorded, and its content area is not known (equal only to an empty rectangle).

#include <cstdint>

void SetMainZelWindow(void* window);
void* MainZelWindow();
// The window's content area equals the rectangle (left, top, right, bottom).
bool IsWindowContentAreaEqual(void* window, int32_t left, int32_t top, int32_t right, int32_t bottom);
