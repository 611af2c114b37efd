#include "LiveView.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

namespace kestro_client {

namespace {

constexpr double kRadToDeg = 57.29577951308232;

// Terminal columns of UTF-8 text: every byte that does not continue a sequence.
int Width(const std::string& text) {
    int n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string Pad(const std::string& text, int columns) {
    const int w = Width(text);
    return w >= columns ? text : text + std::string(static_cast<size_t>(columns - w), ' ');
}

// Cells joined by two spaces into lines of at most `width` columns; the first
// line starts with `prefix`, the others with as many spaces.
std::vector<std::string> Wrap(const std::string& prefix, const std::vector<std::string>& cells, int width) {
    std::vector<std::string> lines;
    std::string line = prefix;
    bool empty = true;
    for (const std::string& cell : cells) {
        if (!empty && Width(line) + 2 + Width(cell) > width) {
            lines.push_back(line);
            line = std::string(static_cast<size_t>(Width(prefix)), ' ');
            empty = true;
        }
        line += (empty ? "" : "  ") + cell;
        empty = false;
    }
    lines.push_back(line);
    return lines;
}

// One row of the table: a rigid body, or a bone of a skeleton.
struct Row {
    std::string name;
    const sRigidBodyData* body;
};

// The column groups after name and id, in the order they are given up from
// the right when the terminal is too narrow for them.
enum Group { kPosition, kEuler, kMeanError, kTracked, kGroups };
constexpr int kGroupWidth[kGroups] = {3 * 10, 2 + 3 * 7 + 2, 2 + 9, 2 + 7};
constexpr int kNameMin = 12, kNameMax = 24;

std::vector<std::string> Table(const std::vector<Row>& rows, KestroEulerOrder order, const std::string& orderName,
                               int width, bool utf8, std::vector<std::string>* header) {
    int nameWidth = 4;  // "name"
    int idWidth = 2;    // "id"
    for (const Row& r : rows) {
        nameWidth = std::max(nameWidth, Width(r.name));
        idWidth = std::max(idWidth, static_cast<int>(std::to_string(r.body->id).size()));
    }
    nameWidth = std::min(nameWidth, kNameMax);
    // As many groups as fit beside a name column of at least kNameMin; the
    // name column then takes what is left, up to its longest name.
    int groups = 0, used = 1 + idWidth;
    while (groups < kGroups && std::min(nameWidth, kNameMin) + used + kGroupWidth[groups] <= width)
        used += kGroupWidth[groups++];
    nameWidth = std::max(1, std::min(nameWidth, width - used));

    std::string h = Pad("name", nameWidth) + Format(" %*s", idWidth, "id");
    if (groups > kPosition) h += Format(" %9s %9s %9s", "x", "y", "z");
    if (groups > kEuler) {
        header->push_back(std::string(static_cast<size_t>(nameWidth + 1 + idWidth + kGroupWidth[kPosition] + 2), ' ') +
                          "Euler " + orderName + ", degrees");
        h += Format("  %7s %7s %7s", "e1", "e2", "e3");
    }
    if (groups > kMeanError) h += Format("  %9s", "mean err");
    if (groups > kTracked) h += "  tracked";
    header->push_back(h);

    std::vector<std::string> lines;
    for (const Row& r : rows) {
        const sRigidBodyData& rb = *r.body;
        std::string s = Pad(FitWidth(r.name, nameWidth, utf8), nameWidth) + Format(" %*d", idWidth, rb.id);
        if (groups > kPosition) s += Format(" %9.4f %9.4f %9.4f", rb.x, rb.y, rb.z);
        if (groups > kEuler) {
            const float q[4] = {rb.qx, rb.qy, rb.qz, rb.qw};
            float a1 = 0, a2 = 0, a3 = 0;
            KestroHelper::QuatToEuler(q, order, a1, a2, a3);
            s += Format("  %7.2f %7.2f %7.2f", a1 * kRadToDeg, a2 * kRadToDeg, a3 * kRadToDeg);
        }
        if (groups > kMeanError) s += Format("  %9.6f", rb.meanError);
        if (groups > kTracked) s += Tracked(rb) ? "  yes" : "  no";
        lines.push_back(s);
    }
    return lines;
}

}  // namespace

ScreenSize TerminalSize(int fd) {
    ScreenSize size;
    winsize ws;
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        size.columns = ws.ws_col;
        size.rows = ws.ws_row;
    }
    return size;
}

bool LocaleIsUtf8() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(name);
        if (v == nullptr || *v == '\0') continue;
        std::string text(v);
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text.find("utf-8") != std::string::npos || text.find("utf8") != std::string::npos;
    }
    return false;
}

