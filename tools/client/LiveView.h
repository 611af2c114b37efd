// kestro-client's view on a terminal: a table that fits the terminal's size,
// redrawn in place below what was printed before it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "KestroLib.h"
#include "Output.h"

namespace kestro_client {

struct ScreenSize {
    int columns = 80;
    int rows = 24;
};

// The size of the terminal on `fd`; 80 x 24 when it tells none.
ScreenSize TerminalSize(int fd);

// Whether the locale's character set is UTF-8 (from LC_ALL, LC_CTYPE, LANG),
// so that the view may write "…".
bool LocaleIsUtf8();

// `text` cut to `columns` terminal columns (UTF-8 sequences count one each),
// its last column an ellipsis where it was cut; control characters from the
// host's names become '?', so that no line can move the cursor.
std::string FitWidth(const std::string& text, int columns, bool utf8);

// The view's lines for a terminal of `size`: at most rows - 1 of them, so the
// line the cursor rests on stays on the screen, none wider than columns - 1,
// so no line wraps. Where the terminal is narrow, columns drop from the right
// (tracked, mean error, Euler angles, position); where it is short, the rows
// of rigid bodies and bones end in "… N more".
std::vector<std::string> LiveScreen(const std::string& headline, const FrameSnapshot* latest, const LiveStats& stats,
                                    const NameMap& names, KestroEulerOrder order, const std::string& orderName,
                                    ScreenSize size, bool utf8);

// Draws the view over its previous drawing. Whatever else goes to the
// terminal first takes the view away (Clear), so no part of an older view
// stays behind; the next drawing then starts below that output.
class LiveTerminal {
public:
    explicit LiveTerminal(FILE* out) : out_(out) {}
    void Draw(const std::vector<std::string>& lines);
    // Takes the view off the screen; the cursor is where the view began.
    void Clear();
    // After a change of size the old drawing may have been rewrapped by the
    // terminal, so the next drawing clears the screen and starts at its top.
    void Resized();

private:
    FILE* out_;
    int drawn_ = 0;  // lines of the last drawing; the cursor rests below them
    bool clearScreen_ = false;
};

}  // namespace kestro_client
