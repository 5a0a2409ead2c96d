// The presenter's look at a frame of colours alone: which cells' colours changed, grouped
// by what they show (background, foreground, blink) and in row order within a group, so
// each group goes out with one pen and the fewest moves.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "platform/machine/cp437.h"
#include "platform/machine/frame_path.h"
#include "platform/terminal/terminal_presenter.h"

namespace platform {

namespace {

// A cell's kind: its attribute, and whether its glyph is blank (which shows no foreground).
int kind_of(const std::array<std::uint8_t, text_memory_bytes>& text, int index, bool cp437) {
    const std::uint8_t code = cp437 ? cp437_output_byte(text[index * 2]) : text[index * 2];
    return text[index * 2 + 1] * 2 + (is_blank_glyph(cp437_glyphs[code]) ? 1 : 0);
}

// Where the cells of a kind go when grouped by colours: background, then foreground
// (none for a blank), then blink.
std::uint64_t group_order(int kind, const std::array<std::uint32_t, 16>& register_keys,
                          const std::array<std::uint32_t, 8>& background_keys) {
    const int attribute = kind / 2;
    const bool blank = kind & 1;
    const std::uint64_t foreground = blank ? 0 : std::uint64_t{register_keys[attribute & 15]} + 1;
    return std::uint64_t{background_keys[(attribute >> 4) & 7]} << 26 | foreground << 1 |
           ((attribute & 0x80) ? 1u : 0u);
}

}  // namespace

KAVRO_FRAME_PATH void TerminalPresenter::in_row_order(std::size_t from, std::size_t to) {
    // Cells, each at most once, put in row order by a bit for each cell of the screen.
    constexpr int words = (screen_columns * screen_rows + 63) / 64;
    std::array<std::uint64_t, words> marked{};
    for (std::size_t i = from; i < to; ++i)
        marked[changed_[i] / 64] |= std::uint64_t{1} << (changed_[i] % 64);
    std::size_t at = from;
    for (int w = 0; w < words; ++w) {
        for (std::uint64_t bits = marked[w]; bits != 0; bits &= bits - 1) {
            changed_[at++] = static_cast<std::uint16_t>(w * 64 + std::countr_zero(bits));
        }
    }
}

KAVRO_FRAME_PATH void TerminalPresenter::note_sent_by_kind() {
    for (std::size_t k = 0; k < pending_count_; ++k) {
        const int kind = pending_kinds_[k];
        const SentCell& shown = kind_sent_[kind];
        for (int i = kind_begin_[kind]; i < kind_begin_[kind + 1]; ++i) {
            SentCell& sent = sent_[cells_by_kind_[i]];
            sent.foreground = shown.foreground;
            sent.background = shown.background;
            sent.blink = shown.blink;
        }
        kind_sent_pending_[kind] = false;
    }
    pending_count_ = 0;
}

KAVRO_FRAME_PATH void TerminalPresenter::know_kinds() {
    if (kinds_known_) return;
    std::array<std::uint16_t, 513> count{};
    for (int index = 0; index < screen_columns * screen_rows; ++index) {
        ++count[kind_of(composed_text_, index, cp437_) + 1];
    }
    kind_count_ = 0;
    for (int kind = 0; kind < 512; ++kind) {
        if (count[kind + 1] > 0) kinds_present_[kind_count_++] = static_cast<std::uint16_t>(kind);
        count[kind + 1] = static_cast<std::uint16_t>(count[kind + 1] + count[kind]);
    }
    kind_begin_ = count;
    for (int index = 0; index < screen_columns * screen_rows; ++index) {
        cells_by_kind_[count[kind_of(composed_text_, index, cp437_)]++] =
            static_cast<std::uint16_t>(index);
    }
    kinds_known_ = true;
    run_bytes_known_.fill(false);
    run_bytes_used_ = 0;
}

KAVRO_FRAME_PATH std::size_t TerminalPresenter::recoloured_cells(
    bool group_by_colours, const std::array<std::uint32_t, 16>& register_keys,
    const std::array<std::uint32_t, 8>& background_keys) {
    know_kinds();
    run_count_ = 0;
    // The kinds whose colours changed, in the order they are sent in.
    std::array<std::uint16_t, 512> kinds;
    std::size_t count = 0;
    for (std::size_t k = 0; k < kind_count_; ++k) {
        const int kind = kinds_present_[k];
        const int attribute = kind / 2;
        const bool background = background_keys[(attribute >> 4) & 7] !=
                                composed_background_keys_[(attribute >> 4) & 7];
        const bool foreground =
            !(kind & 1) && register_keys[attribute & 15] != composed_register_keys_[attribute & 15];
        if (background || foreground) kinds[count++] = static_cast<std::uint16_t>(kind);
    }
    auto order = [&](int kind) { return group_order(kind, register_keys, background_keys); };
    if (group_by_colours) {
        std::sort(kinds.begin(), kinds.begin() + count,
                  [&](int x, int y) { return order(x) < order(y); });
    }
    std::size_t changed = 0;
    std::size_t group_start = 0;
    // Kinds in the group under way before this one: one kind's cells are in row order.
    int kinds_in_group = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const int kind = kinds[k];
        // Every cell of the kind shows the colours composed last time, and those changed:
        // all of them go out. What they show then is noted for the kind, not cell by cell.
        for (int i = kind_begin_[kind]; i < kind_begin_[kind + 1]; ++i) {
            changed_[changed++] = cells_by_kind_[i];
        }
        if (!kind_sent_pending_[kind]) {
            kind_sent_pending_[kind] = true;
            pending_kinds_[pending_count_++] = static_cast<std::uint16_t>(kind);
        }
        kind_sent_[kind] = {0, register_keys[(kind >> 1) & 15], background_keys[(kind >> 5) & 7],
                            (kind & 0x100) != 0};
        // Kinds that share their colours make one group, in row order.
        const bool group_ends =
            !group_by_colours || k + 1 == count || order(kinds[k + 1]) != order(kind);
        if (group_by_colours && group_ends) {
            if (kinds_in_group > 0) in_row_order(group_start, changed);
            // A group of one kind sends the same bytes from its first cell on as last time.
            if (kinds_in_group == 0 && changed > group_start) {
                runs_[run_count_++] = {static_cast<std::uint16_t>(group_start),
                                       static_cast<std::uint16_t>(changed),
                                       static_cast<std::uint16_t>(kind)};
            }
            group_start = changed;
            kinds_in_group = 0;
        } else {
            ++kinds_in_group;
        }
    }
    if (!group_by_colours) in_row_order(0, changed);
    return changed;
}

