// Frame time order and the renumbering of slice files.
#include "resort.h"

#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "fileio.h"
#include "filemove.h"
#include "plexar.h"

std::vector<int> time_order(const int* starts, int nframes)
{
    std::vector<int> order;
    std::vector<bool> chosen(static_cast<std::size_t>(nframes) + 1, false);
    for (int k = 1; k <= nframes; ++k) {
        int best = 0;
        for (int f = 1; f <= nframes; ++f)
            if (!chosen[f] && (best == 0 || starts[f] < starts[best])) best = f;
        chosen[best] = true;
        order.push_back(best);
    }
    return order;
}

std::vector<int> frame_ranks(const std::vector<int>& order)
{
    std::vector<int> rank(order.size() + 1, 0);
    for (std::size_t k = 0; k < order.size(); ++k) rank[order[k]] = static_cast<int>(k) + 1;
    return rank;
}

std::string temp_slice_name(const std::string& name)
{
    std::string t = name;
    if (t.size() > 6)
        for (std::size_t i = 0; i < t.size() - 6; ++i) t[i] = 'X';
    return t;
}

namespace {

// The slice of plane p with frame digit f.
std::string slice_of(const std::vector<std::string>& table, int p, int f)
{
    std::string name = p >= 0 && p < static_cast<int>(table.size()) ? table[p] : std::string();
    if (name.empty() || set_frm_dig(name, f) < 0) return {};
    return name;
}

// Moves from to the temporary name of from, or to a free variant of it when
// that name is taken: the name used, or empty after a report.
std::string to_temp(const std::string& from)
{
    const std::string t = temp_slice_name(from);
    for (int i = 0; i < 1000; ++i) {
        const std::string cand = i == 0 ? t : t + "." + std::to_string(i);
        struct stat st {};
        if (lstat(cand.c_str(), &st) == 0) continue;
        return move_file(from, cand) == 0 ? cand : std::string();
    }
    std::printf("\nno free temporary name for %s\n", from.c_str());
    return {};
}

// Sets the frame number in the header of the Plexar slice name to frame;
// the file is replaced as a whole, so a failure leaves it as it was.
int set_header_frame(const std::string& name, int frame)
{
    const int fd = open_input(name);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) close(fd);
        sys_err("open pname: ");
        return -1;
    }
    std::vector<char> data(static_cast<std::size_t>(st.st_size));
    const long got = r_fbuf(fd, 0, data.data(), data.size());
    r_imhdr(fd);
    close(fd);
    if (got != static_cast<long>(data.size()) || data.size() < IMHDR_LEN) {
        std::printf("%s: cannot read the slice\n", name.c_str());
        return -1;
    }
    imhdr.Frm = frame;
    char text[IMHDR_LEN + 1];
    if (fmt_imhdr(text) < 0) return -1;
    std::memcpy(data.data(), text, IMHDR_LEN);
    OutFile out;
    if (!out.open(name)) return -1;
    if (std::fwrite(data.data(), 1, data.size(), out.stream()) != data.size()) {
        out.discard();
        std::printf("%s: cannot write the slice\n", name.c_str());
        return -1;
    }
    return out.commit() ? 0 : -1;
}

} // namespace

int resort_slices(const std::vector<std::string>& table, char type, int min_frame, int max_frame,
                  int min_plane, int max_plane, const std::vector<int>& rank)
{
    const int nplanes = max_plane - min_plane + 1 > 61 ? 61 : max_plane - min_plane + 1;
    std::vector<std::string> temps; // in (frame, plane) order

    std::printf("\nMove to temporary names");
    for (int f = min_frame; f <= max_frame; ++f)
        for (int p = min_plane; p < min_plane + nplanes; ++p) {
            const std::string from = slice_of(table, p, f);
            if (from.empty()) {
                std::printf("\nno slice of plane %d\n", p);
                return -1;
            }
            const std::string tmp = to_temp(from);
            if (tmp.empty()) return -1;
            temps.push_back(tmp);
        }

    std::printf("\nMove to correct frames");
    std::size_t i = 0;
    for (int f = min_frame; f <= max_frame; ++f)
        for (int p = min_plane; p < min_plane + nplanes; ++p, ++i) {
            const std::string to = slice_of(table, p, rank[f]);
            if (to.empty() || move_file(temps[i], to) != 0) return -1;
        }

    if (type != '1') return 0;
    std::printf("\nModify frame no in header\n");
    for (int f = min_frame; f <= max_frame; ++f) {
        int nzz = 0;
        for (int p = min_plane; p < min_plane + nplanes; ++p, ++nzz) {
            std::printf(" nz, nzz %d %d\n", p, nzz);
            if (set_header_frame(slice_of(table, p, f), f) < 0) return -1;
        }
    }
    return 0;
}
