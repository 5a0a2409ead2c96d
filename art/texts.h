// The fixed texts of the menu, in code page 437.
#pragma once

#include <string_view>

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
