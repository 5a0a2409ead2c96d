// The fixed texts of the menu and of the key-wait banner, in code page 437.
#pragma once

#include <string_view>

// Three small dots, a small square, the words, a small square, three small dots.
inline constexpr std::string_view any_key_banner =
    "\xFA\xFA\xFA\xFE HiT AnY KeY To CoNTiNuE \xFE\xFA\xFA\xFA";
static_assert(any_key_banner.size() == 33);
// Where every page and the completion screen show it: the last row of info_window.
inline constexpr int any_key_banner_column = 18;
inline constexpr int any_key_banner_row = 12;

// The main menu's items, numbered 1 to 3, with the column and row each stands at.
inline constexpr int menu_item_count = 3;
inline constexpr std::string_view menu_items[menu_item_count + 1] = {
    "",
    "[ ] Apply As A Kavro Courier ",
    "[ ] Apply As A Kavro Member Board",
    "[ ] Group Application For Kavro",
};
inline constexpr int menu_item_x[menu_item_count + 1] = {0, 25, 25, 25};
inline constexpr int menu_item_y[menu_item_count + 1] = {0, 19, 20, 21};