KAVRO_FRAME_PATH bool TerminalPresenter::shows_as_sent(const Adapter& adapter) {
    // The registers first: a frame of new colours in 24-bit colour fails at the first.
    std::array<Rgb6, 16> colours;
    for (int r = 0; r < 16; ++r) {
        colours[r] = adapter.colour_of_register(r);
        if (colours[r] == composed_colours_[r]) continue;
        const std::uint32_t key = colour_key(colours[r], 16);
        if (key != composed_register_keys_[r]) return false;
        if (r < 8 && background_key(colours[r], key) != composed_background_keys_[r]) {
            return false;
        }
    }
    const CursorLook look = adapter.cursor_look();
    const int visible = look == CursorLook::hidden ? 0 : 1;
    if (visible != sent_visible_ || (visible && sent_shape_ != static_cast<int>(look)))
        return false;
    if (!cursor_known_ || cursor_column_ != std::clamp(adapter.cursor_column, 1, screen_columns) ||
        cursor_row_ != std::clamp(adapter.cursor_row, 1, screen_rows)) {
        return false;
    }
    if (adapter.text != composed_text_) return false;
    composed_colours_ = colours;
    return true;
}

void TerminalPresenter::group_changed(const Adapter& adapter, std::size_t count,
                                      const std::array<std::uint32_t, 16>& register_keys,
                                      const std::array<std::uint32_t, 8>& background_keys) {
    // The changed cells in order of background, then foreground (blanks, which show none,
    // first), then blink, each group in row order. All cells of one attribute, blank or
    // not, fall in one group: a counting sort by group, after the few kinds in use are
    // put in order, keeps row order within each.
    std::array<std::uint16_t, 512> group_of;
    std::array<std::uint16_t, 512> kinds;
    std::array<std::uint8_t, 512> used{};
    std::size_t kind_count = 0;
    auto order_of = [&](int kind) { return group_order(kind, register_keys, background_keys); };
    for (std::size_t i = 0; i < count; ++i) {
        const int kind = kind_of(adapter.text, changed_[i], cp437_);
        kind_at_[i] = static_cast<std::uint16_t>(kind);
        if (!used[kind]) {
            used[kind] = 1;
            kinds[kind_count++] = static_cast<std::uint16_t>(kind);
        }
    }
    std::sort(kinds.begin(), kinds.begin() + kind_count,
              [&](int x, int y) { return order_of(x) < order_of(y); });
    // Kinds of the same colours share a group; the groups' first places in the order.
    std::array<std::uint16_t, 512> group_start;
    std::array<std::uint16_t, 512> group_size{};
    std::size_t groups = 0;
    for (std::size_t k = 0; k < kind_count; ++k) {
        if (k == 0 || order_of(kinds[k]) != order_of(kinds[k - 1])) ++groups;
        group_of[kinds[k]] = static_cast<std::uint16_t>(groups - 1);
    }
    for (std::size_t i = 0; i < count; ++i) ++group_size[group_of[kind_at_[i]]];
    std::size_t place = 0;
    for (std::size_t g = 0; g < groups; ++g) {
        group_start[g] = static_cast<std::uint16_t>(place);
        place += group_size[g];
    }
    for (std::size_t i = 0; i < count; ++i) {
        grouped_[group_start[group_of[kind_at_[i]]]++] = changed_[i];
    }
    std::copy(grouped_.begin(), grouped_.begin() + count, changed_.begin());
}

}  // namespace platform
