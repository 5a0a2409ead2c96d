// A terminal that takes only what the presenter may send, and keeps what it shows: the
// presenter's tests and its fuzz target both read its output with it. What it refuses
// goes to terminal_model::refused, which each of them defines: a test failure, or an
// abort that libFuzzer keeps as a crash.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/machine/cp437.h"
#include "platform/terminal/terminal_presenter.h"

namespace terminal_model {

// Plays the part of a strict terminal: bytes go in through feed, which splits them into palette
// sequences, character set switches, CSI sequences and characters, and the result is a grid of
// cells that a caller can inspect. Sequences change the pen, cursor, modes or palette, and glyph
// stamps the current pen into the cell under the cursor. That state carries over from one feed to
// the next, while the counters start again. To check a picture, compare shown, which resolves
// palette entries to RGB, with expected, which works out the same cell from the adapter, by way of
// look_alike. Input outside the accepted set ends in refused, which must not return.
[[noreturn]] void refused(const char* what, const char* condition, const char* file, int line);

// Since refused never returns, code after a check may rely on its condition, as the array writes
// below do. The do/while makes the macro a single statement, so it fits in an unbraced if or else.
#define MODEL_REQUIRE(condition, what)                                     \
    do {                                                                   \
        if (!(condition)) {                                                \
            terminal_model::refused(what, #condition, __FILE__, __LINE__); \
        }                                                                  \
    } while (0)

// Wider and taller than the screen: wrapping must not be relied on.
constexpr int model_columns = 100;
constexpr int model_rows = 30;

// The numeric parameters of one sequence, held in place: a frame has thousands.
struct Parameters {
    int values[16];
    // Only the first count values are set; the rest of the array is uninitialised, so readers
    // check size() before indexing.
    std::size_t count = 0;
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    int operator[](std::size_t i) const { return values[i]; }
    void push_back(int v) {
        MODEL_REQUIRE(count < 16, "more than 16 parameters");
        values[count++] = v;
    }
    // Needs at least one value: with count at 0 the index would wrap. The parser in feed pushes a
    // 0 before it touches back().
    int& back() { return values[count - 1]; }
};

struct TerminalModel {
    struct Cell {
        char32_t glyph = U' ';
        int foreground = -1, background = -1;  // 0xRRGGBB, or -1 for the terminal's own
        bool blink = false;
        bool operator==(const Cell&) const = default;
    };

    // Colours named by palette entry (SGR 30-37, 90-97, 40-47) are kept as such, and shown
    // through the palette the terminal holds at the time.
    static constexpr int palette_reference = 0x1000000;

    // Stored row by row over the model's full size, not the screen's, so column c of row r is at
    // (r - 1) * 100 + (c - 1).
    std::vector<Cell> cells = std::vector<Cell>(model_columns * model_rows);
    // The terminal's own palette, which OSC 104 and ESC ] R give back, and the one it
    // holds now.
    std::array<int, 16> theme = standard_palette();
    // Copied from theme once, at construction. A caller that changes theme afterwards sees the new
    // colours only after a reset sequence, unless it sets palette too.
    std::array<int, 16> palette = theme;
    // Whether cells are code page 437 bytes rather than UTF-8.
    bool cp437 = false;
    // The Linux console instead: SGR 1 and 90-97 turn its bold on, which 30-37 leave on
    // and which shows as the foreground's bright bit; 22 and 0 turn it off, and 0 gives
    // its default light grey on black. Its cursor sizes are CSI ? n c, and it switches
    // between UTF-8 and 8 bits (ESC % G, ESC % @) and, in 8 bits, between its Latin-1
    // and code page 437 maps (ESC ( B, ESC ( U).
    bool linux_console = false;
    // The console's bold and colour are kept apart because either can change without the other;
    // linux_console_sgr combines them into pen_foreground after each SGR.
    bool pen_bold = false;
    int pen_colour = 7;
    int cursor_size = 0;
    bool utf8 = true;
    // Remembered even while UTF-8 is on, when it has no effect on decoding; feed derives cp437
    // from this and utf8 together.
    bool cp437_map = false;
    int column = 1, row = 1;
    int pen_foreground = -1, pen_background = -1;
    bool pen_blink = false;
    bool cursor_visible = true;
    int cursor_style = 0;  // DECSCUSR
    // Must be on for glyph to accept a cell and off again when feed returns.
    bool synchronized = false;
    // Of the last feed.
    int cells_written = 0, cursor_moves = 0, pen_changes = 0, palette_sets = 0, palette_resets = 0;
    int nuls_after_palette = 0;

    // Columns and rows count from 1, as in CUP. There is no range check, so callers must stay
    // within the model's size.
    Cell& at(int c, int r) { return cells[(r - 1) * model_columns + (c - 1)]; }

    // A cell as it reaches the eye, palette entries resolved.
    Cell shown(int c, int r) {
        Cell cell = at(c, r);
        auto resolve = [&](int colour) {
            // Three kinds of colour share one int: -1, RGB up to 0xFFFFFF, and references from
            // 0x1000000 up. So 0x1000004 gives whatever palette[4] holds now, and a palette change
            // recolours cells already written.
            return colour >= palette_reference ? palette[colour - palette_reference] : colour;
        };
        cell.foreground = resolve(cell.foreground);
        cell.background = resolve(cell.background);
        return cell;
    }

    static int rgb(platform::Rgb8 c) { return (c.red << 16) | (c.green << 8) | c.blue; }

    static std::array<int, 16> standard_palette() {
        std::array<int, 16> p{};
        // The same ansi_colour values that expected uses in its 16-colour case, so the two agree
        // as long as the palette is left at this standard one.
        for (int i = 0; i < 16; ++i) p[i] = rgb(platform::ansi_colour(i));
        return p;
    }

    // The SGR colour after 38 or 48 at p[i]; advances i past it.
    static int colour(const Parameters& p, std::size_t& i) {
        // For 38;5;196 with i at the 38, the index is at i + 2. Moving i by 2 leaves it on the
        // last parameter used, and the caller's own ++i then steps to the next attribute.
        if (i + 2 < p.size() && p[i + 1] == 5) {
            const int index = p[i + 2];
            MODEL_REQUIRE(index >= 16 && index <= 255, "xterm colours 0-15 follow the theme");
            i += 2;
            return rgb(platform::xterm_colour(index));
        }
        // A 5 with no index after it also lands here and is refused, as the selector is not 2.
        MODEL_REQUIRE(i + 4 < p.size() && p[i + 1] == 2, "bad colour in SGR");
        for (std::size_t k = i + 2; k <= i + 4; ++k) {
            MODEL_REQUIRE(p[k] <= 255, "colour channel above 255");
        }
        // 38;2;1;2;3 packs to 0x010203, the same layout as rgb(), so direct and indexed colours
        // compare as plain ints.
        const int value = (p[i + 2] << 16) | (p[i + 3] << 8) | p[i + 4];
        i += 4;
        return value;
    }

    void linux_console_sgr(const Parameters& p) {
        for (std::size_t i = 0; i < p.size(); ++i) {
            const int v = p[i];
            if (v == 0) {
                // The reset gives definite palette entries, 7 on 0, rather than the -1 that sgr
                // uses for other terminals.
                pen_bold = pen_blink = false, pen_colour = 7;
                pen_background = palette_reference;
            } else if (v == 1 || v == 22) {
                pen_bold = v == 1;
            } else if (v == 5 || v == 25) {
                pen_blink = v == 5;
            } else if (v >= 30 && v <= 37) {
                pen_colour = v - 30;
            } else if (v >= 90 && v <= 97) {
                // 91 then 34 gives entry 12: 91 sets colour 1 and bold, 34 changes the colour to 4
                // and leaves bold on, and 4 | 8 is 12.
                pen_colour = v - 90, pen_bold = true;
            } else {
                MODEL_REQUIRE(v >= 40 && v <= 47, "unexpected SGR parameter on the console");
                pen_background = palette_reference + v - 40;
            }
        }
        // Done once after the whole list, so the order of bold and colour within one sequence does
        // not matter. Until the first SGR arrives the foreground stays -1.
        pen_foreground = palette_reference + (pen_colour | (pen_bold ? 8 : 0));
    }

    void sgr(const Parameters& p) {
        // Counts sequences, not parameters: one SGR that sets both colours and blinking is a
        // single change.
        ++pen_changes;
        if (linux_console) {
            linux_console_sgr(p);
            return;
        }
        for (std::size_t i = 0; i < p.size(); ++i) {
            switch (p[i]) {
                case 0: pen_foreground = pen_background = -1, pen_blink = false; break;
                case 5: pen_blink = true; break;
                case 25: pen_blink = false; break;
                // colour moves i past the parameters it used; without that, the 5 of 38;5;n would
                // next be read as blinking.
                case 38: pen_foreground = colour(p, i); break;
                case 48: pen_background = colour(p, i); break;
                default:
                    // The 16 ANSI colours: 30-37 and 90-97 in front, 40-47 behind.
                    if (p[i] >= 30 && p[i] <= 37) {
                        pen_foreground = palette_reference + p[i] - 30;
                    } else if (p[i] >= 90 && p[i] <= 97) {
                        // 90-97 are the bright half of the palette, so 91 becomes entry 9. There
                        // is no such range for backgrounds here: 100-107 are refused.
                        pen_foreground = palette_reference + p[i] - 90 + 8;
                    } else if (p[i] >= 40 && p[i] <= 47) {
                        pen_background = palette_reference + p[i] - 40;
                    } else {
                        MODEL_REQUIRE(false, "unexpected SGR parameter");
                    }
                    break;
            }
        }
    }

    void csi(std::string_view marker, const Parameters& p, std::string_view inter,
             char final_byte) {
        // A parameter that is absent or 0 takes the fallback, so CSI H, CSI 0;0H and CSI 1;1H all
        // go to the top left corner.
        auto param = [&](std::size_t i, int fallback) {
            return i < p.size() && p[i] != 0 ? p[i] : fallback;
        };
        // Has to come before the general private case, which accepts only h and l as final bytes.
        if (marker == "?" && linux_console && final_byte == 'c') {
            MODEL_REQUIRE(inter.empty() && p.size() == 1, "a cursor size takes one parameter");
            cursor_size = p[0];
            return;
        }
        if (marker == "?") {
            MODEL_REQUIRE(inter.empty() && (final_byte == 'h' || final_byte == 'l'),
                          "unexpected private sequence");
            // Mode 25 is cursor visibility and 2026 is synchronized output; one sequence may carry
            // just one of them.
            MODEL_REQUIRE(p.size() == 1 && (p[0] == 25 || p[0] == 2026), "unexpected mode");
            if (p[0] == 25) {
                cursor_visible = final_byte == 'h';
            } else {
                synchronized = final_byte == 'h';
            }
            return;
        }
        MODEL_REQUIRE(marker.empty(), "unexpected private marker");
        if (inter == " " && final_byte == 'q') {
            MODEL_REQUIRE(!linux_console || (p.size() == 1 && p[0] == 0),
                          "DECSCUSR to the console, which ignores it (but for the restore's)");
            MODEL_REQUIRE(p.size() <= 1, "DECSCUSR with more than one parameter");
            cursor_style = param(0, 0);
            return;
        }
        MODEL_REQUIRE(inter.empty(), "unexpected intermediate byte");
        switch (final_byte) {
            case 'H':
                MODEL_REQUIRE(p.size() <= 2, "CUP with more than two parameters");
                row = param(0, 1), column = param(1, 1), ++cursor_moves;
                // Only the upper bounds need a check, since param turns 0 into 1 and the parser
                // accepts no minus sign.
                MODEL_REQUIRE(row <= platform::screen_rows && column <= platform::screen_columns,
                              "cursor moved off the screen");
                break;
            case 'C':
                MODEL_REQUIRE(p.size() <= 1, "CUF with more than one parameter");
                // After a glyph in the last column, column is one past the screen, so a CUF from
                // there is refused.
                column += param(0, 1), ++cursor_moves;
                MODEL_REQUIRE(column <= platform::screen_columns, "cursor moved off the screen");
                break;
            case 'D':
                MODEL_REQUIRE(p.size() <= 1, "CUB with more than one parameter");
                column -= param(0, 1), ++cursor_moves;
                MODEL_REQUIRE(column >= 1, "cursor moved off the screen");
                break;
            case 'J':
                MODEL_REQUIRE(p.size() == 1 && p[0] == 2, "only the whole screen is erased");
                // Erasing fills with the current pen's colours, so the SGR in force beforehand
                // decides the background. It covers the whole model, leaves the cursor where it is
                // and is not counted in cells_written.
                for (Cell& c : cells) c = Cell{U' ', pen_foreground, pen_background, false};
                break;
            case 'm': {
                Parameters reset;
                reset.push_back(0);
                // CSI m without parameters means the same as CSI 0 m, but sgr loops over the
                // parameters and would do nothing with an empty list.
                sgr(p.empty() ? reset : p);
                break;
            }
            default: MODEL_REQUIRE(false, "unexpected CSI final byte");
        }
    }

    void glyph(char32_t u) {
        MODEL_REQUIRE(synchronized, "a cell outside synchronized output");
        // The model never wraps: a glyph in the last column leaves column one too far, and the
        // next glyph is refused unless the cursor has been moved first.
        MODEL_REQUIRE(column <= platform::screen_columns, "glyph right of the screen");
        MODEL_REQUIRE(row <= platform::screen_rows, "glyph below the screen");
        at(column, row) = {u, pen_foreground, pen_background, pen_blink};
        ++column;
        ++cells_written;
    }

    // Reads one UTF-8 character at bytes[i], strictly: no overlong forms, surrogates,
    // or C1 controls.
    static char32_t utf8_at(std::string_view bytes, std::size_t& i) {
        const auto b = static_cast<unsigned char>(bytes[i++]);
        if (b < 0x80) return b;
        int more = 0;
        char32_t u = 0, minimum = 0;
        // Starts at C2 because C0 and C1 could only begin overlong forms; those two fall through
        // to the last branch and are refused there.
        if (b >= 0xC2 && b <= 0xDF) {
            more = 1, u = b & 0x1F, minimum = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            more = 2, u = b & 0x0F, minimum = 0x800;
        } else {
            MODEL_REQUIRE(b >= 0xF0 && b <= 0xF4, "not a UTF-8 lead byte");
            more = 3, u = b & 0x07, minimum = 0x10000;
        }
        for (int k = 0; k < more; ++k) {
            MODEL_REQUIRE(i < bytes.size(), "UTF-8 character cut short");
            const auto c = static_cast<unsigned char>(bytes[i++]);
            MODEL_REQUIRE((c & 0xC0) == 0x80, "not a UTF-8 continuation byte");
            // Each continuation byte adds six bits: C3 A9 starts with u = 3 and becomes (3 << 6) |
            // 0x29 = 0xE9.
            u = (u << 6) | (c & 0x3F);
        }
        // The minimum catches overlong forms the lead byte cannot reveal: E0 80 80 decodes to 0,
        // below 0x800.
        MODEL_REQUIRE(u >= minimum && u <= 0x10FFFF && !(u >= 0xD800 && u <= 0xDFFF),
                      "malformed UTF-8");
        MODEL_REQUIRE(u >= 0xA0, "a C1 control sent");
        return u;
    }

    // Reads exactly the given number of digits and leaves i after them; f7 gives 15 * 16 + 7 =
    // 247. Upper case is refused.
    static int hex_at(std::string_view bytes, std::size_t& i, int digits) {
        int value = 0;
        for (int k = 0; k < digits; ++k) {
            MODEL_REQUIRE(i < bytes.size(), "palette sequence cut short");
            const char c = bytes[i++];
            const bool digit = c >= '0' && c <= '9', letter = c >= 'a' && c <= 'f';
            MODEL_REQUIRE(digit || letter, "not a lower-case hex digit");
            value = value * 16 + (digit ? c - '0' : c - 'a' + 10);
        }
        return value;
    }

    // Text cut short is refused as well, because substr then returns fewer characters than
    // expected.
    static void expect_at(std::string_view bytes, std::size_t& i, std::string_view text) {
        MODEL_REQUIRE(bytes.substr(i, text.size()) == text, "unexpected palette sequence");
        i += text.size();
    }

    // OSC 4 and 104 as xterm takes them, ESC ] P and ESC ] R as the Linux console does;
    // i is past the ESC ].
    void palette_sequence(std::string_view bytes, std::size_t& i) {
        MODEL_REQUIRE(i < bytes.size(), "palette sequence cut short");
        if (bytes[i] == 'P') {
            ++i;
            // One hex digit cannot exceed 15, so the index needs no check. The form has a fixed
            // length and no terminator: P1cd0000 sets entry 1 to 0xCD0000.
            const int index = hex_at(bytes, i, 1);
            palette[index] = hex_at(bytes, i, 6);
            ++palette_sets;
            return;
        }
        if (bytes[i] == 'R') {
            ++i;
            // Restores all 16 entries at once, and counts as one reset.
            palette = theme;
            ++palette_resets;
            return;
        }
        if (bytes.substr(i, 3) == "104") {
            i += 3;
            expect_at(bytes, i, "\x1b\\");
            palette = theme;
            ++palette_resets;
            return;
        }
        // One or more "index;colour" pairs, the colour as rgb:rr/gg/bb or #rrggbb, ended
        // by ST or BEL.
        expect_at(bytes, i, "4;");
        // One pass per pair. 14;#08f7f7;13;#f708f7 ended by BEL sets entries 14 and 13, adding 2
        // to palette_sets.
        while (true) {
            int index = 0;
            while (i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9') {
                index = index * 10 + (bytes[i++] - '0');
            }
            // Guards the write to palette[index] below, which has just 16 entries.
            MODEL_REQUIRE(index < 16, "a palette entry above 15");
            expect_at(bytes, i, ";");
            int red = 0, green = 0, blue = 0;
            if (i < bytes.size() && bytes[i] == '#') {
                ++i;
                red = hex_at(bytes, i, 2);
                green = hex_at(bytes, i, 2);
                blue = hex_at(bytes, i, 2);
            } else {
                expect_at(bytes, i, "rgb:");
                red = hex_at(bytes, i, 2);
                expect_at(bytes, i, "/");
                green = hex_at(bytes, i, 2);
                expect_at(bytes, i, "/");
                blue = hex_at(bytes, i, 2);
            }
            palette[index] = (red << 16) | (green << 8) | blue;
            ++palette_sets;
            // A semicolon here means another pair follows; anything else must be a terminator.
            if (i < bytes.size() && bytes[i] == ';') {
                ++i;
                continue;
            }
            if (i < bytes.size() && bytes[i] == '\a') {
                ++i;
                return;
            }
            expect_at(bytes, i, "\x1b\\");
            return;
        }
    }

    // Takes whole sequences and characters only: nothing half read is kept for the next call, so
    // input cut in the middle of one is refused.
    void feed(std::string_view bytes) {
        cells_written = cursor_moves = pen_changes = palette_sets = palette_resets = 0;
        nuls_after_palette = 0;
        std::size_t i = 0;
        while (i < bytes.size()) {
            const auto b = static_cast<unsigned char>(bytes[i]);
            // The palette and character set cases must precede the general ESC case, which refuses
            // whatever is not followed by a bracket.
            if (b == 0x1B && i + 1 < bytes.size() && bytes[i + 1] == ']') {
                i += 2;
                palette_sequence(bytes, i);
                // A NUL may follow palette entries, for xterm to show them; it does nothing.
                if (i < bytes.size() && bytes[i] == '\0') {
                    ++i;
                    // A single NUL is taken here, straight after the palette sequence; a second
                    // one, or one elsewhere, is refused as a control byte.
                    ++nuls_after_palette;
                }
                continue;
            }
            if (b == 0x1B && linux_console && i + 2 < bytes.size() &&
                (bytes[i + 1] == '%' || bytes[i + 1] == '(')) {
                const std::string_view sequence = bytes.substr(i, 3);
                MODEL_REQUIRE(sequence == "\x1b%@" || sequence == "\x1b%G" ||
                                  sequence == "\x1b(U" || sequence == "\x1b(B",
                              "unexpected character set sequence");
                if (bytes[i + 1] == '%') utf8 = bytes[i + 2] == 'G';
                if (bytes[i + 1] == '(') cp437_map = bytes[i + 2] == 'U';
                // The map counts only in 8-bit mode, so ESC ( U and ESC % @ may come in either
                // order, and cells become code page 437 once both are in force.
                cp437 = !utf8 && cp437_map;
                i += 3;
                continue;
            }
            if (b == 0x1B) {
                MODEL_REQUIRE(i + 1 < bytes.size() && bytes[i + 1] == '[', "only CSI sequences");
                i += 2;
                std::string_view marker, inter;
                Parameters params;
                bool in_number = false;
                const std::size_t marker_start = i;
                while (i < bytes.size() && bytes[i] >= 0x3C && bytes[i] <= 0x3F) ++i;
                marker = bytes.substr(marker_start, i - marker_start);
                while (i < bytes.size() && bytes[i] >= 0x30 && bytes[i] <= 0x3B) {
                    const char c = bytes[i++];
                    MODEL_REQUIRE(c != ':', "sub-parameters are not sent");
                    if (c == ';') {
                        // A semicolon with no digits before it stands for a 0, so ;5 gives 0 and
                        // 5. Nothing is added after a trailing semicolon, and param supplies the
                        // fallback for it.
                        if (!in_number) params.push_back(0);
                        in_number = false;
                        continue;
                    }
                    if (!in_number) params.push_back(0);
                    // Checked before multiplying, so a value stays at 999999 or less and cannot
                    // overflow an int.
                    MODEL_REQUIRE(params.back() < 100000, "number too long");
                    params.back() = params.back() * 10 + (c - '0');
                    in_number = true;
                }
                const std::size_t inter_start = i;
                while (i < bytes.size() && bytes[i] >= 0x20 && bytes[i] <= 0x2F) ++i;
                inter = bytes.substr(inter_start, i - inter_start);
                MODEL_REQUIRE(i < bytes.size(), "sequence cut short");
                const char final_byte = bytes[i++];
                MODEL_REQUIRE(final_byte >= 0x40 && final_byte <= 0x7E, "bad CSI final byte");
                csi(marker, params, inter, final_byte);
                continue;
            }
            // Carriage return, line feed and tab are refused too, so the cursor moves only by CSI
            // sequences and by writing cells.
            MODEL_REQUIRE(b >= 0x20 && b != 0x7F, "control byte sent");
            if (cp437) {
                glyph(platform::cp437_glyphs[b]);
                ++i;
                continue;
            }
            if (linux_console && !utf8) {
                glyph(b);  // its Latin-1 map
                ++i;
                continue;
            }
            glyph(utf8_at(bytes, i));
        }
        // Checked at the end of each feed, so a caller must pass a frame's start and end of
        // synchronized output in the same call.
        MODEL_REQUIRE(!synchronized, "a frame left synchronized output on");
    }

    // The cell as the adapter means it to be seen, in this terminal's colours.
    // In palette mode the terminal's palette holds the adapter's colours as they are.
    static Cell expected(const platform::Adapter& a, int c, int r, platform::ColourMode mode,
                         platform::PaletteMode palette_mode = platform::PaletteMode::off,
                         bool cp437 = false) {
        const platform::ShownCell s = a.shown_cell(c, r);
        auto shown = [&](platform::Rgb8 v, int ansi_count) {
            // With a palette mode on, colours are compared exactly, not rounded to the nearest one
            // that mode can name.
            if (palette_mode != platform::PaletteMode::off) return rgb(v);
            switch (mode) {
                case platform::ColourMode::true_colour: return rgb(v);
                case platform::ColourMode::xterm_256:
                    return rgb(platform::xterm_colour(platform::nearest_xterm_colour(v)));
                default:
                    return rgb(platform::ansi_colour(platform::nearest_ansi_colour(v, ansi_count)));
            }
        };
        // Some characters may go out as a different byte in code page 437, so the expected glyph
        // is that of the byte sent.
        const std::uint8_t code = cp437 ? platform::cp437_output_byte(s.character) : s.character;
        // Backgrounds choose from 8 colours because SGR 40-47 can name no more, while foregrounds
        // have all 16.
        return {platform::cp437_glyphs[code], shown(s.foreground, 16), shown(s.background, 8),
                s.blink};
    }

    static bool blank(char32_t u) { return u == U' ' || u == 0xA0; }

    // Whether two cells look alike: a blank shows neither its foreground nor its blinking.
    static bool look_alike(Cell x, Cell y) {
        // Colours are compared as plain ints, so pass cells from shown rather than at: an
        // unresolved palette reference never equals an RGB value. A space and a no-break space
        // count as different glyphs.
        if (x.glyph != y.glyph || x.background != y.background) return false;
        return blank(x.glyph) || (x.foreground == y.foreground && x.blink == y.blink);
    }
};

}  // namespace terminal_model