std::string FitWidth(const std::string& text, int columns, bool utf8) {
    if (columns <= 0) return "";
    std::string out;
    const bool cut = Width(text) > columns;
    // Where the text is cut, its last column shows so.
    const std::string mark = utf8 ? "\u2026" : ".";
    const int keep = cut ? columns - 1 : columns;
    int used = 0;
    for (unsigned char c : text) {
        const bool starts = (c & 0xC0) != 0x80;
        if (starts && used == keep) break;
        if (starts) ++used;
        out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    }
    if (cut) out += mark;
    return out;
}

std::vector<std::string> LiveScreen(const std::string& headline, const FrameSnapshot* latest, const LiveStats& st,
                                    const NameMap& names, KestroEulerOrder order, const std::string& orderName,
                                    ScreenSize size, bool utf8) {
    // The last column stays free: a character there leaves some terminals
    // waiting to wrap.
    const int width = std::max(1, size.columns - 1);
    const int height = std::max(1, size.rows - 1);

    std::vector<std::string> head = {headline};
    std::vector<std::string> status = {"rate " + RateText(st), Format("frames %" PRIu64, st.frames),
                                       Format("lost %" PRIu64, st.health.framesLost)};
    if (st.overflow) status.push_back(Format("skipped %" PRIu64, st.overflow));
    if (latest) {
        status.push_back(Format("frame %d", latest->frameNumber));
        status.push_back("tc " + TimecodeText(latest->timecode, latest->timecodeSubframe));
        status.push_back("latency " + LatencyText(latest->latency));
    }
    for (const std::string& l : Wrap("", status, width)) head.push_back(l);
    for (const std::string& l : Wrap("health  ", HealthCells(st.health), width)) head.push_back(l);
    head.push_back("");

    std::vector<std::string> rows, tail;
    if (!latest) {
        head.push_back("waiting for frames...");
    } else {
        std::vector<Row> table;
        for (const sRigidBodyData& rb : latest->rigidBodies) table.push_back({names.RigidBody(rb.id), &rb});
        for (const auto& [skeleton, bones] : latest->skeletonBones)
            for (const sRigidBodyData& bone : bones) table.push_back({names.Bone(skeleton, bone.id), &bone});
        if (table.empty()) {
            head.push_back("no rigid bodies or skeletons in the frames");
        } else {
            rows = Table(table, order, orderName, width, utf8, &head);
        }
        tail.push_back("");
        const std::vector<std::string> counts = {Format("%d marker sets", latest->markerSets),
                                                 Format("%d unlabeled", latest->unlabeledMarkers),
                                                 Format("%d labeled markers", latest->labeledMarkers),
                                                 Format("%d skeletons", latest->skeletons),
                                                 Format("%d force plates", latest->forcePlates),
                                                 Format("%d devices", latest->devices),
                                                 "Ctrl-C stops"};
        for (const std::string& l : Wrap("", counts, width)) tail.push_back(l);
    }

    // Rows give way first, down to one and the line that counts the rest;
    // then the summary below them.
    int room = height - static_cast<int>(head.size() + tail.size());
    if (room < std::min<int>(static_cast<int>(rows.size()), 2)) {
        tail.clear();
        room = height - static_cast<int>(head.size());
    }
    if (static_cast<int>(rows.size()) > room) {
        const int keep = std::max(0, room - 1);
        const size_t more = rows.size() - static_cast<size_t>(keep);
        rows.resize(static_cast<size_t>(keep));
        if (room >= 1) rows.push_back(Format("%s %zu more", utf8 ? "\u2026" : "...", more));
    }
    std::vector<std::string> lines = head;
    lines.insert(lines.end(), rows.begin(), rows.end());
    lines.insert(lines.end(), tail.begin(), tail.end());
    if (static_cast<int>(lines.size()) > height) lines.resize(static_cast<size_t>(height));
    for (std::string& l : lines) l = FitWidth(l, width, utf8);
    return lines;
}

void LiveTerminal::Draw(const std::vector<std::string>& lines) {
    std::string s;
    if (clearScreen_) {
        s = "\x1b[H\x1b[J";
    } else if (drawn_ > 0) {
        s = "\x1b[" + std::to_string(drawn_) + "A\r";
    }
    // Each line overwrites the old one and erases what is left of it; what
    // the old drawing had below the new one goes too.
    for (const std::string& l : lines) s += l + "\x1b[K\n";
    s += "\x1b[J";
    std::fputs(s.c_str(), out_);
    std::fflush(out_);
    drawn_ = static_cast<int>(lines.size());
    clearScreen_ = false;
}

void LiveTerminal::Clear() {
    if (drawn_ > 0 && !clearScreen_) {
        std::fprintf(out_, "\x1b[%dA\r\x1b[J", drawn_);
        std::fflush(out_);
    }
    drawn_ = 0;
}

void LiveTerminal::Resized() {
    clearScreen_ = true;
    drawn_ = 0;
}

}  // namespace kestro_client
